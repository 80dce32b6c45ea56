#include <cstdint>
#include <cstdlib>

#include "libqe.hpp"

namespace {

constexpr const char *signed_letters = "dic";
constexpr const char *unsigned_letters = "uxXps";
constexpr const char *wide_letters = "lps";
constexpr const char *narrow_unsigned_letters = "uxX";
constexpr const char *decimal_base = "0123456789";
constexpr const char *lower_hex_base = "0123456789abcdef";
constexpr const char *upper_hex_base = "0123456789ABCDEF";

char *conv_i(char c, long i) {
    if (c != 'c') {
        return qe_itoa(i);
    }
    // A value whose low 8 bits are 0 leaves an empty print that stands for one byte.
    char *print = qe_strdup("0");
    if (print != nullptr) {
        print[0] = static_cast<char>(static_cast<unsigned char>(i));
    }
    return print;
}

char *conv_u(char c, unsigned long i) {
    if (c == 's') {
        const auto *text = reinterpret_cast<const char *>(static_cast<std::uintptr_t>(i));
        return qe_strdup(text == nullptr ? "(null)" : text);
    }
    char *decimal = qe_utoa(i);
    if (decimal == nullptr || c == 'u') {
        return decimal;
    }
    // A decimal text of qe_utoa is never refused, so null means the decimal is released.
    return qe_convertbase_free(decimal, decimal_base, c == 'X' ? upper_hex_base : lower_hex_base);
}

// s and p arrive as pointers; their address is the value.
unsigned long fetch_wide(std::va_list *ap, char letter) {
    if (letter == 's' || letter == 'p') {
        return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(va_arg(*ap, void *)));
    }
    return va_arg(*ap, unsigned long);
}

} // namespace

// The stars take their ints first, left to right, then the value is fetched.
char *qe_convert(std::va_list *ap, const char *type, char **s) {
    while (qe_strchr(*s, '*') != nullptr) {
        if (qe_expand_star(va_arg(*ap, int), s) == 0) {
            return nullptr;
        }
    }
    const char *letter = qe_strchrset(type, signed_letters);
    if (letter != nullptr && qe_strchr(type, 'l') != nullptr) {
        return conv_i(*letter, va_arg(*ap, long));
    }
    if (letter != nullptr) {
        return conv_i(*letter, va_arg(*ap, int));
    }
    letter = qe_strchrset(type, unsigned_letters);
    if (letter != nullptr && qe_strchrset(type, wide_letters) != nullptr) {
        return conv_u(*letter, fetch_wide(ap, *letter));
    }
    letter = qe_strchrset(type, narrow_unsigned_letters);
    if (letter != nullptr) {
        return conv_u(*letter, va_arg(*ap, unsigned int));
    }
    if (qe_strchr(type, '%') != nullptr) {
        return qe_strdup("%");
    }
    return nullptr;
}
