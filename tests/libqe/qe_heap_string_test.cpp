#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "alloc_failure.hpp"
#include "libqe.hpp"

// The inputs of the consuming functions are made with the C library's strdup, whose
// allocation the malloc wrapper does not see, so that only the library's own calls count.
// Whether an input has been released is left to the sanitizer preset: a released input
// that the test frees is a double free, one that is kept and not freed is a leak.

namespace {

struct JoinCase {
    const char *s1;
    const char *s2;
};

const JoinCase join_cases[] = {
    {"", ""}, {"abc", ""}, {"", "xyz"}, {"hello, ", "world"}, {"\xff\x80", "\x01"}, {"0x", "1f"},
};

TEST(QeStrdup, GivesFreshCopyOfExactSize) {
    for (const char *src : {"", "a", "some text", "\xff\xfe"}) {
        char *copy = qe_strdup(src);
        const std::size_t asked = qe_test::last_malloc_size();
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, src);
        EXPECT_STREQ(copy, src);
        EXPECT_EQ(asked, std::strlen(src) + 1);
        std::free(copy);
    }
}

TEST(QeStrjoin, JoinsIntoNewTextOfExactSizeLeavingInputs) {
    for (const JoinCase &c : join_cases) {
        const std::string s1 = c.s1;
        const std::string s2 = c.s2;
        char *join = qe_strjoin(s1.c_str(), s2.c_str());
        const std::size_t asked = qe_test::last_malloc_size();
        ASSERT_NE(join, nullptr);
        EXPECT_EQ(std::string(join), s1 + s2);
        EXPECT_EQ(asked, s1.size() + s2.size() + 1);
        EXPECT_EQ(std::string(c.s1), s1);
        EXPECT_EQ(std::string(c.s2), s2);
        std::free(join);
    }
}

TEST(QeStrjoin, NullArgumentGivesNullWithoutAllocating) {
    qe_test::reset_malloc_calls();
    char *left = qe_strjoin(nullptr, "b");
    char *right = qe_strjoin("a", nullptr);
    char *both = qe_strjoin(nullptr, nullptr);
    const int calls = qe_test::malloc_calls();
    EXPECT_EQ(left, nullptr);
    EXPECT_EQ(right, nullptr);
    EXPECT_EQ(both, nullptr);
    EXPECT_EQ(calls, 0);
}

TEST(QeStrjoinfree, JoinsAndReleasesBothInputs) {
    for (const JoinCase &c : join_cases) {
        char *join = qe_strjoinfree(strdup(c.s1), strdup(c.s2));
        ASSERT_NE(join, nullptr);
        EXPECT_EQ(std::string(join), std::string(c.s1) + c.s2);
        std::free(join);
    }
}

TEST(QeStrjoinfree, AppendsOneCharacterAtATime) {
    char *text = strdup("");
    for (const char c : std::string("hello")) {
        const char piece[] = {c, '\0'};
        text = qe_strjoinfree(text, strdup(piece));
        ASSERT_NE(text, nullptr);
    }
    EXPECT_STREQ(text, "hello");
    std::free(text);
}

TEST(QeStrjoinfree, NullArgumentGivesNullAndReleasesNeither) {
    char *s1 = strdup("left");
    char *s2 = strdup("right");
    EXPECT_EQ(qe_strjoinfree(s1, nullptr), nullptr);
    EXPECT_EQ(qe_strjoinfree(nullptr, s2), nullptr);
    EXPECT_EQ(qe_strjoinfree(nullptr, nullptr), nullptr);
    EXPECT_STREQ(s1, "left");
    EXPECT_STREQ(s2, "right");
    std::free(s1);
    std::free(s2);
}

TEST(QeConcatFree, PutsFirstInFrontOfSecondAndReleasesBoth) {
    for (const JoinCase &c : join_cases) {
        char *s1 = strdup(c.s1);
        char *s2 = strdup(c.s2);
        char *concat = qe_concat_free(s1, s2);
        const std::size_t asked = qe_test::last_malloc_size();
        ASSERT_NE(concat, nullptr);
        EXPECT_EQ(std::string(concat), std::string(c.s1) + c.s2);
        EXPECT_EQ(asked, std::strlen(c.s1) + std::strlen(c.s2) + 1);
        std::free(concat);
    }
}

TEST(QeHeapStrings, FailedAllocationGivesNull) {
    char *src = strdup("copy me");
    qe_test::fail_nth_malloc(1);
    char *dup = qe_strdup(src);
    const bool dup_failed = qe_test::malloc_failed();
    qe_test::fail_nth_malloc(1);
    char *join = qe_strjoin("a", "b");
    const bool join_failed = qe_test::malloc_failed();
    qe_test::stop_failing_malloc();
    EXPECT_TRUE(dup_failed);
    EXPECT_EQ(dup, nullptr);
    EXPECT_TRUE(join_failed);
    EXPECT_EQ(join, nullptr);
    std::free(src);
}

TEST(QeHeapStrings, ConsumersKeepBothInputsWhenAllocationFails) {
    using Consumer = char *(*)(char *, char *);
    for (const Consumer consume : {Consumer{qe_strjoinfree}, Consumer{qe_concat_free}}) {
        char *s1 = strdup("first");
        char *s2 = strdup("second");
        qe_test::fail_nth_malloc(1);
        char *result = consume(s1, s2);
        const bool failed = qe_test::malloc_failed();
        qe_test::stop_failing_malloc();
        EXPECT_TRUE(failed);
        EXPECT_EQ(result, nullptr);
        EXPECT_STREQ(s1, "first");
        EXPECT_STREQ(s2, "second");
        std::free(s1);
        std::free(s2);
    }
}

} // namespace
