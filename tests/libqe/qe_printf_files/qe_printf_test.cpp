/*
 * Checks formatted printing from the outside in: whole calls against their exact bytes and
 * results, then the steps beneath, which cut a format into words, fetch a conversion's arguments,
 * read its flag part and put a number in place of a star. The step tests own the heap strings they
 * pass in or get back, and free them. The closing tests fail one allocation after another and use
 * shorter formats, measured beforehand, to tell which bytes may have gone out before the failure.
 */
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_failure.hpp"
#include "libqe.hpp"
#include "printf_rows.hpp"
#include "stdout_capture.hpp"

using namespace std::string_literals;

namespace {

using qe_rows::address;
using qe_rows::PrintRow;

// Each row gives a call, its bytes and its result. A star's number goes into the flag part as
// text, so in "%*5d" the 7 joins the 5 to a width of 75: 73 spaces and "37". An h does not narrow
// its argument, so 70000 stays whole, while %c keeps the low byte: 321 - 256 is 65, 'A'. An
// unknown letter right after '%' leaves a bare '%' that prints itself, but with a flag, width or
// length between them the word fails. Words before the failing one stay written, as the "x" of
// "x%fy".
QE_ODD_FORMATS_BEGIN

const std::vector<PrintRow> print_cases = {
    {QE_CALL(""), ""s, 0},
    {QE_CALL("usage: ./client [server pid] [message]\n"),
     "usage: ./client [server pid] [message]\n"s, 39},
    {QE_CALL("%%"), "%"s, 1},
    {QE_CALL("100%%"), "100%"s, 4},
    {QE_CALL("%%d"), "%d"s, 2},
    {QE_CALL("%%d|%d", 5), "%d|5"s, 4},
    {QE_CALL("%"), "%"s, 1},
    {QE_CALL("abc%"), "abc%"s, 4},
    {QE_CALL("%%%"), "%%"s, 2},
    {QE_CALL("%k"), "%k"s, 2},
    {QE_CALL("%o%d", 5), "%o5"s, 3},
    {QE_CALL("%d", 37), "37"s, 2},
    {QE_CALL("%i", -37), "-37"s, 3},
    {QE_CALL("%d", INT_MIN), "-2147483648"s, 11},
    {QE_CALL("%ld", LONG_MIN), "-9223372036854775808"s, 20},
    {QE_CALL("%lli", LONG_MAX), "9223372036854775807"s, 19},
    {QE_CALL("%hd", 70000), "70000"s, 5},
    {QE_CALL("%hu", 70000), "70000"s, 5},
    {QE_CALL("%u", -1), "4294967295"s, 10},
    {QE_CALL("%lu", ULONG_MAX), "18446744073709551615"s, 20},
    {QE_CALL("%x", -1), "ffffffff"s, 8},
    {QE_CALL("%X", 255), "FF"s, 2},
    {QE_CALL("%x", 0), "0"s, 1},
    {QE_CALL("%lx", ULONG_MAX), "ffffffffffffffff"s, 16},
    {QE_CALL("%lX", 0xABCDEF012345UL), "ABCDEF012345"s, 12},
    {QE_CALL("%p", static_cast<void *>(nullptr)), "0x0"s, 3},
    {QE_CALL("%p", address(496)), "0x1f0"s, 5},
    {QE_CALL("%s", static_cast<char *>(nullptr)), "(null)"s, 6},
    {QE_CALL("%s", ""), ""s, 0},
    {QE_CALL("%s%d", "50%d", 7), "50%d7"s, 5},
    {QE_CALL("%s\n", "hi"), "hi\n"s, 3},
    {QE_CALL("%c", 65), "A"s, 1},
    {QE_CALL("%c", 321), "A"s, 1},
    {QE_CALL("%lc", 65L), "A"s, 1},
    {QE_CALL("%c", 0), "\0"s, 1},
    {QE_CALL("a%cb", 0), "a\0b"s, 3},
    {QE_CALL("%'d", 1234567), "1234567"s, 7},
    {QE_CALL("%-d|%0x", 5, 255), "5|ff"s, 4},
    {QE_CALL("abc%d%%def%s", 1, "Z"), "abc1%defZ"s, 9},
    {QE_CALL("%*%", 4), "   %"s, 4},
    {QE_CALL("%*d", 5, 37), "   37"s, 5},
    {QE_CALL("%*d", -5, 37), "37   "s, 5},
    {QE_CALL("%*d", 0, 37), "37"s, 2},
    {QE_CALL("%.*d", 3, 7), "007"s, 3},
    {QE_CALL("%*.*d", 6, 3, 7), "   007"s, 6},
    {QE_CALL("%*5d", 7, 37), std::string(73, ' ') + "37", 75},
    {QE_CALL("%*.*5d", 3, 7, 37), std::string(73, '0') + "37", 75},
    {QE_CALL("%f", 1.5), ""s, -1},
    {QE_CALL("%e", 1.5), ""s, -1},
    {QE_CALL("%g", 1.5), ""s, -1},
    {QE_CALL("%n", static_cast<int *>(nullptr)), ""s, -1},
    {QE_CALL("x%fy", 1.5), "x"s, -1},
    {QE_CALL("%*f", 3), ""s, -1},
    {QE_CALL("%5k", 1), ""s, -1},
    {QE_CALL("%-k", 1), ""s, -1},
    {QE_CALL("%5", 1), ""s, -1},
    {QE_CALL("%5-d", 1), ""s, -1},
    {QE_CALL("%5.3.2d", 1), ""s, -1},
    {QE_CALL("%l", 1), ""s, -1},
    {QE_CALL("%hk", 1), ""s, -1},
    {QE_CALL("ab%dcd%lef", 1, 2), "ab1cd"s, -1},
};

QE_ODD_FORMATS_END

TEST(QePrintf, WritesEachCaseByteForByte) {
    for (const PrintRow &c : print_cases) {
        qe_rows::expect_row(c);
    }
}

// Words split off the format, in order, until qe_next_word gives null.
std::vector<std::string> split(const char *format) {
    std::vector<std::string> words;
    const char *cursor = format;
    // Each word is a heap block of its own that the caller must free.
    while (char *word = qe_next_word(&cursor)) {
        words.emplace_back(word);
        std::free(word);
    }
    // Null also means a failed copy, so the cursor has to stand on the terminator to show that the
    // whole format was consumed.
    EXPECT_EQ(*cursor, '\0');
    return words;
}

// A '%' word runs on through flags, width, precision and length, and ends with its conversion
// letter if a known one follows. A character that does not fit ends the word early and begins the
// next one as plain text: "%5*d" gives "%5" and "*d", because a star cannot follow width digits,
// though digits may follow a star.
TEST(QeNextWord, CutsFormatIntoWords) {
    using Words = std::vector<std::string>;
    const std::vector<std::pair<const char *, Words>> cases = {
        {"", {}},
        {"plain", {"plain"}},
        {"a%db", {"a", "%d", "b"}},
        {"%%d", {"%%", "d"}},
        {"%%%", {"%%", "%"}},
        {"ab%kc%", {"ab", "%", "kc", "%"}},
        {"%#0- +'12.34hhlld!", {"%#0- +'12.34hhlld", "!"}},
        {"%*5d", {"%*5d"}},
        {"%5*d", {"%5", "*d"}},
        {"%*.*5x", {"%*.*5x"}},
        {"%5.3.2d", {"%5.3", ".2d"}},
        {"%5-d", {"%5", "-d"}},
        {"%ll", {"%ll"}},
        {"%hk", {"%h", "k"}},
        {"%5%5", {"%5%", "5"}},
        {"%f%e%g%n", {"%f", "%e", "%g", "%n"}},
    };
    for (const auto &[format, words] : cases) {
        SCOPED_TRACE(format);
        EXPECT_EQ(split(format), words);
    }
}

TEST(QeNextWord, LeavesCursorWhenCopyFails) {
    const char *format = "abc";
    const char *cursor = format;
    qe_test::fail_nth_malloc(1);
    EXPECT_EQ(qe_next_word(&cursor), nullptr);
    // Turned off before anything else in the test allocates.
    qe_test::stop_failing_malloc();
    // An unmoved cursor, still on 'a' here, is what tells a failed copy from the end of the
    // format, since both return null.
    EXPECT_EQ(cursor, format);
}

// qe_convert on a heap copy of flags, then the int that follows its arguments,
// which shows how many of them it fetched.
struct Converted {
    std::string print;
    // Kept apart from print, which is empty both for a null result and for an empty one.
    bool failed;
    // The flag part as the call left it, with numbers where the stars were.
    std::string flags;
    t_qe_conversion conv;
    int next;
};

// Callers must pass an int after the conversion's own arguments, because one more is fetched at
// the end whatever happened before.
Converted convert(char letter, const char *flags, ...) {
    std::va_list ap;
    va_start(ap, flags);
    // The call may put another block behind s, so s has to be a heap string, and the free below
    // takes whatever s points to by then.
    char *s = qe_strdup(flags);
    t_qe_conversion conv{};
    conv.letter = letter;
    // The whole range of an int result is left, as if nothing had been printed yet.
    conv.room = INT_MAX;
    char *print = qe_convert(&ap, &conv, &s);
    // Braced initialisers run from left to right, and ap was passed by address, so va_arg reads
    // just past what the conversion fetched. The strings are copied here, before their blocks are
    // freed.
    Converted got{print == nullptr ? "" : print, print == nullptr, s, conv, va_arg(ap, int)};
    va_end(ap);
    std::free(print);
    std::free(s);
    return got;
}

TEST(QeConvert, FetchesStarsThenValue) {
    const Converted widths = convert('d', "%*.*", 6, 3, 7, 99);
    // Only the bare digits come back: width 6 and precision 3 are recorded in conv but not yet
    // applied, or this would be "   007".
    EXPECT_EQ(widths.print, "7");
    EXPECT_EQ(widths.flags, "%6.3");
    EXPECT_EQ(widths.conv.width, 6);
    EXPECT_TRUE(widths.conv.has_precision);
    EXPECT_EQ(widths.conv.precision, 3);
    EXPECT_EQ(widths.next, 99);

    // The star is fetched and expanded before the letter is refused, so the 3 is consumed and 99
    // comes next, but no double is read for the 'f'.
    const Converted refused = convert('f', "%*", 3, 99);
    EXPECT_TRUE(refused.failed);
    EXPECT_EQ(refused.flags, "%3");
    EXPECT_EQ(refused.next, 99);
}

TEST(QeConvert, FetchesNothingForPercentOrRefusedType) {
    for (const char letter : {'%', 'f', 'n', 'e', 'g', '\0'}) {
        SCOPED_TRACE(letter);
        const Converted got = convert(letter, "%", 42);
        // A '%' succeeds and the other letters fail, yet none of them takes an argument: 42 is
        // still the next int.
        EXPECT_EQ(got.failed, letter != '%');
        EXPECT_EQ(got.print, letter == '%' ? "%" : "");
        EXPECT_EQ(got.next, 42);
    }
}

// The flag part after its stars, read once: flags in any order, a width that
// a '0' cannot begin, a precision that a star may make negative.
TEST(QeReadFlags, ReadsFlagsWidthAndPrecision) {
    // In "%010.2" the first 0 is a flag and the width starts at the 1, giving 10. A lone '.' sets
    // has_precision with the value 0, which keeps it distinct from no precision at all. A '-'
    // after the '.' is the sign of the precision, not a flag.
    const struct {
        const char *s;
        unsigned flags;
        int width;
        bool has_precision;
        int precision;
    } cases[] = {
        {"%", 0, 0, false, 0},
        {"%#0- +'", QE_SHARP | QE_ZERO | QE_MINUS | QE_SPACE | QE_PLUS, 0, false, 0},
        {"%010.2", QE_ZERO, 10, true, 2},
        {"%-5", QE_MINUS, 5, false, 0},
        {"%.", 0, 0, true, 0},
        {"%.-3", 0, 0, true, -3},
        {"%2147483647.-2147483648", 0, INT_MAX, true, INT_MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        t_qe_conversion conv{};
        ASSERT_TRUE(qe_read_flags(c.s, &conv));
        EXPECT_EQ(conv.flags, c.flags);
        EXPECT_EQ(conv.width, c.width);
        EXPECT_EQ(conv.has_precision, c.has_precision);
        EXPECT_EQ(conv.precision, c.precision);
    }
    // Each number is one past its limit. In "%-2147483648" the '-' is a flag, so the width is
    // 2147483648 and does not fit, whereas a precision may go down to INT_MIN and fails only at
    // -2147483649.
    for (const char *beyond : {"%2147483648", "%-2147483648", "%.2147483648", "%.-2147483649"}) {
        SCOPED_TRACE(beyond);
        t_qe_conversion conv{};
        // Cleared so that EOVERFLOW can only come from this call.
        errno = 0;
        EXPECT_FALSE(qe_read_flags(beyond, &conv));
        EXPECT_EQ(errno, EOVERFLOW);
    }
}

TEST(QeExpandStar, ReplacesFirstStar) {
    // The number is inserted as plain decimal text, with no regard for what surrounds it: 7 before
    // a 5 makes 75, and -5 as a width makes "%-5", which reads back as the minus flag and width 5.
    // Later stars stay for later calls.
    const std::vector<std::tuple<const char *, int, const char *>> cases = {
        {"%*.*", 6, "%6.*"},       {"%*", -5, "%-5"}, {"%.*", -3, "%.-3"},
        {"%*5", 7, "%75"},         {"%-*", 0, "%-0"}, {"%*", INT_MIN, "%-2147483648"},
        {"%#'*.2", 12, "%#'12.2"},
    };
    for (const auto &[flags, nbr, expanded] : cases) {
        SCOPED_TRACE(flags);
        char *s = qe_strdup(flags);
        EXPECT_EQ(qe_expand_star(nbr, &s), 1);
        EXPECT_STREQ(s, expanded);
        std::free(s);
    }
}

TEST(QeExpandStar, KeepsFlagPartWhenMemoryRunsOut) {
    char *s = qe_strdup("%*.*");
    // The rounds share s, so a failed round must leave it untouched for the next to start from
    // "%*.*" again. The round without a failure comes last and makes the change.
    const int allocations = qe_test::for_each_malloc_failure([&](int) {
        char *before = s;
        const int done = qe_expand_star(-12, &s);
        if (qe_test::malloc_failed()) {
            EXPECT_EQ(done, 0);
            EXPECT_EQ(s, before);
            EXPECT_STREQ(s, "%*.*");
        } else {
            EXPECT_EQ(done, 1);
            EXPECT_STREQ(s, "%-12.*");
        }
    });
    EXPECT_EQ(allocations, 2);
    std::free(s);
}

// What a call writes, and how many allocations it takes.
struct CallCost {
    std::string bytes;
    int mallocs;
};

CallCost measure(const std::function<int()> &call) {
    int mallocs = 0;
    const auto [result, out] = qe_test::capture_stdout([&] {
        // Reset and read inside the captured call, so that the capture's own allocations stay out
        // of the count.
        qe_test::reset_malloc_calls();
        const int written = call();
        mallocs = qe_test::malloc_calls();
        return written;
    });
    EXPECT_EQ(result, static_cast<int>(out.bytes.size()));
    return {out.bytes, mallocs};
}

// Runs the last of prefixes, the whole format, with each allocation failing
// in turn: the output is then exactly the words before the one whose
// allocation failed, and the result -1. prefixes[i] prints the format's
// first i + 1 words; the words of a call share blocks, so a word's
// allocations are those of its prefix less those of the one before.
void expect_failures_stop_at_word(const std::vector<std::function<int()>> &prefixes) {
    std::vector<CallCost> costs;
    for (const auto &prefix : prefixes) {
        costs.push_back(measure(prefix));
    }
    const CallCost &full = costs.back();
    const int allocations = qe_test::for_each_malloc_failure([&](int n) {
        const auto [result, out] = qe_test::capture_stdout(prefixes.back());
        if (!qe_test::malloc_failed()) {
            EXPECT_EQ(result, static_cast<int>(full.bytes.size()));
            EXPECT_EQ(out.bytes, full.bytes);
            return;
        }
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        std::string before;
        // Stops at the first prefix that needs at least n allocations, whose last word is the one
        // that failed. With counts of 1, 3 and 4, n = 2 stops at the second prefix and before
        // holds the bytes of the first. The index stays in range as long as n is at most the full
        // count.
        for (std::size_t i = 0; costs[i].mallocs < n; ++i) {
            before = costs[i].bytes;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out.bytes, before);
        // One write per byte and none more, so nothing of the failed word was even tried.
        EXPECT_EQ(out.writes, static_cast<int>(before.size()));
    });
    EXPECT_EQ(allocations, full.mallocs);
}

TEST(QePrintf, StopsAtWordWhoseAllocationFails) {
    // Each entry must add exactly one word to the one before and repeat its arguments, or the
    // expected bytes would be those of the wrong word.
    expect_failures_stop_at_word({
        [] { return qe_printf("ab"); },
        [] { return qe_printf("ab%d", -42); },
        [] { return qe_printf("ab%d%%", -42); },
        [] { return qe_printf("ab%d%%%x", -42, 255); },
        [] { return qe_printf("ab%d%%%x|", -42, 255); },
        [] { return qe_printf("ab%d%%%x|%s", -42, 255, "txt"); },
        [] { return qe_printf("ab%d%%%x|%s%c", -42, 255, "txt", 'q'); },
        [] { return qe_printf("ab%d%%%x|%s%c%p", -42, 255, "txt", 'q', address(0x1f0)); },
        [] { return qe_printf("ab%d%%%x|%s%c%p.", -42, 255, "txt", 'q', address(0x1f0)); },
    });
}

TEST(QePrintf, StopsAtStarWordWhoseAllocationFails) {
    // The full call prints "<  37>05AB". A star word needs memory for its expansion too, and
    // whichever of its allocations fails, no byte of it may appear.
    expect_failures_stop_at_word({
        [] { return qe_printf("<"); },
        [] { return qe_printf("<%*d", 4, 37); },
        [] { return qe_printf("<%*d>", 4, 37); },
        [] { return qe_printf("<%*d>%.*u", 4, 37, 2, 5u); },
        [] { return qe_printf("<%*d>%.*u%X", 4, 37, 2, 5u, 171); },
    });
}

// Prints and words longer than the block that the words before them left
// take a new one, whose allocation may fail in the middle of the format.
TEST(QePrintf, StopsAtWordThatOutgrowsTheBlock) {
    // Static, so that the lambdas below can use these strings without capturing them.
    static const std::string text(qe_word_room + 9, 't');
    static const std::string literal = "|" + std::string(qe_word_room * 2, 'l');
    static const std::string format = "ab%s" + literal + "%*d.";
    static const std::string with_text = "ab%s" + literal;
    expect_failures_stop_at_word({
        [] { return qe_printf("ab"); },
        [] { return qe_printf("ab%s", text.c_str()); },
        [] { return qe_printf(with_text.c_str(), text.c_str()); },
        [] { return qe_printf((with_text + "%*d").c_str(), text.c_str(), 300, 5); },
        [] { return qe_printf(format.c_str(), text.c_str(), 300, 5); },
    });
}

} // namespace
