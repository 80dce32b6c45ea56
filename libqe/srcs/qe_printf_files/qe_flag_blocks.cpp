#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libqe.hpp"
#include "qe_printf_chars.hpp"

// The new blocks that the flag stages build when they lengthen a print; each
// takes the print over and copies it by the length in the record. What the
// plus, sharp and space stages put in front of a number is told here, since
// the precision's zeros count it too.

namespace {

// Only the sign of a number moves in front of the zeros; a text keeps its characters.
void move_sign(char *field, char letter) {
    if (letter != 'd' && letter != 'i') {
        return;
    }
    char *sign = field;
    while (*sign != '\0' && *sign != '+' && *sign != '-') {
        ++sign;
    }
    if (*sign != '\0' && sign != field) {
        field[0] = *sign;
        *sign = '0';
    }
}

} // namespace

// The stages after the precision only add their few bytes in front, so the
// word's length is known here, before the zeros are laid.
char *qe_precision_zeros(t_qe_conversion *conv, char *print) {
    const bool negative = print[0] == '-';
    const long target = static_cast<long>(conv->precision) + (negative ? 1 : 0);
    const long len = conv->length;
    if (len >= target) {
        return print;
    }
    if (target + qe_front_length(conv, print) > conv->room) {
        return qe_refuse_overflow(print);
    }
    auto *extended = static_cast<char *>(std::malloc(static_cast<std::size_t>(target) + 1));
    if (extended == nullptr) {
        std::free(print);
        return nullptr;
    }
    char *at = extended;
    const char *digits = print;
    if (negative) {
        *at++ = *digits++;
    }
    const auto zeros = static_cast<std::size_t>(target - len);
    std::memset(at, '0', zeros);
    std::memcpy(at + zeros, digits, static_cast<std::size_t>(len) - (negative ? 1 : 0));
    extended[target] = '\0';
    std::free(print);
    conv->length = static_cast<int>(target);
    return extended;
}

char *qe_refuse_overflow(char *print) {
    std::free(print);
    errno = EOVERFLOW;
    return nullptr;
}

// For the NUL character len counts its byte, which the copy takes from
// print's terminator.
char *qe_field(t_qe_conversion *conv, char *print, std::size_t len) {
    const auto width = static_cast<std::size_t>(conv->width);
    const std::size_t fill = width - len;
    auto *field = static_cast<char *>(std::malloc(width + 1));
    if (field == nullptr) {
        std::free(print);
        return nullptr;
    }
    field[width] = '\0';
    if ((conv->flags & QE_MINUS) != 0) {
        std::memcpy(field, print, len);
        std::memset(field + len, ' ', fill);
    } else {
        const bool zero_fill = (conv->flags & QE_ZERO) != 0;
        std::memset(field, zero_fill ? '0' : ' ', fill);
        std::memcpy(field + fill, print, len);
        if (zero_fill) {
            move_sign(field, conv->letter);
        }
    }
    std::free(print);
    conv->length = conv->width;
    return field;
}

// The record knows the print's length, so neither part is measured again.
char *qe_prepend(t_qe_conversion *conv, const char *prefix, char *print) {
    const std::size_t prefix_length = prefix[1] == '\0' ? 1 : 2;
    const auto length = static_cast<std::size_t>(conv->length);
    auto *joined = static_cast<char *>(std::malloc(prefix_length + length + 1));
    if (joined != nullptr) {
        std::memcpy(joined, prefix, prefix_length);
        std::memcpy(joined + prefix_length, print, length + 1);
        conv->length += static_cast<int>(prefix_length);
    }
    std::free(print);
    return joined;
}

// A '-' can only begin the print of a d or i.
bool qe_takes_plus(const t_qe_conversion *conv, const char *print) {
    return (conv->letter == 'd' || conv->letter == 'i') && (conv->flags & QE_PLUS) != 0 &&
           print[0] != '-';
}

const char *qe_sharp_prefix(const t_qe_conversion *conv) {
    if ((conv->flags & QE_SHARP) == 0 || !is_hex_letter(conv->letter)) {
        return nullptr;
    }
    return conv->letter == 'x' ? "0x" : "0X";
}

bool qe_takes_space(const t_qe_conversion *conv) {
    return (conv->flags & QE_SPACE) != 0 && is_number_letter(conv->letter);
}

int qe_front_length(const t_qe_conversion *conv, const char *print) {
    const bool plus = qe_takes_plus(conv, print);
    int front = plus ? 1 : 0;
    if (qe_sharp_prefix(conv) != nullptr) {
        front += 2;
    }
    if (qe_takes_space(conv) && !plus && print[0] != '-') {
        front += 1;
    }
    return front;
}
