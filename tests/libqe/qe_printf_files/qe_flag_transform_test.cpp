/*
 * Checks how precision, width, '0' and '-' shape a printed word, first through whole print calls
 * and then through the transform function itself. The tables compare the bytes written and the
 * value returned, including -1 for sizes that do not fit an int. The later tests build a
 * conversion record from a flag string, pass it to the transform with a text, and look at the
 * record's flags, the returned text and its size. The test of huge sizes makes one numbered malloc
 * fail, so it has to count, arm, print and disarm in that order.
 */
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_failure.hpp"
#include "libqe.hpp"
#include "printf_rows.hpp"
#include "stdout_capture.hpp"

using namespace std::string_literals;
using qe_rows::address;
using qe_rows::PrintRow;

namespace {

QE_ODD_FORMATS_BEGIN

const std::vector<PrintRow> precision_rows = {
    {QE_CALL("%.3d", 7), "007"s, 3},
    {QE_CALL("%.3d", -7), "-007"s, 4},
    {QE_CALL("%.1d", -7), "-7"s, 2},
    {QE_CALL("%.5x", 255), "000ff"s, 5},
    {QE_CALL("%.3X", 255), "0FF"s, 3},
    {QE_CALL("%.3u", 7u), "007"s, 3},
    {QE_CALL("%.2d", 12345), "12345"s, 5},
    {QE_CALL("%.20ld", LONG_MIN), "-09223372036854775808"s, 21},
    {QE_CALL("%.d", 5), "5"s, 1},
    {QE_CALL("%.0d", 0), ""s, 0},
    {QE_CALL("%.d", 0), ""s, 0},
    {QE_CALL("%.0i", 0), ""s, 0},
    {QE_CALL("%.0u", 0u), ""s, 0},
    {QE_CALL("%.0x", 0u), ""s, 0},
    {QE_CALL("%.1d", 0), "0"s, 1},
    {QE_CALL("%.0p", static_cast<void *>(nullptr)), "0x"s, 2},
    {QE_CALL("%.0s", "0"), ""s, 0},
    {QE_CALL("%.0c", '0'), "\0"s, 1},
    {QE_CALL("%.0c", 'A'), "A"s, 1},
    {QE_CALL("%.3s", "abcdef"), "abc"s, 3},
    {QE_CALL("%.3s", "ab"), "ab"s, 2},
    {QE_CALL("%.3s", static_cast<char *>(nullptr)), "(nu"s, 3},
    {QE_CALL("%.8p", address(0x1234)), "0x1234"s, 6},
    {QE_CALL("%.2%"), "%"s, 1},
    {QE_CALL("%.*d", -3, 7), "7"s, 1},
    {QE_CALL("%.*d", INT_MIN, 7), "7"s, 1},
    {QE_CALL("%.*s", -2, "abc"), ""s, 0},
    {QE_CALL("%.*d", 3, 7), "007"s, 3},
};

// For numbers the precision counts digits, not the sign: -7 under %.3d takes four bytes. For text
// it is an upper limit, also for the (null) printed for a null pointer. A negative star precision
// leaves a number's digits alone but, unlike in C, cuts a text to nothing. Precision 0 turns the
// character '0' into a NUL byte; the expected strings carry the s suffix because a plain literal
// would end at that byte.
TEST(PrecisionStage, CutsTextsExtendsNumbersAndEmptiesZero) {
    for (const PrintRow &row : precision_rows) {
        qe_rows::expect_row(row);
    }
}

const std::vector<PrintRow> width_rows = {
    {QE_CALL("%5d", -57), "  -57"s, 5},
    {QE_CALL("%-5d", -57), "-57  "s, 5},
    {QE_CALL("%05d", -57), "-0057"s, 5},
    {QE_CALL("%0-5d", 57), "57   "s, 5},
    {QE_CALL("%-08d", -57), "-57     "s, 8},
    {QE_CALL("%010d", -57), "-000000057"s, 10},
    {QE_CALL("%012d", INT_MIN), "-02147483648"s, 12},
    {QE_CALL("%10d", 57), "        57"s, 10},
    {QE_CALL("%3d", 12345), "12345"s, 5},
    {QE_CALL("%5.3d", -7), " -007"s, 5},
    {QE_CALL("%08.3d", -57), "    -057"s, 8},
    {QE_CALL("%-8.3d", -57), "-057    "s, 8},
    {QE_CALL("%5.0d", 0), "     "s, 5},
    {QE_CALL("%05u", 42u), "00042"s, 5},
    {QE_CALL("%05x", 255u), "000ff"s, 5},
    {QE_CALL("%5s", "ab"), "   ab"s, 5},
    {QE_CALL("%-5s", "ab"), "ab   "s, 5},
    {QE_CALL("%05s", "ab"), "000ab"s, 5},
    {QE_CALL("%05.1s", "ab"), "    a"s, 5},
    {QE_CALL("%05c", 'z'), "0000z"s, 5},
    {QE_CALL("%c", 0), "\0"s, 1},
    {QE_CALL("%5c", 0), "    \0"s, 5},
    {QE_CALL("%-5c", 0), "\0    "s, 5},
    {QE_CALL("%05c", 0), "0000\0"s, 5},
    {QE_CALL("%1c", 0), "\0"s, 1},
    {QE_CALL("%5.0c", '0'), "    \0"s, 5},
    {QE_CALL("%05%"), "0000%"s, 5},
    {QE_CALL("%10p", address(0x1234)), "    0x1234"s, 10},
    {QE_CALL("%5p", static_cast<void *>(nullptr)), "  0x0"s, 5},
    {QE_CALL("%010p", address(0x1234)), "00000x1234"s, 10},
    {QE_CALL("%*d", -5, 57), "57   "s, 5},
    {QE_CALL("%0*d", 5, -57), "-0057"s, 5},
    {QE_CALL("%05.*d", -1, 57), "   57"s, 5},
    // The '-' of a negative precision is no '-' flag.
    {QE_CALL("%*.*d", 5, -2, 7), "    7"s, 5},
    {QE_CALL("%'08d", -57), "-0000057"s, 8},
    {QE_CALL("%+05d", 57), "+0057"s, 5},
};

// '-' beats '0' in either order, and a precision stops zero fill even when it is negative, so -57
// under %08.3d gets blanks before -057. Text, characters and percent signs are zero-filled too. A
// NUL character counts as one byte of the field: %5c of 0 is four blanks and the NUL.
TEST(WidthStage, FillsAlignsAndMovesTheSign) {
    for (const PrintRow &row : width_rows) {
        qe_rows::expect_row(row);
    }
}

const std::vector<PrintRow> star_and_percent_rows = {
    {QE_CALL("%5%"), "    %"s, 5},
    {QE_CALL("%-5%"), "%    "s, 5},
    {QE_CALL("%*%", 4), "   %"s, 4},
    {QE_CALL("%*d", 5, 37), "   37"s, 5},
    {QE_CALL("%*d", -5, 37), "37   "s, 5},
    {QE_CALL("%*d", 0, 37), "37"s, 2},
    {QE_CALL("%.*d", 3, 7), "007"s, 3},
    {QE_CALL("%*.*d", 6, 3, 7), "   007"s, 6},
    {QE_CALL("%*5d", 7, 37), std::string(73, ' ') + "37", 75},
    {QE_CALL("%*.*5d", 3, 7, 37), std::string(73, '0') + "37", 75},
    {QE_CALL("[%*d|%-*s]", 4, 7, 3, "a"), "[   7|a  ]"s, 10},
};

// Digits after a star carry on the number it gave: 7 from the star and then 5 make 7 * 10 + 5 =
// 75, so 37 is preceded by 73 blanks. In the precision the same sum gives 73 zeros, and the width
// of 3 has no effect.
TEST(WidthStage, TakesWidthAndPrecisionFromStars) {
    for (const PrintRow &row : star_and_percent_rows) {
        qe_rows::expect_row(row);
    }
}

// The words before the failing one are written; nothing of it or after it.
const std::vector<PrintRow> out_of_range_rows = {
    {QE_CALL("ab%4294967295dcd", 5), "ab"s, -1},
    {QE_CALL("ab%2147483648d", 5), "ab"s, -1},
    {QE_CALL("ab%99999999999999999999d", 5), "ab"s, -1},
    {QE_CALL("ab%*d|%d", INT_MIN, 5, 6), "ab"s, -1},
    {QE_CALL("ab%-*s", INT_MIN, "x"), "ab"s, -1},
    {QE_CALL("ab%.2147483648d", 5), "ab"s, -1},
    {QE_CALL("ab%.4294967296s", "xyz"), "ab"s, -1},
    {QE_CALL("ab%.4294967296c", 'x'), "ab"s, -1},
    {QE_CALL("ab%5.99999999999999999999%"), "ab"s, -1},
    {QE_CALL("ab%.2147483647d", -7), "ab"s, -1},
    {QE_CALL("%d%2147483648d%d", 1, 2, 3), "1"s, -1},
};

// Some sizes would look harmless if cut to 32 bits: 4294967295 would become -1 and 4294967296
// would become 0. INT_MIN from a star fails because its positive twin is INT_MAX + 1. The
// precision 2147483647 fits an int, but the sign of -7 adds a byte too many. The result is -1 even
// though earlier bytes are already out.
TEST(WidthStage, WidthOrPrecisionBeyondIntFailsTheWord) {
    for (const PrintRow &row : out_of_range_rows) {
        qe_rows::expect_row(row);
    }
}

// Only d and i carry a sign; a text keeps its '-' or '+' where it stands.
const std::vector<PrintRow> sign_move_rows = {
    {QE_CALL("%05s", "a-b"), "00a-b"s, 5},
    {QE_CALL("%05s", "+ab"), "00+ab"s, 5},
    {QE_CALL("%04c", '-'), "000-"s, 4},
    {QE_CALL("%05i", -5), "-0005"s, 5},
};

TEST(WidthStage, SignMovesInFrontOfZerosForNumbersOnly) {
    for (const PrintRow &row : sign_move_rows) {
        qe_rows::expect_row(row);
    }
}

// The small twins are too wide for the word's own block, so that their print
// gets a block of its own, as the huge ones do.
static_assert(qe_word_room < 200);
int print_small_width() {
    return qe_printf("%200d", 5);
}
// INT_MAX is the largest length an int result can give, and nothing stands before this word, so
// its size is in range and the failure has to come from the allocation.
int print_huge_width() {
    return qe_printf("%2147483647d", 5);
}
int print_small_precision() {
    return qe_printf("%.200d", 7);
}
int print_huge_precision() {
    return qe_printf("%.2147483646d", 7);
}

// The print's block, made at the length of the field or of the zeros, is the
// last allocation of such a word; counting them on a small twin makes the
// large word fail exactly there, before it allocates.
TEST(WidthStage, FittingSizeThatCannotBeAllocatedFails) {
    const struct {
        int (*small)();
        int (*huge)();
    } pairs[] = {{print_small_width, print_huge_width},
                 {print_small_precision, print_huge_precision}};
    for (const auto &pair : pairs) {
        qe_test::reset_malloc_calls();
        qe_test::capture_stdout(pair.small);
        // Read straight after the small print, while the count still ends at that run's last
        // allocation; it then serves as the number of the call to refuse in the huge run.
        const int last = qe_test::malloc_calls();
        qe_test::fail_nth_malloc(last);
        const auto [result, out] = qe_test::capture_stdout(pair.huge);
        // The outcome is read and malloc disarmed before the first assertion: ASSERT_TRUE returns
        // from the test on failure, and the arming would otherwise outlast it.
        const bool failed = qe_test::malloc_failed();
        qe_test::stop_failing_malloc();
        // Without this check a -1 for some other reason, such as a size refused early, would pass
        // as an allocation failure.
        ASSERT_TRUE(failed);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out.bytes, "");
    }
}

