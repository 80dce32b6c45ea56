#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqe.hpp"
#include "qe_printf_chars.hpp"

namespace {

constexpr const char *decimal_base = "0123456789";
constexpr const char *lower_hex_base = "0123456789abcdef";
constexpr const char *upper_hex_base = "0123456789ABCDEF";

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
    const long bound = negative ? -static_cast<long>(INT_MIN) : INT_MAX;
    long magnitude = 0;
    for (; is_in(**digits, digit_class); ++*digits) {
        magnitude = magnitude * 10 + (**digits - '0');
        if (magnitude > bound) {
            return false;
        }
    }
    *value = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

// A number's text has only just been stored, so it is counted byte by byte:
// a wide load over bytes still on their way to memory would wait for them. No
// such text is longer than a sign and 20 digits.
void measure_number(t_qe_conversion *conv, const char *print) {
    if (print != nullptr) {
        conv->length = static_cast<int>(qe_strnlen(print, 21));
    }
}

char *conv_i(t_qe_conversion *conv, long i) {
    if (conv->letter != 'c') {
        char *print = qe_itoa(i);
        measure_number(conv, print);
        return print;
    }
    // A value whose low 8 bits are 0 leaves an empty print that stands for one byte.
    char *print = qe_strdup("0");
    if (print != nullptr) {
        print[0] = static_cast<char>(static_cast<unsigned char>(i));
        conv->length = print[0] == '\0' ? 0 : 1;
    }
    return print;
}

char *conv_u(t_qe_conversion *conv, unsigned long i) {
    char *print = qe_utoa(i);
    if (print != nullptr && conv->letter != 'u') {
        // A decimal text of qe_utoa is never refused, so null means the decimal is released.
        print = qe_convertbase_free(print, decimal_base,
                                    conv->letter == 'X' ? upper_hex_base : lower_hex_base);
    }
    measure_number(conv, print);
    return print;
}

// No more of the text is read than the precision keeps, and none of a text
// whose length passes the room is copied.
char *conv_text(t_qe_conversion *conv, const char *text) {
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
    auto *print = static_cast<char *>(std::malloc(length + 1));
    if (print == nullptr) {
        return nullptr;
    }
    std::memcpy(print, text, length);
    print[length] = '\0';
    conv->length = static_cast<int>(length);
    return print;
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
char *qe_convert(std::va_list *ap, t_qe_conversion *conv, char **s) {
    while (has_star(*s)) {
        if (qe_expand_star(va_arg(*ap, int), s) == 0) {
            return nullptr;
        }
    }
    if (!read_flags(*s, conv)) {
        return nullptr;
    }
    switch (conv->letter) {
    case 'd':
    case 'i':
    case 'c':
        return conv_i(conv, conv->wide ? va_arg(*ap, long) : va_arg(*ap, int));
    case 'u':
    case 'x':
    case 'X':
        return conv_u(conv, conv->wide ? va_arg(*ap, unsigned long) : va_arg(*ap, unsigned int));
    case 'p':
        return conv_u(
            conv, static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(fetch_pointer(ap))));
    case 's':
        return conv_text(conv, static_cast<const char *>(fetch_pointer(ap)));
    case '%':
        conv->length = 1;
        return qe_strdup("%");
    default:
        return nullptr;
    }
}
