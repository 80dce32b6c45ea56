/*
 * Compares the printer with the C library's snprintf over a grid of flags, widths, precisions and
 * values, so the expected text is computed rather than listed. The grid functions build a format,
 * drop combinations on which the two are known to differ, and pass the rest to one comparison,
 * which tries both the output to stdout and the output to memory. A tally handed down by reference
 * gathers the counts, and each test asserts at its end that no mismatch was counted. Every grid
 * call must also compare at least one word.
 */
#include <climits>
#include <cstdio>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "libqe.hpp"
#include "stdout_capture.hpp"

namespace {

// The parts of one format word, kept apart so that the exclusions can look at them singly. For a
// star precision the text holds only .*, so the sign of the int has to be passed on in
// negative_precision.
struct Word {
    std::string flags;
    std::string width;
    std::string precision;
    std::string conversion;
    bool negative_precision;
};

bool has(const std::string &text, char c) {
    return text.find(c) != std::string::npos;
}

// Why a combination is left out of the comparison; null when both printers
// must agree on it.
template <typename T>
const char *exclusion(const Word &word, T value) {
    // The length modifier stands in front, so ld and lx are judged as d and x.
    const char letter = word.conversion.back();
    const bool text = letter == 'c' || letter == 's';
    const bool hex = letter == 'x' || letter == 'X';
    if (text && has(word.flags, '0')) {
        return "'0' with c or s: undefined in C";
    }
    if (letter == 'c' && !word.precision.empty()) {
        return "precision with c: undefined in C; here it turns the character '0' into a NUL";
    }
    if (has(word.flags, '#') && !hex) {
        return "'#' with d, i, u, c or s: undefined in C";
    }
    // T{} is the zero of the value's own type. For text it would be a null pointer, but hex is
    // false there.
    if (has(word.flags, '#') && hex && value == T{}) {
        return "'#' on a zero value: C writes no prefix, here it is \"0x\"";
    }
    if (has(word.flags, ' ') && (letter == 'u' || hex)) {
        return "' ' on u, x or X: C ignores it, here it gives a blank";
    }
    // For 57 under %05.*d with a precision of -1, C gives 00057 and the printer gives three blanks
    // and 57.
    if (word.negative_precision && has(word.flags, '0')) {
        return "negative precision with '0': C zero-fills, here any precision turns it off";
    }
    if (word.negative_precision && letter == 's') {
        return "negative precision with s: C keeps the whole text, here nothing of it";
    }
    return nullptr;
}

struct Tally {
    int compared = 0;
    int excluded = 0;
    int mismatches = 0;
};

std::string describe(int value) {
    return std::to_string(value);
}
std::string describe(long value) {
    return std::to_string(value);
}
std::string describe(unsigned value) {
    return std::to_string(value);
}
std::string describe(unsigned long value) {
    return std::to_string(value);
}
std::string describe(const char *value) {
    return '"' + std::string(value) + '"';
}

template <typename... Args>
void compare(const std::string &format, Tally &tally, Args... args) {
    char expected[256];
    // C's answer comes first, as its length sets how many bytes are compared. The two checks after
    // it leave the function if the call failed or was cut short, since expected would then hold no
    // complete text.
    const int length = std::snprintf(expected, sizeof expected, format.c_str(), args...);
    ASSERT_GE(length, 0);
    ASSERT_LT(static_cast<std::size_t>(length), sizeof expected);
    const auto [result, out] =
        qe_test::capture_stdout([&] { return qe_printf(format.c_str(), args...); });
    char stored[256];
    const int stored_length = qe_snprintf(stored, sizeof stored, format.c_str(), args...);
    ++tally.compared;
    const std::string wanted(expected, static_cast<std::size_t>(length));
    // The lengths are compared first, so the stored bytes are read only when qe_snprintf reports
    // the same length, which is known to fit. Building the strings by length, not up to a NUL,
    // keeps the bytes after a %c of 0 in the comparison.
    const bool memory_agrees =
        stored_length == length && wanted == std::string(stored, static_cast<std::size_t>(length));
    if (out.bytes != wanted || result != length || !memory_agrees) {
        // A few reports show the pattern; thousands would bury it.
        if (++tally.mismatches <= 20) {
            // Counting goes on after the twentieth report, so the final check still gives the full
            // total. The fold joins the descriptions with nothing between them: the arguments 5, 1
            // and 7 show as 517.
            ADD_FAILURE() << "format \"" << format << "\" with " << (describe(args) + ...)
                          << ": wrote \"" << out.bytes << "\" (" << result << "), C wrote \""
                          << wanted << "\" (" << length << "), qe_snprintf stored \"" << stored
                          << "\" (" << stored_length << ")";
        }
    }
}

// Bit n of a mask picks character n: mask 18, which is 16 + 2, gives 0#. The five characters match
// the loop bound in flags_of and the 32 masks of both grids, so a new flag needs all of them
// changed.
constexpr const char *flag_chars = "-0+ #";

std::string flags_of(unsigned mask) {
    std::string flags;
    for (unsigned bit = 0; bit < 5; ++bit) {
        if ((mask & (1u << bit)) != 0) {
            flags += flag_chars[bit];
        }
    }
    return flags;
}

// 23 is one more than a sign and the 21 digits of the longest precision, so such a number is still
// padded.
const char *const widths[] = {"", "1", "2", "5", "23"};
// A lone . means precision 0. 21 exceeds the 20 digits of the largest 64-bit value, so even that
// one gains a zero.
const char *const precisions[] = {"", ".", ".0", ".1", ".2", ".5", ".21"};

// Returns how many calls were compared, so that an over-wide exclusion shows.
template <typename T>
int compare_grid(const std::string &conversion, std::initializer_list<T> values, Tally &tally) {
    const int before = tally.compared;
    // Each value meets 32 * 5 * 7 = 1120 formats before exclusions.
    for (unsigned mask = 0; mask < 32; ++mask) {
        const std::string flags = flags_of(mask);
        for (const char *width : widths) {
            for (const char *precision : precisions) {
                const Word word{flags, width, precision, conversion, false};
                // The angle brackets put plain text on both sides of the field, so blanks at its
                // edges show in a report and printing must go on correctly after the word.
                const std::string format = "<%" + flags + width + precision + conversion + ">";
                for (const T value : values) {
                    // This is decided per value, as '#' with hex is left out for zero only.
                    if (exclusion(word, value) != nullptr) {
                        ++tally.excluded;
                        continue;
                    }
                    compare(format, tally, value);
                }
            }
        }
    }
    return tally.compared - before;
}

const int star_widths[] = {-23, -5, -1, 0, 1, 5};
// INT_MIN is the one negative int whose positive twin does not fit, so code that simply negates
// the precision would overflow on it.
const int star_precisions[] = {INT_MIN, -3, 0, 1, 5};

// Both stars of "%*.*" take their ints before the value, a negative width
// standing for the '-' flag.
template <typename T>
int compare_star_grid(const std::string &conversion, std::initializer_list<T> values,
                      Tally &tally) {
    const int before = tally.compared;
    for (unsigned mask = 0; mask < 32; ++mask) {
        const std::string flags = flags_of(mask);
        const std::string format = "<%" + flags + "*.*" + conversion + ">";
        for (const int width : star_widths) {
            for (const int precision : star_precisions) {
                const Word word{flags, "*", ".*", conversion, precision < 0};
                for (const T value : values) {
                    if (exclusion(word, value) != nullptr) {
                        ++tally.excluded;
                        continue;
                    }
                    compare(format, tally, width, precision, value);
                }
            }
        }
    }
    return tally.compared - before;
}

TEST(PrinterAgainstC, FlagsWidthsAndPrecisionsOverEveryConversion) {
    Tally tally;
    for (const char *letter : {"d", "i"}) {
        EXPECT_GT(compare_grid<int>(letter, {0, 1, -1, 7, -57, 100, INT_MAX, INT_MIN}, tally), 0);
    }
    EXPECT_GT(compare_grid<long>("ld", {0L, -57L, LONG_MAX, LONG_MIN}, tally), 0);
    EXPECT_GT(compare_grid<unsigned>("u", {0u, 1u, 255u, UINT_MAX}, tally), 0);
    EXPECT_GT(compare_grid<unsigned long>("lu", {0UL, ULONG_MAX}, tally), 0);
    for (const char *letter : {"x", "X"}) {
        EXPECT_GT(compare_grid<unsigned>(letter, {0u, 1u, 16u, 255u, 0xabcdefu, UINT_MAX}, tally),
                  0);
    }
    for (const char *letter : {"lx", "lX"}) {
        EXPECT_GT(compare_grid<unsigned long>(letter, {0UL, 0x1234abcdUL, ULONG_MAX}, tally), 0);
    }
    // %c converts its int to unsigned char, so 321 prints as 321 - 256 = 65, the letter A, and 0
    // as a NUL byte.
    EXPECT_GT(compare_grid<int>("c", {'a', '0', '-', ' ', 0, 321}, tally), 0);
    EXPECT_GT(compare_grid<const char *>("s", {"", "a", "0", "-5", "abc", "hello, world"}, tally),
              0);
    EXPECT_EQ(tally.mismatches, 0) << "of " << tally.compared << " compared";
}

TEST(PrinterAgainstC, StarWidthsAndPrecisions) {
    Tally tally;
    EXPECT_GT(compare_star_grid<int>("d", {0, 7, -57, INT_MIN}, tally), 0);
    EXPECT_GT(compare_star_grid<unsigned>("u", {0u, 255u}, tally), 0);
    EXPECT_GT(compare_star_grid<unsigned>("x", {0u, 255u}, tally), 0);
    EXPECT_GT(compare_star_grid<const char *>("s", {"", "abc"}, tally), 0);
    EXPECT_EQ(tally.mismatches, 0) << "of " << tally.compared << " compared";
}

} // namespace
