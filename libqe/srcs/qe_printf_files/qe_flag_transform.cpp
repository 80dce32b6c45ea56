#include <cerrno>
#include <cstdlib>

#include "libqe.hpp"

// The chain of flag stages. Each stage's step lives here, beside the chain, so
// that the compiler can inline it there: most stages find their flag absent
// and hand the print on at once, and a call costs more than that test. The
// entries for other callers, at the end, run the same steps.

namespace {

bool is_number(char letter) {
    return letter == 'd' || letter == 'i' || letter == 'u' || letter == 'x' || letter == 'X';
}

bool is_hex(char letter) {
    return letter == 'x' || letter == 'X';
}

// A '-' can only begin the print of a d or i.
bool takes_plus(const t_qe_conversion *conv, const char *print) {
    return (conv->letter == 'd' || conv->letter == 'i') && (conv->flags & QE_PLUS) != 0 &&
           print[0] != '-';
}

const char *sharp_prefix(const t_qe_conversion *conv) {
    if ((conv->flags & QE_SHARP) == 0 || !is_hex(conv->letter)) {
        return nullptr;
    }
    return conv->letter == 'x' ? "0x" : "0X";
}

bool takes_space(const t_qe_conversion *conv) {
    return (conv->flags & QE_SPACE) != 0 && is_number(conv->letter);
}

bool has_hex_prefix(const char *print, char letter) {
    return is_hex(letter) && print[0] == '0' && (print[1] == 'x' || print[1] == 'X');
}

// With no precision a value's digits never begin with '0' unless they are
// "0" alone, so a leading '0' with more digits behind it can only be fill.
bool is_zero_filled(const t_qe_conversion *conv, const char *print) {
    if (conv->has_precision || (conv->flags & QE_MINUS) != 0) {
        return false;
    }
    const char *digits = has_hex_prefix(print, conv->letter) ? print + 2 : print;
    return digits[0] == '0' && digits[1] != '\0';
}

[[nodiscard]] char *overflow(char *print) {
    std::free(print);
    errno = EOVERFLOW;
    return nullptr;
}

// A precision turns zero fill off, whatever its value and the conversion's.
char *precision_step(t_qe_conversion *conv, char *print) {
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
        return qe_precision_zeros(conv, print);
    }
    return print;
}

char *plus_step(t_qe_conversion *conv, char *print) {
    if (print == nullptr || !takes_plus(conv, print)) {
        return print;
    }
    return qe_prepend(conv, "+", print);
}

char *sharp_step(t_qe_conversion *conv, char *print) {
    const char *prefix = sharp_prefix(conv);
    if (print == nullptr || prefix == nullptr) {
        return print;
    }
    return qe_prepend(conv, prefix, print);
}

// A width never cuts; a field never passes the room, which the chain has
// checked before the first stage.
char *width_step(t_qe_conversion *conv, char *print, int *size) {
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
    return qe_field(conv, print, len);
}

// Zero fill went in front of the prefix ("000xff"); its letter goes back to position 1.
char *sharp_again_step(const t_qe_conversion *conv, char *print) {
    if (print == nullptr || sharp_prefix(conv) == nullptr || print[0] != '0' || print[1] != '0') {
        return print;
    }
    char *letter = qe_strchr(print, conv->letter);
    if (letter != nullptr) {
        print[1] = *letter;
        *letter = '0';
    }
    return print;
}

char *space_step(t_qe_conversion *conv, char *print, int *size) {
    if (print == nullptr || !takes_space(conv) || print[0] == ' ' || print[0] == '-' ||
        print[0] == '+') {
        return print;
    }
    if (is_zero_filled(conv, print)) {
        // The space takes a fill zero's place; a "0x" prefix stays whole.
        if (has_hex_prefix(print, conv->letter)) {
            qe_memmove(print + 1, print, 2);
        }
        print[0] = ' ';
        return print;
    }
    // A left-aligned field gives up one trailing fill space; the blank put in
    // front of an empty value is no fill.
    long grown = static_cast<long>(*size) + 1;
    if ((conv->flags & QE_MINUS) != 0 && *size > 0 && print[*size - 1] == ' ') {
        grown -= 1;
    }
    if (grown > conv->room) {
        return overflow(print);
    }
    print = qe_prepend(conv, " ", print);
    if (print != nullptr) {
        *size = static_cast<int>(grown);
    }
    return print;
}

} // namespace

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
    print = precision_step(conv, print);
    print = plus_step(conv, print);
    print = sharp_step(conv, print);
    if (print != nullptr && conv->letter == 'p') {
        print = qe_prepend(conv, "0x", print);
    }
    print = width_step(conv, print, size);
    print = sharp_again_step(conv, print);
    return space_step(conv, print, size);
}

int qe_front_length(const t_qe_conversion *conv, const char *print) {
    const bool plus = takes_plus(conv, print);
    int front = plus ? 1 : 0;
    if (sharp_prefix(conv) != nullptr) {
        front += 2;
    }
    if (takes_space(conv) && !plus && print[0] != '-') {
        front += 1;
    }
    return front;
}

char *qe_precision(t_qe_conversion *conv, char *print) {
    return precision_step(conv, print);
}

char *qe_plus(t_qe_conversion *conv, char *print) {
    return plus_step(conv, print);
}

char *qe_sharp(t_qe_conversion *conv, char *print) {
    return sharp_step(conv, print);
}

char *qe_width(t_qe_conversion *conv, char *print, int *size) {
    return width_step(conv, print, size);
}

char *qe_sharp_again(const t_qe_conversion *conv, char *print) {
    return sharp_again_step(conv, print);
}

char *qe_space(t_qe_conversion *conv, char *print, int *size) {
    return space_step(conv, print, size);
}
