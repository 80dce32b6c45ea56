#include "libqe.hpp"

namespace {

constexpr unsigned long positive_bound = 9223372036854775807UL;
constexpr unsigned long negative_bound = 9223372036854775808UL;

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

// Reads the value exactly, clamps it to the signed 64-bit range, and keeps its low 32 bits.
int qe_atoi(const char *str) {
    while (is_blank(*str)) {
        ++str;
    }
    const bool negative = *str == '-';
    if (*str == '-' || *str == '+') {
        ++str;
    }
    const unsigned long bound = negative ? negative_bound : positive_bound;
    unsigned long magnitude = 0;
    for (; *str >= '0' && *str <= '9'; ++str) {
        const auto digit = static_cast<unsigned long>(*str - '0');
        // Compared before multiplying, so the accumulator never overflows.
        if (magnitude > (bound - digit) / 10) {
            return negative ? 0 : -1;
        }
        magnitude = magnitude * 10 + digit;
    }
    const unsigned long value = negative ? 0UL - magnitude : magnitude;
    return static_cast<int>(static_cast<unsigned int>(value));
}
