#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "alloc_failure.hpp"
#include "libqe.hpp"

namespace {

// Leaves a freed block of this size full of non-zero bytes, so that a block handed out next
// is not zero by luck.
void dirty_heap(std::size_t size) {
    void *block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xAA, size);
    std::free(block);
}

bool all_zero(const void *block, std::size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(block);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(QeMemset, StoresLowByteOfValueInFirstLenBytesOnly) {
    struct Case {
        int c;
        std::size_t len;
        char stored;
    };
    const Case cases[] = {
        {'x', 4, 'x'}, {0x100 + '*', 3, '*'}, {-1, 2, '\xff'}, {0x1200, 5, '\0'}, {'z', 0, 'z'},
    };
    const std::string digits = "0123456789";
    for (const Case &c : cases) {
        char buffer[] = "0123456789";
        EXPECT_EQ(qe_memset(buffer, c.c, c.len), buffer);
        EXPECT_EQ(std::string(buffer, digits.size()),
                  std::string(c.len, c.stored) + digits.substr(c.len))
            << "c=" << c.c << " len=" << c.len;
    }
}

TEST(QeBzero, ClearsFirstNBytesAndNothingElse) {
    char buffer[] = "abcdef";
    qe_bzero(buffer, 0);
    EXPECT_STREQ(buffer, "abcdef");
    qe_bzero(buffer + 1, 3);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("a\0\0\0ef\0", 7));
}

struct MoveCase {
    std::size_t src;
    std::size_t dst;
    std::size_t len;
};

TEST(QeMemmove, DestinationHoldsWhatSourceHeldBeforeTheCall) {
    const MoveCase cases[] = {
        {0, 10, 5}, // apart
        {10, 0, 5}, // apart, other way
        {2, 5, 8},  // source below destination, overlapping
        {5, 2, 8},  // source above destination, overlapping
        {0, 1, 15}, // shift right by one over nearly the whole buffer
        {1, 0, 15}, // shift left by one
        {4, 4, 6},  // same area
        {3, 9, 0},  // nothing to copy
    };
    for (const MoveCase &c : cases) {
        char buffer[] = "ABCDEFGHIJKLMNOP";
        const std::string before = buffer;
        std::string expected = before;
        expected.replace(c.dst, c.len, before.substr(c.src, c.len));
        EXPECT_EQ(qe_memmove(buffer + c.dst, buffer + c.src, c.len), buffer + c.dst);
        EXPECT_EQ(std::string(buffer), expected)
            << "src=" << c.src << " dst=" << c.dst << " len=" << c.len;
    }
}

TEST(QeMemmove, CopiesEveryByteValueIncludingNul) {
    const unsigned char src[] = {0x00, 0x7f, 0x80, 0xff, 0x00, 'a'};
    unsigned char dst[sizeof src] = {1, 1, 1, 1, 1, 1};
    qe_memmove(dst, src, sizeof src);
    EXPECT_EQ(std::memcmp(dst, src, sizeof src), 0);
}

TEST(QeMemcpy, CopiesLenBytesOfEveryValueAndNothingElse) {
    const unsigned char src[] = {0x00, 0x7f, 0x80, 0xff, 0x00, 'a'};
    for (const std::size_t len : {std::size_t{0}, std::size_t{1}, sizeof src}) {
        unsigned char dst[sizeof src + 1] = {1, 1, 1, 1, 1, 1, 1};
        EXPECT_EQ(qe_memcpy(dst, src, len), dst);
        EXPECT_EQ(std::memcmp(dst, src, len), 0);
        for (std::size_t i = len; i < sizeof dst; ++i) {
            EXPECT_EQ(dst[i], 1) << "len " << len << ", byte " << i;
        }
    }
}

TEST(QeMemalloc, SizeZeroGivesNullWithoutCallingMalloc) {
    qe_test::reset_malloc_calls();
    void *block = qe_memalloc(0);
    const int calls = qe_test::malloc_calls();
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(calls, 0);
}

TEST(QeMemalloc, GivesZeroFilledBlockOfTheExactSize) {
    for (const std::size_t size : {1UL, 2UL, 7UL, 64UL, 1000UL}) {
        dirty_heap(size);
        qe_test::reset_malloc_calls();
        auto *block = static_cast<unsigned char *>(qe_memalloc(size));
        const int calls = qe_test::malloc_calls();
        const std::size_t asked = qe_test::last_malloc_size();
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(asked, size);
        EXPECT_TRUE(all_zero(block, size)) << size;
        std::free(block);
    }
}

void expect_strnew_room(std::size_t size) {
    dirty_heap(size + 1);
    char *text = qe_strnew(size);
    const std::size_t asked = qe_test::last_malloc_size();
    ASSERT_NE(text, nullptr) << size;
    EXPECT_EQ(asked, size + 1);
    EXPECT_TRUE(all_zero(text, size + 1)) << size;
    // Stays terminated whatever fills its first size bytes.
    const std::string filling(size, 'q');
    qe_memmove(text, filling.data(), size);
    EXPECT_EQ(std::string(text), filling);
    std::free(text);
}

TEST(QeStrnew, GivesEmptyZeroFilledTextWithRoomForSizeCharacters) {
    for (const std::size_t size : {0UL, 1UL, 5UL, 100UL}) {
        expect_strnew_room(size);
    }
}

TEST(QeAllocation, FailedMallocGivesNull) {
    qe_test::fail_nth_malloc(1);
    void *block = qe_memalloc(16);
    const bool memalloc_failed = qe_test::malloc_failed();
    qe_test::fail_nth_malloc(1);
    char *text = qe_strnew(16);
    const bool strnew_failed = qe_test::malloc_failed();
    qe_test::stop_failing_malloc();

    EXPECT_TRUE(memalloc_failed);
    EXPECT_EQ(block, nullptr);
    EXPECT_TRUE(strnew_failed);
    EXPECT_EQ(text, nullptr);
}

} // namespace
