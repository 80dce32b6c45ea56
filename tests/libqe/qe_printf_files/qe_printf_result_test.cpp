#include <cerrno>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libqe.hpp"
#include "stdout_capture.hpp"

using namespace std::string_literals;

namespace {

// k writes go through, then the next one fails with error.
std::vector<int> fail_at_byte(int k, int error) {
    std::vector<int> answers(static_cast<std::size_t>(k), 0);
    answers.push_back(error);
    return answers;
}

struct ScriptedRun {
    int result;
    int error;
    int unused;
    qe_test::Captured out;
};

ScriptedRun run_scripted(std::vector<int> answers, int (*call)()) {
    const auto [run, out] = qe_test::capture_stdout([&] {
        qe_test::WriteScript script(std::move(answers));
        errno = 0;
        const int result = call();
        return ScriptedRun{result, errno, script.unused(), {}};
    });
    return {run.result, run.error, run.unused, out};
}

int four_words() {
    return qe_printf("ab%dcd%s", 42, "xy");
}

struct WriteCase {
    const char *what;
    std::vector<int> answers;
    std::string bytes;
    int result;
    int error;
};

// A failed write ends the call: the bytes before it stay, nothing after it is
// tried, and the failing write is not repeated.
const std::vector<WriteCase> write_cases = {
    {"every write through", {}, "ab42cdxy"s, 8, 0},
    {"interrupted, then full, then through", {EINTR, EAGAIN}, "ab42cdxy"s, 8, 0},
    {"interrupted and full inside words",
     {0, 0, 0, EINTR, EAGAIN, EINTR, 0, EWOULDBLOCK},
     "ab42cdxy"s,
     8,
     0},
    {"bad descriptor at the first byte", fail_at_byte(0, EBADF), ""s, -1, EBADF},
    {"broken pipe at a conversion word", fail_at_byte(2, EPIPE), "ab"s, -1, EPIPE},
    {"broken pipe inside a conversion word", fail_at_byte(3, EPIPE), "ab4"s, -1, EPIPE},
    {"no space at the last byte", fail_at_byte(7, ENOSPC), "ab42cdx"s, -1, ENOSPC},
    {"interrupted, then a bad descriptor", {0, EINTR, 0, EBADF}, "ab"s, -1, EBADF},
};

TEST(QePrintf, FailedWriteEndsTheCallWithMinusOne) {
    for (const WriteCase &c : write_cases) {
        SCOPED_TRACE(c.what);
        const ScriptedRun run = run_scripted(c.answers, four_words);
        EXPECT_EQ(run.out.bytes, c.bytes);
        EXPECT_EQ(run.result, c.result);
        if (c.result < 0) {
            EXPECT_EQ(run.error, c.error);
        }
        EXPECT_EQ(run.unused, 0);
        int refused = 0;
        for (const int answer : c.answers) {
            refused += answer != 0 ? 1 : 0;
        }
        EXPECT_EQ(run.out.writes, static_cast<int>(c.bytes.size()) + refused);
    }
}

// The width alone passes the room that "a" leaves, so the word fails before
// its field of 2 GiB is built; should anything of it be written, its writes
// are answered without writing anything. The compiler knows the total passes
// INT_MAX too, and says so: its warning is off here.
#pragma GCC diagnostic push
// Only GCC has this one.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
TEST(QePrintf, TotalBeyondIntMaxFailsWithEoverflow) {
    const auto [run, out] = qe_test::capture_stdout([] {
        qe_test::WriteScript swallow({}, qe_test::AfterScript::swallow);
        errno = 0;
        const int result = qe_printf("a%2147483647d|", 1);
        return std::pair{result, errno};
    });
    EXPECT_EQ(run.first, -1);
    EXPECT_EQ(run.second, EOVERFLOW);
    EXPECT_EQ(out.writes, 1);
    EXPECT_EQ(out.bytes, "");
}

#pragma GCC diagnostic pop

} // namespace
