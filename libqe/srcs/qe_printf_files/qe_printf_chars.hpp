#ifndef QE_PRINTF_CHARS_HPP
#define QE_PRINTF_CHARS_HPP

// The classes of the format's characters, looked up in one table instead of
// searched for in their sets, and of its conversion letters, with the copy of
// words and prints; private to the printer's sources. The terminator belongs
// to no class, so every scan ends at the end of its text.

#include <array>
#include <cstring>

namespace {

enum : unsigned char {
    flag_class = 1U,     // "#0- +'"
    digit_class = 2U,    // "0123456789"
    modifier_class = 4U, // "hl"
    letter_class = 8U    // "diuxXcspefgn%": ends a conversion word
};

constexpr std::array<unsigned char, 256> char_classes = [] {
    std::array<unsigned char, 256> classes{};
    const auto mark = [&classes](const char *set, unsigned char bit) {
        for (; *set != '\0'; ++set) {
            classes[static_cast<unsigned char>(*set)] |= bit;
        }
    };
    mark("#0- +'", flag_class);
    mark("0123456789", digit_class);
    mark("hl", modifier_class);
    mark("diuxXcspefgn%", letter_class);
    return classes;
}();

constexpr bool is_in(char c, unsigned char char_class) {
    return (char_classes[static_cast<unsigned char>(c)] & char_class) != 0;
}

// The conversion letters of numbers, to which precision zeros and the space apply.
constexpr bool is_number_letter(char letter) {
    return letter == 'd' || letter == 'i' || letter == 'u' || letter == 'x' || letter == 'X';
}

// The conversion letters of hexadecimal numbers, to which '#' applies.
constexpr bool is_hex_letter(char letter) {
    return letter == 'x' || letter == 'X';
}

// Copies n bytes between blocks that do not overlap. Most words and prints
// are a few bytes long, which a loop copies for less than a call costs.
inline void copy_short(char *to, const char *from, std::size_t n) {
    if (n > 16) {
        std::memcpy(to, from, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        to[i] = from[i];
    }
}

// Moves the n bytes at at by places towards the end, as a stage does to make
// room in front; the last byte first, since the two ranges may overlap.
inline void shift_short(char *at, std::size_t n, std::size_t by) {
    if (n > 16) {
        std::memmove(at + by, at, n);
        return;
    }
    for (std::size_t i = n; i > 0; --i) {
        at[i - 1 + by] = at[i - 1];
    }
}

// Sets n bytes at to to c.
inline void fill_short(char *to, char c, std::size_t n) {
    if (n > 16) {
        std::memset(to, c, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        to[i] = c;
    }
}

} // namespace

#endif
