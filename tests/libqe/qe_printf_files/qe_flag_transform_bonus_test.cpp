/*
 * Checks what the '+', '#' and ' ' flags add to a printed word, alone and together with width,
 * precision, '0' and '-'. Each table row holds a call, the exact bytes it must write and the value
 * it must return, and a short loop hands the rows of one table to a shared checker. The last table
 * goes to a second checker that makes allocations fail, over rows that use the three flags.
 */
#include <climits>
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

const std::vector<PrintRow> plus_rows = {
    {QE_CALL("%+d", 5), "+5"s, 2},
    {QE_CALL("%+d", -5), "-5"s, 2},
    {QE_CALL("%+d", 0), "+0"s, 2},
    {QE_CALL("%+i", INT_MAX), "+2147483647"s, 11},
    {QE_CALL("%+ld", LONG_MIN), "-9223372036854775808"s, 20},
    {QE_CALL("%+.0d", 0), "+"s, 1},
    {QE_CALL("%+5d", 57), "  +57"s, 5},
    {QE_CALL("%+05d", 57), "+0057"s, 5},
    {QE_CALL("%+-5d", 57), "+57  "s, 5},
    {QE_CALL("%+.3d", 7), "+007"s, 4},
    {QE_CALL("%+u", 57u), "57"s, 2},
    {QE_CALL("%+x", 57u), "39"s, 2},
    {QE_CALL("%+s|%+c|%+p", "ab", 'a', address(0xff)), "ab|a|0xff"s, 9},
};

// The sign is added even when precision has left no digits, and it counts toward the width: 0
// under %+.0d loses its digit but keeps the sign, so one byte is left, while 57 under %+05d
// becomes +0057, the sign taking one of the five places.
TEST(PlusStage, SignsNonNegativeDecimalsOnly) {
    for (const PrintRow &row : plus_rows) {
        qe_rows::expect_row(row);
    }
}

const std::vector<PrintRow> sharp_rows = {
    {QE_CALL("%#x", 255u), "0xff"s, 4},
    {QE_CALL("%#X", 255u), "0XFF"s, 4},
    {QE_CALL("%#lx", ULONG_MAX), "0xffffffffffffffff"s, 18},
    {QE_CALL("%#x", 0u), "0x0"s, 3},
    {QE_CALL("%#.0x", 0u), "0x"s, 2},
    {QE_CALL("%#06x", 255u), "0x00ff"s, 6},
    {QE_CALL("%#06X", 255u), "0X00FF"s, 6},
    {QE_CALL("%#06x", 0u), "0x0000"s, 6},
    {QE_CALL("%#05x", 255u), "0x0ff"s, 5},
    {QE_CALL("%#04x", 255u), "0xff"s, 4},
    {QE_CALL("%#03x", 0u), "0x0"s, 3},
    {QE_CALL("%#5x", 255u), " 0xff"s, 5},
    {QE_CALL("%#-8x", 255u), "0xff    "s, 8},
    {QE_CALL("%#-08x", 255u), "0xff    "s, 8},
    {QE_CALL("%#.4x", 255u), "0x00ff"s, 6},
    {QE_CALL("%#07.4x", 255u), " 0x00ff"s, 7},
    {QE_CALL("%#d", 57), "57"s, 2},
    {QE_CALL("%#u", 57u), "57"s, 2},
    {QE_CALL("%#05d", 0), "00000"s, 5},
    {QE_CALL("%#p", address(0xff)), "0xff"s, 4},
    {QE_CALL("%#06p", address(0xff)), "000xff"s, 6},
};

TEST(SharpStage, PrefixesHexAndKeepsItInFrontOfZeroFill) {
    for (const PrintRow &row : sharp_rows) {
        qe_rows::expect_row(row);
    }
}

