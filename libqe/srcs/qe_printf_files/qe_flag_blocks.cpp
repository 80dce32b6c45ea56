#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libqe.hpp"
#include "qe_printf_chars.hpp"

// The print's block and what the flag stages lay in it when they lengthen
// the print: the conversion makes the block with room for all that the chain
// may add, so each stage works in place; a stage that needs more than the
// block holds moves the print into a new block of the length it needs.

namespace {

// The flags that put bytes in front of a number; most words have none.
constexpr unsigned front_flags = QE_PLUS | QE_SHARP | QE_SPACE;

// The longest that the chain can make a print that begins as text: the zeros
// of a precision, the bytes in front and the "0x" of a pointer, a field, and
// the blank that the space stage may put before a left-aligned field.
std::size_t chain_most(const t_qe_conversion *conv, const char *text, std::size_t length) {
    std::size_t most = length;
    if (conv->has_precision && conv->precision > 0 && is_number_letter(conv->letter)) {
        const std::size_t target =
            static_cast<std::size_t>(conv->precision) + (text[0] == '-' ? 1 : 0);
        most = target > most ? target : most;
    }
    const bool fronted = (conv->flags & front_flags) != 0;
    if (fronted) {
        most += static_cast<std::size_t>(qe_front_length(conv, text));
    }
    if (conv->letter == 'p') {
        most += 2;
    }
    if (static_cast<std::size_t>(conv->width) > most) {
        most = static_cast<std::size_t>(conv->width);
    }
    return fronted && qe_takes_space(conv) ? most + 1 : most;
}

// print itself when its block holds length bytes, else a new block of that
// room with print's bytes in it, print released; null when none can be had.
char *make_room(t_qe_conversion *conv, char *print, std::size_t length) {
    if (length <= conv->capacity) {
        return print;
    }
    auto *block = static_cast<char *>(std::malloc(length + 1));
    if (block != nullptr) {
        std::memcpy(block, print, static_cast<std::size_t>(conv->length) + 1);
        conv->capacity = length;
    }
    std::free(print);
    return block;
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

} // namespace

// A print that the chain might carry past the room gets a block of its own
// length, so that each stage finds the overflow before it allocates.
char *qe_new_print(t_qe_conversion *conv, char **s, const char *text, std::size_t length) {
    std::size_t most = chain_most(conv, text, length);
    if (most > static_cast<std::size_t>(conv->room)) {
        most = length;
    }
    char *print = nullptr;
    if (most <= conv->flag_room) {
        print = *s;
        *s = nullptr;
        most = conv->flag_room;
    } else {
        print = static_cast<char *>(std::malloc(most + 1));
        if (print == nullptr) {
            return nullptr;
        }
    }
    copy_short(print, text, length);
    print[length] = '\0';
    conv->length = static_cast<int>(length);
    conv->capacity = most;
    return print;
}

// The stages after the precision only add their few bytes in front, so the
// word's length is known here, before the zeros are laid.
char *qe_precision_zeros(t_qe_conversion *conv, char *print) {
    const int sign = print[0] == '-' ? 1 : 0;
    const long target = static_cast<long>(conv->precision) + sign;
    const long len = conv->length;
    if (len >= target) {
        return print;
    }
    if (target + qe_front_length(conv, print) > conv->room) {
        return qe_refuse_overflow(print);
    }
    print = make_room(conv, print, static_cast<std::size_t>(target));
    if (print == nullptr) {
        return nullptr;
    }
    const auto zeros = static_cast<std::size_t>(target - len);
    char *digits = print + sign;
    shift_short(digits, static_cast<std::size_t>(len - sign) + 1, zeros);
    fill_short(digits, '0', zeros);
    conv->length = static_cast<int>(target);
    return print;
}

char *qe_refuse_overflow(char *print) {
    std::free(print);
    errno = EOVERFLOW;
    return nullptr;
}

// For the NUL character len counts its byte, the print's terminator.
char *qe_field(t_qe_conversion *conv, char *print, std::size_t len) {
    const auto width = static_cast<std::size_t>(conv->width);
    const std::size_t fill = width - len;
    print = make_room(conv, print, width);
    if (print == nullptr) {
        return nullptr;
    }
    print[width] = '\0';
    if ((conv->flags & QE_MINUS) != 0) {
        fill_short(print + len, ' ', fill);
    } else {
        const bool zero_fill = (conv->flags & QE_ZERO) != 0;
        shift_short(print, len, fill);
        fill_short(print, zero_fill ? '0' : ' ', fill);
        if (zero_fill) {
            move_sign(print, conv->letter);
        }
    }
    conv->length = conv->width;
    return print;
}

// The record knows the print's length, so neither part is measured again.
char *qe_prepend(t_qe_conversion *conv, const char *prefix, char *print) {
    const std::size_t prefix_length = prefix[1] == '\0' ? 1 : 2;
    const auto length = static_cast<std::size_t>(conv->length);
    print = make_room(conv, print, prefix_length + length);
    if (print == nullptr) {
        return nullptr;
    }
    shift_short(print, length + 1, prefix_length);
    copy_short(print, prefix, prefix_length);
    conv->length += static_cast<int>(prefix_length);
    return print;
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
