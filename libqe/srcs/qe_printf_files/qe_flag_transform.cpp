#include <climits>
#include <cstdlib>

#include "libqe.hpp"

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// qe_atoi wraps to 32 bits, so the value is checked digit by digit against the
// int range before it is trusted: false when it does not fit.
bool read_bounded(const char *digits, int *value) {
    const bool negative = *digits == '-';
    if (negative) {
        ++digits;
    }
    const long bound = negative ? -static_cast<long>(INT_MIN) : INT_MAX;
    long magnitude = 0;
    for (; is_digit(*digits); ++digits) {
        magnitude = magnitude * 10 + (*digits - '0');
        if (magnitude > bound) {
            return false;
        }
    }
    *value = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

// A precision turns zero fill off; '/' keeps the flag part's shape for later stages.
void switch_zero_off(char *s) {
    for (char *flag = s + 1; qe_in_set(*flag, "#- +'0"); ++flag) {
        if (*flag == '0') {
            *flag = '/';
        }
    }
}

// Leading zeros up to precision digits, after the sign.
[[nodiscard]] char *precision_int(char *print, int precision) {
    const bool negative = print[0] == '-';
    const long target = static_cast<long>(precision) + (negative ? 1 : 0);
    if (target > INT_MAX) {
        std::free(print);
        return nullptr;
    }
    const auto len = static_cast<long>(qe_strlen(print));
    if (len >= target) {
        return print;
    }
    char *extended = qe_strnew(static_cast<std::size_t>(target));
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
    qe_memset(at, '0', zeros);
    qe_memmove(at + zeros, digits, qe_strlen(digits));
    std::free(print);
    return extended;
}

// Only the sign of a number moves in front of the zeros; a text keeps its characters.
void move_sign(char *field, const char *type) {
    if (qe_strchrset(type, "di") == nullptr) {
        return;
    }
    char *sign = qe_strchrset("+-", field);
    if (sign != nullptr && sign != field) {
        field[0] = *sign;
        *sign = '0';
    }
}

// s holds '%' and the flags only. For the NUL character len counts its byte,
// which the copy takes from print's terminator.
[[nodiscard]] char *width_flags(char *print, const char *s, int width, int zero, const char *type) {
    const auto len = qe_strlen(print) + static_cast<std::size_t>(zero);
    const auto fill = static_cast<std::size_t>(width) - len;
    char *field = qe_strnew(static_cast<std::size_t>(width));
    if (field == nullptr) {
        std::free(print);
        return nullptr;
    }
    if (qe_strchr(s, '-') != nullptr) {
        qe_memmove(field, print, len);
        qe_memset(field + len, ' ', fill);
    } else {
        const bool zero_fill = qe_strchr(s, '0') != nullptr;
        qe_memset(field, zero_fill ? '0' : ' ', fill);
        qe_memmove(field + fill, print, len);
        if (zero_fill) {
            move_sign(field, type);
        }
    }
    std::free(print);
    return field;
}

} // namespace

char *qe_precision(char *s, char *print, const char *type) {
    if (print == nullptr) {
        return nullptr;
    }
    const char *dot = qe_strchr(s, '.');
    if (dot == nullptr) {
        return print;
    }
    int precision = 0;
    if (!read_bounded(dot + 1, &precision)) {
        std::free(print);
        return nullptr;
    }
    switch_zero_off(s);
    if (precision == 0 && qe_strcmp(print, "0") == 0) {
        print[0] = '\0';
        return print;
    }
    if (qe_strchr(type, 's') != nullptr) {
        if (precision <= 0) {
            print[0] = '\0';
        } else if (qe_strlen(print) > static_cast<std::size_t>(precision)) {
            print[precision] = '\0';
        }
        return print;
    }
    if (qe_strchrset(type, "diuxX") != nullptr) {
        return precision_int(print, precision);
    }
    return print;
}

char *qe_width(char *s, char *print, int *size, const char *type) {
    if (print == nullptr) {
        return nullptr;
    }
    const int zero = (print[0] == '\0' && qe_strchr(type, 'c') != nullptr) ? 1 : 0;
    const int len = static_cast<int>(qe_strlen(print)) + zero;
    char *digits = s;
    while (qe_in_set(*digits, "%#- +'0/")) {
        ++digits;
    }
    if (!is_digit(*digits)) {
        *size = len;
        return print;
    }
    int width = 0;
    if (!read_bounded(digits, &width)) {
        std::free(print);
        return nullptr;
    }
    // Cut s to its flags while the field is built, so that digits of the width
    // or a '-' of the precision never count as flags.
    *digits = '\0';
    if (width > len) {
        print = width_flags(print, s, width, zero, type);
        *size = width;
    } else {
        *size = len;
    }
    *digits = '1';
    return print;
}

// The fixed chain of flag stages; a null print passes through every later step.
char *qe_flag_transform(char *s, char *print, const char *type, int *size) {
    print = qe_precision(s, print, type);
    print = qe_plus(s, print, type);
    print = qe_sharp(s, print, type);
    if (print != nullptr && qe_strchr(type, 'p') != nullptr) {
        char *prefix = qe_strdup("0x");
        char *prefixed = prefix == nullptr ? nullptr : qe_concat_free(prefix, print);
        if (prefixed == nullptr) {
            std::free(prefix);
            std::free(print);
        }
        print = prefixed;
    }
    print = qe_width(s, print, size, type);
    print = qe_sharp_again(s, print, type);
    return qe_space(s, print, type, size);
}
