#include <cstdlib>

#include "libqe.hpp"

namespace {

// Only the printable characters from '!' to '~' can be digits.
constexpr unsigned char first_digit = 33;
constexpr unsigned char last_digit = 126;

// Each printable character's place in a base, plus one; 0 for a character
// that is none of its digits.
using Places = unsigned char[last_digit - first_digit + 1];

unsigned place_of(const Places &places, char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < first_digit || u > last_digit ? 0 : places[u - first_digit];
}

// One pass over base, noting each digit's place: the radix of a valid base
// (at least two characters, none repeated, each printable and neither '+'
// nor '-'), 0 otherwise.
int read_base(const char *base, Places &places) {
    int radix = 0;
    for (; base[radix] != '\0'; ++radix) {
        const auto c = static_cast<unsigned char>(base[radix]);
        if (c < first_digit || c > last_digit || c == '-' || c == '+' ||
            places[c - first_digit] != 0) {
            return 0;
        }
        places[c - first_digit] = static_cast<unsigned char>(radix + 1);
    }
    return radix > 1 ? radix : 0;
}

// False for a character that is no digit and for a value beyond 64 bits.
bool base_2_decimal(const char *nbr, const Places &places, int radix, unsigned long *value) {
    const auto r = static_cast<unsigned long>(radix);
    *value = 0;
    for (; *nbr != '\0'; ++nbr) {
        const unsigned place = place_of(places, *nbr);
        if (place == 0) {
            return false;
        }
        if (__builtin_mul_overflow(*value, r, value) ||
            __builtin_add_overflow(*value, place - 1, value)) {
            return false;
        }
    }
    return true;
}

char *decimal_2_base(unsigned long decimal, const char *base, int radix, int malloc_size) {
    const auto r = static_cast<unsigned long>(radix);
    int count = 1;
    for (unsigned long quotient = decimal / r; quotient != 0; quotient /= r) {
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
        text[i] = base[decimal % r];
        decimal /= r;
    }
    return text;
}

} // namespace

// Refused input leaves nbr with the caller; once the value is read, nbr is released,
// before the result is allocated.
char *qe_convertbase_free(char *nbr, const char *base_from, const char *base_to) {
    const int negative = *nbr == '-' ? 1 : 0;
    const char *digits = nbr + negative;
    Places from_places{};
    Places to_places{};
    const int from_radix = read_base(base_from, from_places);
    const int to_radix = read_base(base_to, to_places);
    unsigned long value = 0;
    if (from_radix == 0 || to_radix == 0 || *digits == '\0' ||
        !base_2_decimal(digits, from_places, from_radix, &value)) {
        return nullptr;
    }
    std::free(nbr);
    return decimal_2_base(value, base_to, to_radix, negative);
}