// The record of a word whose flag part is s, as the driver makes it.
t_qe_conversion conversion(const char *s, char letter) {
    t_qe_conversion conv{};
    conv.letter = letter;
    conv.room = INT_MAX;
    // ASSERT macros return without a value, so they cannot be used in a function that has a
    // result. After a failed EXPECT_TRUE the caller still gets the record and goes on with it.
    EXPECT_TRUE(qe_read_flags(s, &conv));
    return conv;
}

// A precision switches zero fill off for the later stages, whatever its value.
TEST(FlagTransform, PrecisionSwitchesZeroFillOffForLaterStages) {
    // The last row has no precision and is the control case, in which QE_ZERO stays set: -5 in a
    // field of ten becomes the sign and nine digits.
    const struct {
        const char *s;
        const char *print;
        std::string bytes;
        bool zero_fill_after;
    } cases[] = {
        {"%-08.3", "-57", "-057    "s, false}, {"%0'10.2", "5", "        05"s, false},
        {"%05.-2", "7", "    7"s, false},      {"%0.0", "0", ""s, false},
        {"%010", "-5", "-000000005"s, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        t_qe_conversion conv = conversion(c.s, 'd');
        // -1 is no valid size, so a match below shows that the call stored one.
        int size = -1;
        // The text is a heap copy because the call takes it over: only the returned pointer is
        // freed below, whether or not a stage replaced the text.
        char *print = qe_flag_transform(&conv, qe_strdup(c.print), &size);
        ASSERT_NE(print, nullptr);
        EXPECT_EQ((conv.flags & QE_ZERO) != 0, c.zero_fill_after);
        // This has to stop the test on a mismatch, as the next check reads size bytes and a wrong
        // size could run past the block.
        ASSERT_EQ(size, static_cast<int>(c.bytes.size()));
        EXPECT_EQ(std::string(print, static_cast<std::size_t>(size)), c.bytes);
        std::free(print);
    }
}

// The flag string sets every flag as well as a width and a precision, so each stage has something
// it would do to a real text. The marker 7 and the copy of the record show that neither the size
// nor the flags change on the way.
TEST(FlagTransform, NullPrintPassesThroughEveryStage) {
    t_qe_conversion conv = conversion("% +#-08.3", 'x');
    const t_qe_conversion before = conv;
    int size = 7;
    EXPECT_EQ(qe_precision(&conv, nullptr), nullptr);
    EXPECT_EQ(qe_plus(&conv, nullptr), nullptr);
    EXPECT_EQ(qe_sharp(&conv, nullptr), nullptr);
    EXPECT_EQ(qe_width(&conv, nullptr, &size), nullptr);
    EXPECT_EQ(qe_sharp_again(&conv, nullptr), nullptr);
    EXPECT_EQ(qe_space(&conv, nullptr, &size), nullptr);
    EXPECT_EQ(qe_flag_transform(&conv, nullptr, &size), nullptr);
    EXPECT_EQ(conv.flags, before.flags);
    EXPECT_EQ(size, 7);
}

// Every allocation of the word fails in turn; under the sanitizers a leak or a
// double release on any of these paths fails the run.
const std::vector<PrintRow> allocating_rows = {
    {QE_CALL("%.5d", -7), "-00007"s, 6},
    {QE_CALL("%.5x", 255u), "000ff"s, 5},
    {QE_CALL("%08d", -57), "-0000057"s, 8},
    {QE_CALL("%-6c", 0), "\0     "s, 6},
    {QE_CALL("%6.2s", "abc"), "    ab"s, 6},
    {QE_CALL("%p", address(0x1234)), "0x1234"s, 6},
    {QE_CALL("%012p", address(0x1234)), "0000000x1234"s, 12},
    {QE_CALL("%*.*d", 9, 4, 7), "     0007"s, 9},
};

// The rows both cut and grow texts: %6.2s shortens abc to two bytes and then widens it to six, and
// %-6c has to carry a NUL in front of its padding.
TEST(FlagTransform, AllocationFailureInAStageFailsTheWordWithoutLeaks) {
    for (const PrintRow &row : allocating_rows) {
        qe_rows::expect_row_survives_allocation_failure(row);
    }
}

QE_ODD_FORMATS_END

} // namespace
