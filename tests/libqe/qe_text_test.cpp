/*
 * Checks the string helpers for length, comparison and search against small tables, with attention
 * to where each one stops and how it treats bytes above 127. The search tests compare addresses
 * rather than characters, since which string a result points into, and at what position, is part
 * of what callers rely on.
 */
#include <string>

#include <gtest/gtest.h>

#include "libqe.hpp"

namespace {

TEST(QeStrlen, CountsBytesBeforeTerminator) {
    struct Case {
        const char *text;
        std::size_t len;
    };
    const Case cases[] = {
        {"", 0}, {"a", 1}, {"hello world", 11}, {"\xff\x80\x01", 3}, {"ab\0cd", 2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qe_strlen(c.text), c.len) << c.text;
    }
}

// The bound holds even where no terminator follows: the last row's text has none.
TEST(QeStrnlen, CountsAtMostMaxlenBytes) {
    // Filled to the last element, so a maxlen of 3 must stop the count without a look at a fourth
    // byte.
    const char unterminated[3] = {'x', 'y', 'z'};
    const struct {
        const char *text;
        std::size_t maxlen;
        std::size_t len;
    } cases[] = {
        {"", 5, 0},    {"abc", 0, 0},    {"abc", 2, 2},        {"abc", 3, 3},
        {"abc", 9, 3}, {"ab\0cd", 5, 2}, {unterminated, 3, 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qe_strnlen(c.text, c.maxlen), c.len) << c.maxlen;
    }
}

TEST(QeStrcmp, DifferenceOfFirstUnequalBytesTakenUnsigned) {
    struct Case {
        const char *s1;
        const char *s2;
        int expected;
    };
    // Bytes count as 0 to 255, so "\xff" against "a" is 255 - 97 = 158; as signed chars it would
    // be negative. When one string ends first, its terminator takes part as 0: "ab" against "a"
    // gives 98 - 0.
    const Case cases[] = {
        {"", "", 0},
        {"abc", "abc", 0},
        {"\xff", "a", 158},
        {"a", "\xff", -158},
        {"\x80", "\x7f", 1},
        {"ab", "a", 98},
        {"a", "ab", -98},
        {"", "a", -97},
        {"abd", "abc", 1},
        {"abc", "abd", -1},
        {"Ab", "ab", 'A' - 'a'},
        // Stops at the terminator of s1 even when the bytes after it would differ.
        {"a\0x", "a\0y", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qe_strcmp(c.s1, c.s2), c.expected) << '"' << c.s1 << "\" vs \"" << c.s2 << '"';
    }
}

TEST(QeStrchr, ReturnsAddressOfFirstMatchingByte) {
    const char text[] = "banana\xff";
    EXPECT_EQ(qe_strchr(text, 'b'), text);
    EXPECT_EQ(qe_strchr(text, 'a'), text + 1);
    EXPECT_EQ(qe_strchr(text, 'n'), text + 2);
    // A high byte is found through its promoted char value.
    const char high = '\xff';
    // Where char is signed, high reaches the call as -1, and it must still match the last byte of
    // the text, at index 6.
    EXPECT_EQ(qe_strchr(text, high), text + 6);
    EXPECT_EQ(qe_strchr(text, 'z'), nullptr);
    EXPECT_EQ(qe_strchr("", 'a'), nullptr);
}

TEST(QeStrchr, ZeroFindsTheTerminator) {
    const char text[] = "abc";
    // The terminator counts as part of the searched text, so zero gives the end of the string and
    // not null.
    EXPECT_EQ(qe_strchr(text, 0), text + 3);
    const char empty[] = "";
    EXPECT_EQ(qe_strchr(empty, '\0'), empty);
}

TEST(QeStrchr, SearchEndsAtTheTerminator) {
    const char text[] = "ab\0c";
    EXPECT_EQ(qe_strchr(text, 'c'), nullptr);
}

TEST(QeStrchrset, ReturnsAddressInSetOfFirstSetCharacterThatTextHolds) {
    struct Case {
        const char *text;
        const char *set;
        int at; // position in set, -1 for null
    };
    // In the "abc" and "zyc" row, 'z' and 'y' are not in the text, so the answer is the 'c' at
    // index 2 of the set.
    const Case cases[] = {
        {"ld", "dic", 0},
        {"x", "uxXps", 1},
        {"hhu", "uxXps", 0},
        {"lp", "lps", 0},
        // The order of set decides, not positions in the text.
        {"xd", "dx", 0},
        {"dx", "xd", 0},
        {"abc", "zyc", 2},
        {"abc", "xyz", -1},
        {"abc", "", -1},
        {"", "abc", -1},
        {"", "", -1},
    };
    for (const Case &c : cases) {
        const char *expected = c.at < 0 ? nullptr : c.set + c.at;
        EXPECT_EQ(qe_strchrset(c.text, c.set), expected)
            << '"' << c.text << "\" in \"" << c.set << '"';
    }
}

TEST(QeStrchrset, WithFixedSetFirstPointsIntoTheText) {
    const char field[] = "   -61";
    // With the arguments swapped, the field plays the set and is scanned in its own order, so the
    // result is the place of its first sign: index 3, after three spaces.
    EXPECT_EQ(qe_strchrset("+-", field), field + 3);
    const char prefixed[] = "0X1f";
    EXPECT_EQ(qe_strchrset("xX", prefixed), prefixed + 1);
    const char plain[] = "1234";
    EXPECT_EQ(qe_strchrset("+-", plain), nullptr);
}

} // namespace
