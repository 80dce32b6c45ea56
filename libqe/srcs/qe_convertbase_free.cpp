#include <climits>
#include <cstdlib>

#include "libqe.hpp"

namespace {

// At least two characters, none repeated, each printable and neither '+' nor '-'.
int is_base_valid(const char *base) {
    for (int i = 0; base[i] != '\0'; ++i) {
        for (int j = i + 1; base[j] != '\0'; ++j) {
            if (base[i] == base[j]) {
                return 0;
            }
        }
        const auto c = static_cast<signed char>(base[i]);
        if (c == '-' || c == '+' || c == 127 || c <= 32) {
            return 0;
        }
    }
    return qe_strlen(base) > 1 ? 1 : 0;
}

int is_nbr_valid(const char *nbr, const char *base) {
    if (is_base_valid(base) == 0 || *nbr == '\0') {
        return 0;
    }
    for (; *nbr != '\0'; ++nbr) {
        if (qe_strchr(base, *nbr) == nullptr) {
            return 0;
        }
    }
    return 1;
}

// Sets *error to 1, and only then, when the value does not fit in 64 bits.
unsigned long base_2_decimal(const char *nbr, const char *base, int *error) {
    const unsigned long radix = qe_strlen(base);
    unsigned long value = 0;
    for (; *nbr != '\0'; ++nbr) {
        const auto digit = static_cast<unsigned long>(qe_strchr(base, *nbr) - base);
        if (value > (ULONG_MAX - digit) / radix) {
            *error = 1;
            return value;
        }
        value = value * radix + digit;
    }
    return value;
}

char *decimal_2_base(unsigned long decimal, const char *base, int malloc_size) {
    const unsigned long radix = qe_strlen(base);
    int count = 1;
    for (unsigned long quotient = decimal / radix; quotient != 0; quotient /= radix) {
        ++count;
    }
    const int total = malloc_size + count;
    auto *text = static_cast<char *>(std::malloc(static_cast<std::size_t>(total) + 1));
    if (text == nullptr) {
        return nullptr;
    }
    if (malloc_size == 1) {
        text[0] = '-';
    }
    text[total] = '\0';
    for (int i = total - 1; i >= malloc_size; --i) {
        text[i] = base[decimal % radix];
        decimal /= radix;
    }
    return text;
}

} // namespace

// Refused input leaves nbr with the caller; once the value is read, nbr is released,
// before the result is allocated.
char *qe_convertbase_free(char *nbr, const char *base_from, const char *base_to) {
    const int negative = *nbr == '-' ? 1 : 0;
    const char *digits = nbr + negative;
    if (is_nbr_valid(digits, base_from) == 0 || is_base_valid(base_to) == 0) {
        return nullptr;
    }
    int error = 0;
    const unsigned long value = base_2_decimal(digits, base_from, &error);
    if (error == 1) {
        return nullptr;
    }
    std::free(nbr);
    return decimal_2_base(value, base_to, negative);
}
