#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_failure.hpp"
#include "server.hpp"
#include "server_driver.hpp"
#include "stdout_capture.hpp"

namespace {

// Runs of the lengths given, each of one letter from 'a' on, made before
// any failure is armed so that only the text's own joins allocate.
std::vector<char *> runs_of(const std::vector<std::size_t> &lengths) {
    std::vector<char *> runs;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::string run(lengths[i], static_cast<char>('a' + i % 26));
        runs.push_back(strdup(run.c_str()));
    }
    return runs;
}

std::string joined(const std::vector<std::size_t> &lengths) {
    std::string text;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        text += std::string(lengths[i], static_cast<char>('a' + i % 26));
    }
    return text;
}

void append_all(const std::vector<char *> &runs) {
    for (char *run : runs) {
        append_run(run);
    }
}

// The lengths of the pieces, the text first.
std::vector<std::size_t> stack_lengths() {
    std::vector<std::size_t> lengths{message.text_length};
    for (unsigned int i = 0; i < message.pieces_above; ++i) {
        lengths.push_back(message.above[i].length);
    }
    return lengths;
}

class ServerTextPiecesTest : public driver::StepsTest {};

// Each run is pushed and the top two joined while the lower is at most
// twice the upper, so a piece stays more than twice the one above it.
TEST_F(ServerTextPiecesTest, PiecesJoinWhileTheLowerIsAtMostTwiceTheUpper) {
    struct Case {
        const char *name;
        std::vector<std::size_t> runs;
        std::vector<std::size_t> stack;
    };
    const Case cases[] = {
        {"the first run joins the empty text", {5}, {5}},
        {"equal runs join until the text is more than twice one", {1, 1, 1, 1}, {3, 1}},
        {"a lower piece of exactly twice the upper joins it", {8, 4, 4}, {12, 4}},
        {"a small run stays on a large text", {8, 2}, {8, 2}},
        {"two small pieces join above the text", {8, 2, 1}, {8, 3}},
        {"a run joins down the whole stack", {16, 4, 2, 1, 1, 3}, {27}},
        {"a run larger than the text", {2, 100}, {102}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver::reset();
        append_all(runs_of(c.runs));
        EXPECT_EQ(stack_lengths(), c.stack);
        EXPECT_STREQ(message.text, joined(c.runs).substr(0, c.stack[0]).c_str());
        const std::string printed =
            qe_test::capture_stdout([] { return finish_message(0); }).second.bytes;
        EXPECT_EQ(printed, joined(c.runs) + "\n");
        EXPECT_EQ(message.pieces_above, 0U);
    }
}

// With runs of 8, 2 and 1 bytes the allocations are, in turn: the first
// push's join with the empty text, the join of the two pieces above the
// text, the join of everything at the terminator and the next empty text.
// A failed join loses that message alone; the empty text's failure loses
// nothing, the next text being made with its first run.
TEST_F(ServerTextPiecesTest, AFailedJoinLosesOnlyItsMessage) {
    struct Case {
        const char *name;
        int failing;
        const char *printed;
    };
    const Case cases[] = {
        {"the first push", 1, "(null)\nnext\n"},
        {"a join above the text", 2, "(null)\nnext\n"},
        {"the final join at the terminator", 3, "(null)\nnext\n"},
        {"the new empty text after the line", 4, "aaaaaaaabbc\nnext\n"},
    };
    const std::vector<std::size_t> lengths{8, 2, 1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver::reset();
        const std::vector<char *> runs = runs_of(lengths);
        const std::vector<char *> next = runs_of({2, 2});
        std::memcpy(next[0], "ne", 2);
        std::memcpy(next[1], "xt", 2);
        const auto [failed, output] = qe_test::capture_stdout([&] {
            qe_test::fail_nth_malloc(c.failing);
            append_all(runs);
            const bool goes_on = finish_message(0);
            const bool refused = qe_test::malloc_failed();
            qe_test::stop_failing_malloc();
            EXPECT_TRUE(goes_on);
            append_all(next);
            EXPECT_TRUE(finish_message(0));
            return refused;
        });
        EXPECT_TRUE(failed);
        EXPECT_EQ(output.bytes, c.printed);
        EXPECT_FALSE(message.text_lost);
    }
}

// Bytes that the joins copy, per byte of the message, for count runs of
// length bytes; each join asks malloc for what it copies and a terminator.
double copies_per_byte(std::size_t count, std::size_t length) {
    const std::vector<char *> runs = runs_of(std::vector<std::size_t>(count, length));
    return qe_test::capture_stdout([&] {
               qe_test::reset_malloc_calls();
               append_all(runs);
               EXPECT_TRUE(finish_message(0));
               // The new empty text asks for its terminator alone.
               const std::size_t copied =
                   qe_test::malloc_bytes() - static_cast<std::size_t>(qe_test::malloc_calls());
               return static_cast<double>(copied) / static_cast<double>(count * length);
           })
        .first;
}

// A byte is copied about once per doubling of the text, not once per run:
// sixteen times the runs cost a few copies more per byte, where joining each
// run to the whole text would cost sixteen times as many.
TEST_F(ServerTextPiecesTest, EachByteIsCopiedALogarithmicNumberOfTimes) {
    struct Case {
        std::size_t count;
        std::size_t length;
    };
    const Case cases[] = {{1024, 1}, {16384, 1}, {256, 4096}, {1024, 64}, {16384, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " runs of " + std::to_string(c.length));
        driver::reset();
        const double copies = copies_per_byte(c.count, c.length);
        EXPECT_LE(copies, std::log2(static_cast<double>(c.count)) + 2);
        EXPECT_GE(copies, 1.0);
    }
}

} // namespace
