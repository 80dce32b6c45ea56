#ifndef QE_DIGITS_HPP
#define QE_DIGITS_HPP

// The digit loop of the number texts, shared by qe_itoa, qe_utoa and the
// printer's conversions; not part of the library's interface. Inline, so that
// each caller's constant radix turns its divisions into multiplications.

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *qe_decimal_digits = "0123456789";

// Room for a sign and the 20 decimal digits of a 64-bit magnitude.
constexpr std::size_t qe_long_text_room = 21;

// Lays the digits of value, taken from digits, from the last, just before
// end, leftwards; returns where the first one stands. Zero gives digits[0].
// A 64-bit value has at most 20 decimal digits.
inline char *qe_lay_digits(unsigned long value, const char *digits, unsigned radix, char *end) {
    do {
        *--end = digits[value % radix];
        value /= radix;
    } while (value != 0);
    return end;
}

// Lays n in decimal just before end, its sign first when it is negative;
// returns where it begins. The magnitude is taken in unsigned arithmetic, so
// the most negative long converts without overflow.
inline char *qe_lay_decimal(long n, char *end) {
    const unsigned long magnitude =
        n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    char *first = qe_lay_digits(magnitude, qe_decimal_digits, 10, end);
    if (n < 0) {
        *--first = '-';
    }
    return first;
}

// The bytes from first to end as a new heap string of their length; null
// when malloc fails.
inline char *qe_number_text(const char *first, const char *end) {
    const auto length = static_cast<std::size_t>(end - first);
    auto *text = static_cast<char *>(std::malloc(length + 1));
    if (text != nullptr) {
        std::memcpy(text, first, length);
        text[length] = '\0';
    }
    return text;
}

} // namespace

#endif
