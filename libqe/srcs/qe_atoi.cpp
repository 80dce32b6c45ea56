#include <cstdint>

#include "libqe.hpp"

namespace {

constexpr std::uint64_t positive_bound = 9223372036854775807ULL;
constexpr std::uint64_t negative_bound = 9223372036854775808ULL;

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
    const std::uint64_t bound = negative ? negative_bound : positive_bound;
    std::uint64_t magnitude = 0;
    for (; *str >= '0' && *str <= '9'; ++str) {
        const auto digit = static_cast<std::uint64_t>(*str - '0');
        // Compared before multiplying, so the accumulator never overflows.
        if (magnitude > (bound - digit) / 10) {
            return negative ? 0 : -1;
        }
        magnitude = magnitude * 10 + digit;
    }
    const std::uint64_t value = negative ? 0ULL - magnitude : magnitude;
    return static_cast<int>(static_cast<unsigned int>(value));
}
