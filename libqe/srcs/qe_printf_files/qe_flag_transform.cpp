#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libqe.hpp"

namespace {

bool is_number(char letter) {
    return letter == 'd' || letter == 'i' || letter == 'u' || letter == 'x' || letter == 'X';
}

[[nodiscard]] char *overflow(char *print) {
    std::free(print);
    errno = EOVERFLOW;
    return nullptr;
}

// Leading zeros up to precision digits, after the sign. The stages after this
// one only add their few bytes in front, so the word's length is known here,
// before the zeros are laid.
[[nodiscard]] char *precision_int(t_qe_conversion *conv, char *print) {
    const bool negative = print[0] == '-';
    const long target = static_cast<long>(conv->precision) + (negative ? 1 : 0);
    const long len = conv->length;
    if (len >= target) {
        return print;
    }
    if (target + qe_front_length(conv, print) > conv->room) {
        return overflow(print);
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

// For the NUL character len counts its byte, which the copy takes from
// print's terminator.
[[nodiscard]] char *width_flags(const t_qe_conversion *conv, char *print, std::size_t len) {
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
    return field;
}

} // namespace

// A precision turns zero fill off, whatever its value and the conversion's.
char *qe_precision(t_qe_conversion *conv, char *print) {
    if (print == nullptr || !conv->has_precision) {
        return print;
    }
    conv->flags &= ~QE_ZERO;
    const int precision = conv->precision;
    if (precision == 0 && conv->length == 1 && print[0] == '0') {
        print[0] = '\0';
        conv->length = 0;
        return print;
    }
    if (conv->letter == 's') {
        if (precision < conv->length) {
            conv->length = precision > 0 ? precision : 0;
            print[conv->length] = '\0';
        }
        return print;
    }
    if (is_number(conv->letter)) {
        return precision_int(conv, print);
    }
    return print;
}

// A width never cuts; a field never passes the room, which the chain has
// checked before the first stage.
char *qe_width(t_qe_conversion *conv, char *print, int *size) {
    if (print == nullptr) {
        return nullptr;
    }
    const std::size_t zero = (conv->length == 0 && conv->letter == 'c') ? 1 : 0;
    const std::size_t len = static_cast<std::size_t>(conv->length) + zero;
    if (static_cast<std::size_t>(conv->width) <= len) {
        *size = static_cast<int>(len);
        return print;
    }
    *size = conv->width;
    print = width_flags(conv, print, len);
    if (print != nullptr) {
        conv->length = conv->width;
    }
    return print;
}

// The fixed chain of flag stages; a null print from a stage passes through
// every later one. No stage makes a word shorter than its width, so a width
// beyond the room fails before any of them builds a text. The record holds
// the print's length from the conversion on, and each stage keeps it; a
// print given without one is measured here, once (an empty one gives 0
// again).
char *qe_flag_transform(t_qe_conversion *conv, char *print, int *size) {
    if (print == nullptr) {
        return nullptr;
    }
    if (conv->width > conv->room) {
        return overflow(print);
    }
    if (conv->length == 0) {
        conv->length = static_cast<int>(qe_strlen(print));
    }
    print = qe_precision(conv, print);
    print = qe_plus(conv, print);
    print = qe_sharp(conv, print);
    if (print != nullptr && conv->letter == 'p') {
        print = qe_prepend(conv, "0x", print);
    }
    print = qe_width(conv, print, size);
    print = qe_sharp_again(conv, print);
    return qe_space(conv, print, size);
}