const std::vector<PrintRow> space_rows = {
    {QE_CALL("% d", 57), " 57"s, 3},
    {QE_CALL("% d", -57), "-57"s, 3},
    {QE_CALL("% d", 0), " 0"s, 2},
    {QE_CALL("% 05d", 57), " 0057"s, 5},
    {QE_CALL("% 05d", -57), "-0057"s, 5},
    {QE_CALL("% 05d", 0), " 0000"s, 5},
    {QE_CALL("% 5d", 57), "   57"s, 5},
    {QE_CALL("% -5d", 57), " 57  "s, 5},
    {QE_CALL("% -3d", 57), " 57"s, 3},
    {QE_CALL("% -2d", 57), " 57"s, 3},
    {QE_CALL("% .3d", 7), " 007"s, 4},
    {QE_CALL("% 5.3d", 7), "  007"s, 5},
    {QE_CALL("% .0d", 0), " "s, 1},
    {QE_CALL("% 5.0d", 0), "     "s, 5},
    {QE_CALL("% -5.0d", 0), "     "s, 5},
    {QE_CALL("% -.0d", 0), " "s, 1},
    {QE_CALL("% -1.0d", 0), " "s, 1},
    {QE_CALL("% u", 255u), " 255"s, 4},
    {QE_CALL("% x", 255u), " ff"s, 3},
    {QE_CALL("% X", 255u), " FF"s, 3},
    {QE_CALL("% 010x", 255u), " 0000000ff"s, 10},
    {QE_CALL("% -010x", 255u), " ff       "s, 10},
    {QE_CALL("% s", "ab"), "ab"s, 2},
    {QE_CALL("% c", 'a'), "a"s, 1},
    {QE_CALL("% p", address(0xff)), "0xff"s, 4},
    {QE_CALL("% 5%"), "    %"s, 5},
    {QE_CALL("% +d", 5), "+5"s, 2},
    {QE_CALL("%+ d", 5), "+5"s, 2},
    {QE_CALL("%+ 05d", 57), "+0057"s, 5},
    {QE_CALL("% #x", 255u), " 0xff"s, 5},
    {QE_CALL("% #-8x", 255u), " 0xff   "s, 8},
    {QE_CALL("% #.3x", 255u), " 0x0ff"s, 6},
    {QE_CALL("[% d|% -4d]", 1, 2), "[ 1| 2  ]"s, 9},
};

// A '+' wins over the blank in either order, and text, characters, pointers and percent signs get
// none. When precision 0 has emptied a zero, % .0d still gives one blank, but % 5.0d stays at five
// bytes because its padding already supplies the blank.
TEST(SpaceStage, BlankWhereNoSignStands) {
    for (const PrintRow &row : space_rows) {
        qe_rows::expect_row(row);
    }
}

// The space replaces a fill zero only when the width stage zero-filled the
// field; every other field gains a byte in front.
const std::vector<PrintRow> zero_fill_boundary_rows = {
    {QE_CALL("% 02d", 0), " 0"s, 2},
    {QE_CALL("% 01d", 0), " 0"s, 2},
    {QE_CALL("% 0d", 0), " 0"s, 2},
    {QE_CALL("% 03d", 100), " 100"s, 4},
    {QE_CALL("% 05d", 12345), " 12345"s, 6},
    {QE_CALL("% 03d", 10), " 10"s, 3},
    {QE_CALL("% -5d", 0), " 0   "s, 5},
    {QE_CALL("% -05d", 7), " 7   "s, 5},
    {QE_CALL("% 05.0d", 0), "     "s, 5},
    {QE_CALL("% 05.3d", 0), "  000"s, 5},
    {QE_CALL("% 05u", 0u), " 0000"s, 5},
    {QE_CALL("% 03x", 16u), " 10"s, 3},
    {QE_CALL("% '05i", 57), " 0057"s, 5},
    {QE_CALL("% #04x", 255u), " 0xff"s, 5},
    {QE_CALL("% #05x", 255u), " 0xff"s, 5},
    {QE_CALL("% #06x", 255u), " 0x0ff"s, 6},
    {QE_CALL("% #06X", 255u), " 0X0FF"s, 6},
    {QE_CALL("%0 #6x", 255u), " 0x0ff"s, 6},
    {QE_CALL("% #06x", 0u), " 0x000"s, 6},
    {QE_CALL("% #03x", 0u), " 0x0"s, 4},
    {QE_CALL("% #010lX", ULONG_MAX), " 0XFFFFFFFFFFFFFFFF"s, 19},
};

// With 10 under % 03d the filled field 010 gives up its zero and stays three bytes wide; 100 has
// no fill zero to give up, so the result grows to four. With '#' the zero is taken from behind the
// prefix: 0x00ff under % #06x becomes a blank and 0x0ff, still six bytes.
TEST(SpaceStage, ZeroFilledFieldKeepsItsWidth) {
    for (const PrintRow &row : zero_fill_boundary_rows) {
        qe_rows::expect_row(row);
    }
}

const std::vector<PrintRow> allocating_rows = {
    {QE_CALL("%+d", 5), "+5"s, 2},           {QE_CALL("%+06.2d", 5), "   +05"s, 6},
    {QE_CALL("%#x", 255u), "0xff"s, 4},      {QE_CALL("%#08X", 255u), "0X0000FF"s, 8},
    {QE_CALL("% d", 57), " 57"s, 3},         {QE_CALL("% -5d", 57), " 57  "s, 5},
    {QE_CALL("% #.3x", 255u), " 0x0ff"s, 6}, {QE_CALL("% #06x", 255u), " 0x0ff"s, 6},
};

// Rows that join a flag with a width or a precision need more than one change to the text, so a
// failure can also strike when an earlier change has already been made.
TEST(SignAndPrefixStages, AllocationFailureFailsTheWordWithoutLeaks) {
    for (const PrintRow &row : allocating_rows) {
        qe_rows::expect_row_survives_allocation_failure(row);
    }
}

QE_ODD_FORMATS_END

} // namespace
