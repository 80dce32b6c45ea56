#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "alloc_failure.hpp"
#include "libqe.hpp"

// Number texts are made with the C library's strdup, out of sight of the malloc wrapper.
// Release is checked by the sanitizer preset: an accepted number text is not freed here,
// so it leaks unless the conversion released it; a refused one is freed here, so it is a
// double free (and reading it a use after free) if the conversion released it.

namespace {

const char *const decimal = "0123456789";
const char *const hex = "0123456789abcdef";
const char *const upper_hex = "0123456789ABCDEF";
const char *const binary = "01";

// Every character that a base may hold, in order: '!' to '~' without '+' and '-'.
std::string widest_base() {
    std::string base;
    for (char c = '!'; c <= '~'; ++c) {
        if (c != '+' && c != '-') {
            base += c;
        }
    }
    return base;
}

TEST(QeConvertbaseFree, RewritesNumberInTargetBaseAndReleasesIt) {
    const std::string widest = widest_base();
    struct Case {
        const char *nbr;
        const char *from;
        const char *to;
        const char *expected;
    };
    const Case cases[] = {
        {"255", decimal, hex, "ff"},
        {"255", decimal, upper_hex, "FF"},
        {"-255", decimal, hex, "-ff"},
        {"0", decimal, hex, "0"},
        {"000255", decimal, hex, "ff"},
        {"-0", decimal, hex, "-0"},
        {"18446744073709551615", decimal, hex, "ffffffffffffffff"},
        {"ffffffffffffffff", hex, decimal, "18446744073709551615"},
        {"1111111111111111111111111111111111111111111111111111111111111111", binary, hex,
         "ffffffffffffffff"},
        {"ff", hex, binary, "11111111"},
        {"0", decimal, "ab", "a"},
        {"5", decimal, "!~", "~!~"},
        {"~~~", "!~", decimal, "7"},
        {"91", decimal, widest.c_str(), "~"},
        {"92", decimal, widest.c_str(), "\"!"},
        {"~", widest.c_str(), decimal, "91"},
    };
    for (const Case &c : cases) {
        char *nbr = strdup(c.nbr);
        qe_test::reset_malloc_calls();
        char *result = qe_convertbase_free(nbr, c.from, c.to);
        const int calls = qe_test::malloc_calls();
        const std::size_t asked = qe_test::last_malloc_size();
        ASSERT_NE(result, nullptr) << c.nbr << " to " << c.to;
        EXPECT_STREQ(result, c.expected) << c.nbr << " to " << c.to;
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(asked, std::strlen(c.expected) + 1) << c.nbr << " to " << c.to;
        std::free(result);
    }
}

TEST(QeConvertbaseFree, RefusedInputGivesNullAndStaysWithCaller) {
    const std::string sixty_five_ones(65, '1');
    struct Case {
        const char *nbr;
        const char *from;
        const char *to;
    };
    const Case cases[] = {
        // Not a number text of the source base.
        {"", decimal, hex},
        {"-", decimal, hex},
        {"--5", decimal, hex},
        {"+5", decimal, hex},
        {"1a", decimal, hex},
        {" 5", decimal, hex},
        {"5-", decimal, hex},
        {"FF", hex, decimal},
        // Beyond 18446744073709551615.
        {"18446744073709551616", decimal, hex},
        {"-18446744073709551616", decimal, hex},
        {"99999999999999999999", decimal, hex},
        {"10000000000000000", hex, decimal},
        {sixty_five_ones.c_str(), binary, decimal},
        // Invalid target base.
        {"5", decimal, ""},
        {"5", decimal, "0"},
        {"5", decimal, "0+"},
        {"5", decimal, "-1"},
        {"5", decimal, "0 1"},
        {"5", decimal, "0120"},
        {"5", decimal, "01\t"},
        {"5", decimal, "01\x7f"},
        {"5", decimal, "01\x80"},
        {"5", decimal, "01\xff"},
        // Invalid source base, even when it holds every digit of the number.
        {"1", "1", decimal},
        {"1", "", decimal},
        {"1", "011", decimal},
        {"1", "01 ", decimal},
        {"1", "-01", decimal},
    };
    for (const Case &c : cases) {
        char *nbr = strdup(c.nbr);
        qe_test::reset_malloc_calls();
        char *result = qe_convertbase_free(nbr, c.from, c.to);
        const int calls = qe_test::malloc_calls();
        EXPECT_EQ(result, nullptr)
            << '"' << c.nbr << "\" from \"" << c.from << "\" to \"" << c.to << '"';
        EXPECT_EQ(calls, 0);
        EXPECT_STREQ(nbr, c.nbr);
        std::free(nbr);
        std::free(result);
    }
}

// The number text has been released before the result's allocation was tried.
TEST(QeConvertbaseFree, FailedAllocationGivesNullAfterReleasingNumber) {
    for (const char *text : {"255", "-255"}) {
        char *nbr = strdup(text);
        qe_test::fail_nth_malloc(1);
        char *result = qe_convertbase_free(nbr, decimal, hex);
        const bool failed = qe_test::malloc_failed();
        qe_test::stop_failing_malloc();
        EXPECT_TRUE(failed) << text;
        EXPECT_EQ(result, nullptr) << text;
    }
}

} // namespace
