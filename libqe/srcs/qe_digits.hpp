#ifndef QE_DIGITS_HPP
#define QE_DIGITS_HPP

// The digit loop of the number texts, shared by qe_itoa, qe_utoa and the
// printer's conversions; not part of the library's interface. Inline, so that
// each caller's constant radix turns its divisions into multiplications.

#include <cstdlib>
#include <cstring>

namespace {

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
