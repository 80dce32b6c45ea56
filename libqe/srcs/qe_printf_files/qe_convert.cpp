#include <cerrno>
#include <climits>
#include <cstdint>

#include "libqe.hpp"
#include "qe_digits.hpp"
#include "qe_printf_chars.hpp"

namespace {

constexpr const char *lower_hex_digits = "0123456789abcdef";
constexpr const char *upper_hex_digits = "0123456789ABCDEF";

unsigned flag_bit(char c) {
    switch (c) {
    case '-':
        return QE_MINUS;
    case '0':
        return QE_ZERO;
    case '+':
        return QE_PLUS;
    case ' ':
        return QE_SPACE;
    case '#':
        return QE_SHARP;
    default:
        return 0;
    }
}

// An optional '-', then digits, as far as they go; false when the value does
// not fit in an int. *digits is left after them.
bool read_bounded(const char **digits, int *value) {
    const bool negative = **digits == '-';
    if (negative) {
        ++*digits;
    }
    const std::int64_t bound = negative ? -static_cast<std::int64_t>(INT_MIN) : INT_MAX;
    std::int64_t magnitude = 0;
    for (; is_in(**digits, digit_class); ++*digits) {
        magnitude = magnitude * 10 + (**digits - '0');
        if (magnitude > bound) {
            return false;
        }
    }
    *value = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

// The digits are laid in a local array, then copied into the print's block,
// whose room depends on their count.
char *conv_i(t_qe_conversion *conv, char **s, long i) {
    if (conv->letter == 'c') {
        // A value whose low 8 bits are 0 leaves an empty print that stands for one byte.
        const auto c = static_cast<char>(static_cast<unsigned char>(i));
        return qe_new_print(conv, s, &c, c == '\0' ? 0 : 1);
    }
    char text[qe_long_text_room];
    char *end = text + sizeof text;
    const char *first = qe_lay_decimal(i, end);
    return qe_new_print(conv, s, first, static_cast<std::size_t>(end - first));
}

char *conv_u(t_qe_conversion *conv, char **s, unsigned long i) {
    char text[20]; // the digits of a 64-bit value
    char *end = text + sizeof text;
    char *first = nullptr;
    if (conv->letter == 'u') {
        first = qe_lay_digits(i, qe_decimal_digits, 10, end);
    } else {
        first =
            qe_lay_digits(i, conv->letter == 'X' ? upper_hex_digits : lower_hex_digits, 16, end);
    }
    return qe_new_print(conv, s, first, static_cast<std::size_t>(end - first));
}

// No more of the text is read than the precision keeps, and none of a text
// whose length passes the room is copied.
char *conv_text(t_qe_conversion *conv, char **s, const char *text) {
    if (text == nullptr) {
        text = "(null)";
    }
    std::size_t length = 0;
    if (!conv->has_precision) {
        length = qe_strlen(text);
    } else if (conv->precision > 0) {
        length = qe_strnlen(text, static_cast<std::size_t>(conv->precision));
    }
    if (length > static_cast<std::size_t>(conv->room)) {
        errno = EOVERFLOW;
        return nullptr;
    }
    return qe_new_print(conv, s, text, length);
}

bool has_star(const char *s) {
    while (*s != '\0' && *s != '*') {
        ++s;
    }
    return *s == '*';
}

void *fetch_pointer(std::va_list *ap) {
    return va_arg(*ap, void *);
}

// After the '%', the flags, in any order; then the width's digits, which a
// '0' cannot begin; then the '.' and the precision, which may be negative.
// A step of its own, so that the conversion can have it inlined.
bool read_flags(const char *s, t_qe_conversion *conv) {
    const char *at = s + 1;
    for (; is_in(*at, flag_class); ++at) {
        conv->flags |= flag_bit(*at);
    }
    bool fits = !is_in(*at, digit_class) || read_bounded(&at, &conv->width);
    conv->has_precision = *at == '.';
    if (conv->has_precision) {
        ++at;
        fits = fits && read_bounded(&at, &conv->precision);
    }
    if (!fits) {
        errno = EOVERFLOW;
    }
    return fits;
}

} // namespace

bool qe_read_flags(const char *s, t_qe_conversion *conv) {
    return read_flags(s, conv);
}

// The stars take their ints first, left to right, then the value is fetched.
// An expanded flag part has a block of its own length, with no room for the print.
char *qe_convert(std::va_list *ap, t_qe_conversion *conv, char **s) {
    while (has_star(*s)) {
        if (qe_expand_star(va_arg(*ap, int), s) == 0) {
            return nullptr;
        }
        conv->flag_room = 0;
    }
    if (!read_flags(*s, conv)) {
        return nullptr;
    }
    switch (conv->letter) {
    case 'd':
    case 'i':
    case 'c':
        return conv_i(conv, s, conv->wide ? va_arg(*ap, long) : va_arg(*ap, int));
    case 'u':
    case 'x':
    case 'X':
        return conv_u(conv, s, conv->wide ? va_arg(*ap, unsigned long) : va_arg(*ap, unsigned int));
    case 'p':
        return conv_u(
            conv, s,
            static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(fetch_pointer(ap))));
    case 's':
        return conv_text(conv, s, static_cast<const char *>(fetch_pointer(ap)));
    case '%':
        return qe_new_print(conv, s, "%", 1);
    default:
        return nullptr;
    }
}
