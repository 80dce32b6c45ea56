#include <array>
#include <cstdlib>
#include <cstring>

#include "libqe.hpp"

namespace {

// Each character's place in a base, plus one, for the characters below 0x80.
using Places = std::array<unsigned char, 128>;

// A mark above any place, for the characters that no base may hold: all but
// the printable ones from '!' to '~', and '+' and '-'.
constexpr unsigned char refused = 0xff;

constexpr Places no_digits = [] {
    Places places{};
    for (unsigned c = 0; c < places.size(); ++c) {
        if (c < '!' || c > '~' || c == '+' || c == '-') {
            places[c] = refused;
        }
    }
    return places;
}();

// One pass over base, noting each digit's place: the radix of a valid base
// (at least two characters, none repeated and none refused), 0 otherwise.
// Refused characters start out marked, so one test finds both faults. The
// marks are copied as a block: built from the constant, an assignment becomes
// a string fill, which is slow to start for this few bytes.
int read_base(const char *base, Places &places) {
    std::memcpy(places.data(), no_digits.data(), places.size());
    int radix = 0;
    for (; base[radix] != '\0'; ++radix) {
        const auto c = static_cast<unsigned char>(base[radix]);
        if (c >= places.size() || places[c] != 0) {
            return 0;
        }
        places[c] = static_cast<unsigned char>(radix + 1);
    }
    return radix > 1 ? radix : 0;
}

// False for a character that is no digit and for a value beyond 64 bits.
bool base_2_decimal(const char *nbr, const Places &places, int radix, unsigned long *value) {
    const auto r = static_cast<unsigned long>(radix);
    *value = 0;
    for (; *nbr != '\0'; ++nbr) {
        const auto c = static_cast<unsigned char>(*nbr);
        const unsigned place = c < places.size() ? places[c] : 0;
        if (place == 0 || place == refused) {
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
    Places from_places;
    Places to_places;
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
