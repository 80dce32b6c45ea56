#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_failure.hpp"
#include "libqe.hpp"

namespace {

TEST(QeAtoi, ParsesLeadingDecimalNumber) {
    struct Case {
        const char *text;
        int expected;
    };
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {" -57x", -57},
        {"\t\n 7", 7},
        {"\v\f\r12", 12},
        {"12.5", 12},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"00000000000000000000000073", 73},
        // No digit after the blanks and the one sign byte.
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"+-5", 0},
        {"-+5", 0},
        {"--5", 0},
        {" + 5", 0},
        {"x5", 0},
        {"\x80"
         "5",
         0},
        {"\xa0"
         "5",
         0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qe_atoi(c.text), c.expected) << '"' << c.text << '"';
    }
}

// Values beyond an int keep their low 32 bits; values beyond the 64-bit bound of their
// sign are clamped to it first.
TEST(QeAtoi, WrapsTo32BitsAndClampsAt64BitBound) {
    struct Case {
        const char *text;
        int expected;
    };
    const Case cases[] = {
        {"2147483648", INT_MIN},
        {"-2147483649", INT_MAX},
        {"4294967295", -1},
        {"4294967296", 0},
        {"-4294967297", -1},
        {"9223372036854775806", -2},
        {"9223372036854775807", -1},
        {"-9223372036854775807", 1},
        {"-9223372036854775808", 0},
        // Past the bound: a wrapping accumulator would give other values here.
        {"9223372036854775808", -1},
        {"18446744073709551617", -1},
        {"99999999999999999999", -1},
        {"99999999999999999999999999999999999999", -1},
        {"-9223372036854775809", 0},
        {"-18446744073709551615", 0},
        {"-99999999999999999999", 0},
        {"0000000000000000000000009223372036854775807", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qe_atoi(c.text), c.expected) << '"' << c.text << '"';
    }
}

// The C library's conversion clamps to the same 64-bit range, so its low 32 bits are the
// expected result for plain signed decimal texts.
TEST(QeAtoi, AgreesWithClampedConversionAroundEveryBound) {
    const char *magnitudes[] = {"2147483647",           "2147483648",
                                "4294967295",           "4294967296",
                                "9223372036854775807",  "9223372036854775808",
                                "9223372036854775809",  "18446744073709551615",
                                "18446744073709551616", "36893488147419103232"};
    for (const char *magnitude : magnitudes) {
        for (const char *sign : {"", "+", "-"}) {
            const std::string text = std::string(" ") + sign + magnitude;
            const long long clamped = std::strtoll(text.c_str(), nullptr, 10);
            const auto expected = static_cast<int>(
                static_cast<unsigned int>(static_cast<unsigned long long>(clamped)));
            EXPECT_EQ(qe_atoi(text.c_str()), expected) << '"' << text << '"';
        }
    }
}

std::vector<long> itoa_values() {
    std::vector<long> values = {0, LONG_MAX, LONG_MIN, LONG_MIN + 1, INT_MIN, INT_MAX};
    for (long power = 1;; power *= 10) {
        for (const long v : {power, power - 1, power + 1}) {
            values.push_back(v);
            values.push_back(-v);
        }
        if (power > LONG_MAX / 10) {
            break;
        }
    }
    return values;
}

TEST(QeItoa, GivesDecimalTextInExactSize) {
    for (const long n : itoa_values()) {
        char *text = qe_itoa(n);
        const std::size_t asked = qe_test::last_malloc_size();
        ASSERT_NE(text, nullptr) << n;
        const std::string expected = std::to_string(n);
        EXPECT_EQ(std::string(text), expected);
        EXPECT_EQ(asked, expected.size() + 1) << n;
        std::free(text);
    }
}

TEST(QeItoa, Limits) {
    struct Case {
        long n;
        const char *expected;
        std::size_t bytes;
    };
    const Case cases[] = {
        {0, "0", 2},
        {-7, "-7", 3},
        {LONG_MAX, "9223372036854775807", 20},
        {LONG_MIN, "-9223372036854775808", 21},
    };
    for (const Case &c : cases) {
        char *text = qe_itoa(c.n);
        const std::size_t asked = qe_test::last_malloc_size();
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.expected);
        EXPECT_EQ(asked, c.bytes) << c.expected;
        std::free(text);
    }
}

TEST(QeUtoa, GivesDecimalTextInExactSize) {
    std::vector<unsigned long> values = {0, ULONG_MAX, ULONG_MAX - 1, 1UL << 63};
    for (unsigned long power = 1;; power *= 10) {
        values.insert(values.end(), {power, power - 1, power + 1});
        if (power > ULONG_MAX / 10) {
            break;
        }
    }
    for (const unsigned long n : values) {
        char *text = qe_utoa(n);
        const std::size_t asked = qe_test::last_malloc_size();
        ASSERT_NE(text, nullptr) << n;
        const std::string expected = std::to_string(n);
        EXPECT_EQ(std::string(text), expected);
        EXPECT_EQ(asked, expected.size() + 1) << n;
        std::free(text);
    }
}

TEST(QeUtoa, Limits) {
    char *zero = qe_utoa(0);
    const std::size_t zero_bytes = qe_test::last_malloc_size();
    char *largest = qe_utoa(ULONG_MAX);
    const std::size_t largest_bytes = qe_test::last_malloc_size();
    ASSERT_NE(zero, nullptr);
    ASSERT_NE(largest, nullptr);
    EXPECT_STREQ(zero, "0");
    EXPECT_EQ(zero_bytes, 2U);
    EXPECT_STREQ(largest, "18446744073709551615");
    EXPECT_EQ(largest_bytes, 21U);
    std::free(zero);
    std::free(largest);
}

TEST(QeNumberText, FailedAllocationGivesNull) {
    qe_test::fail_nth_malloc(1);
    char *signed_text = qe_itoa(LONG_MIN);
    const bool itoa_failed = qe_test::malloc_failed();
    qe_test::fail_nth_malloc(1);
    char *unsigned_text = qe_utoa(ULONG_MAX);
    const bool utoa_failed = qe_test::malloc_failed();
    qe_test::stop_failing_malloc();
    EXPECT_TRUE(itoa_failed);
    EXPECT_EQ(signed_text, nullptr);
    EXPECT_TRUE(utoa_failed);
    EXPECT_EQ(unsigned_text, nullptr);
}

} // namespace
