#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "libqe.hpp"
#include "stdout_capture.hpp"

using namespace std::chrono_literals;

namespace {

struct WriterCase {
    const char *what;
    void (*run)();
    std::vector<int> answers;
    std::string bytes;
};

// The void writers cannot stop or report: an interrupted or full descriptor
// costs them nothing, a refused byte is lost and the rest still goes out.
const std::vector<WriterCase> writer_cases = {
    {"putchar interrupted twice, then full",
     [] { qe_putchar_fd('x', 1); },
     {EINTR, EINTR, EAGAIN},
     "x"},
    {"putnbrendl interrupted and full between digits",
     [] { qe_putnbrendl(INT_MIN); },
     {EINTR, EAGAIN, 0, EINTR, 0, EWOULDBLOCK},
     "-2147483648\n"},
    {"putnbr with one byte refused", [] { qe_putnbr_fd(305, 1); }, {0, EBADF}, "35"},
    {"putnbr with one byte written as nothing",
     [] { qe_putnbr_fd(305, 1); },
     {0, qe_test::wrote_nothing},
     "35"},
};

TEST(QeWriteByte, NumberWritersLoseNothingToInterruptionsOrAFullDescriptor) {
    for (const WriterCase &c : writer_cases) {
        SCOPED_TRACE(c.what);
        int unused = -1;
        qe_test::StdoutCapture capture;
        {
            qe_test::WriteScript script(c.answers);
            c.run();
            unused = script.unused();
        }
        const qe_test::Captured out = capture.stop();
        int refused = 0;
        for (const int answer : c.answers) {
            refused += answer != 0 ? 1 : 0;
        }
        EXPECT_EQ(out.bytes, c.bytes);
        EXPECT_EQ(out.writes, static_cast<long>(c.bytes.size()) + refused);
        EXPECT_EQ(unused, 0);
    }
}

// The text writer reports, so it stops at the refused byte and says why: a
// write that takes nothing without an error says EIO, not the errno that an
// earlier call left.
TEST(QeWriteByte, TextWriterStopsAtARefusedByteAndSaysWhy) {
    struct Row {
        std::vector<int> answers;
        int result;
        int error;
        std::string bytes;
    };
    const Row rows[] = {
        {{EINTR, 0, EAGAIN, 0}, 3, 0, "abc"},
        {{0, EBADF}, -1, EBADF, "a"},
        {{EFBIG}, -1, EFBIG, ""},
        {{0, qe_test::wrote_nothing}, -1, EIO, "a"},
        {{EINTR, qe_test::wrote_nothing}, -1, EIO, ""},
    };
    for (const Row &row : rows) {
        errno = EINTR;
        int result = 0;
        qe_test::StdoutCapture capture;
        {
            qe_test::WriteScript script(row.answers);
            result = qe_putstr_fd("abc", 1);
        }
        const int error = errno;
        const qe_test::Captured out = capture.stop();
        EXPECT_EQ(result, row.result);
        if (row.result < 0) {
            EXPECT_EQ(error, row.error);
        }
        EXPECT_EQ(out.bytes, row.bytes);
    }
    EXPECT_EQ(qe_putstr_fd("", 1), 0);
}

constexpr auto reader_deadline = 10s;

// Reads nothing until the pipe is full, so that the writer is sure to meet
// EAGAIN, then drains it to the end. Should the writer stall for good, the
// read end is closed at the deadline and the writer fails instead of hanging.
std::string drain_once_full(int fd, int capacity) {
    const auto deadline = std::chrono::steady_clock::now() + reader_deadline;
    for (int held = 0; held < capacity && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
        if (ioctl(fd, FIONREAD, &held) != 0) {
            break;
        }
    }
    std::this_thread::sleep_for(50ms);
    std::string got;
    char chunk[4096];
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        got.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return got;
}

TEST(QeWriteByte, WaitsWhileANonBlockingPipeIsFull) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int capacity = fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
    std::fflush(stdout);
    const int saved = dup(1);
    ASSERT_GE(saved, 0);
    const std::string message(70000, 'm');
    std::string drained;
    std::thread reader([&] { drained = drain_once_full(ends[0], capacity); });

    // A reader that gave up must fail the writes, not end the process.
    const auto previous_sigpipe = std::signal(SIGPIPE, SIG_IGN);
    dup2(ends[1], 1);
    close(ends[1]);
    const long calls_before = qe_test::stdout_write_calls();
    const int first = qe_printf("%s\n", message.c_str());
    const int second = qe_printf("next\n");
    const long calls = qe_test::stdout_write_calls() - calls_before;
    dup2(saved, 1);
    close(saved);
    reader.join();
    std::signal(SIGPIPE, previous_sigpipe);

    EXPECT_EQ(first, 70001);
    EXPECT_EQ(second, 5);
    EXPECT_EQ(drained.size(), 70006U);
    EXPECT_TRUE(drained == message + "\nnext\n");
    // More calls than bytes: some writes met the full pipe and were repeated.
    EXPECT_GT(calls, 70006);
}

} // namespace
