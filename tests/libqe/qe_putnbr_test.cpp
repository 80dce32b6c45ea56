/*
 * Checks the writers of single bytes and decimal ints by capturing descriptor 1, counting write
 * calls as well as comparing bytes. One table of numbers serves the variants with and without a
 * newline. The last test sends output into a pipe while the capture is still running, to show that
 * the descriptor argument decides where bytes go.
 */
#include <climits>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "libqe.hpp"
#include "stdout_capture.hpp"

namespace {

struct NumberCase {
    int n;
    const char *decimal;
};

// INT_MIN has no positive counterpart in an int, so negating it before taking digits would
// overflow; its neighbour and INT_MAX mark the edges that do. The powers of ten check that
// trailing zeros are kept.
const NumberCase number_cases[] = {
    {0, "0"},
    {7, "7"},
    {-7, "-7"},
    {10, "10"},
    {-10, "-10"},
    {1000000000, "1000000000"},
    {INT_MAX, "2147483647"},
    {INT_MIN, "-2147483648"},
    {INT_MIN + 1, "-2147483647"},
};

// Every byte of output is a write call of its own on descriptor 1.
void expect_one_write_per_byte(const qe_test::Captured &out, const std::string &expected) {
    EXPECT_EQ(out.bytes, expected);
    EXPECT_EQ(out.writes, static_cast<int>(expected.size())) << expected;
}

TEST(QePutcharFd, WritesTheSingleByte) {
    qe_test::StdoutCapture capture;
    qe_putchar_fd('a', 1);
    qe_putchar_fd('\0', 1);
    qe_putchar_fd('\xff', 1);
    // The length is given because the string would otherwise end at the zero byte.
    expect_one_write_per_byte(capture.stop(), std::string("a\0\xff", 3));
}

TEST(QePutnbrFd, WritesDecimalWithoutNewline) {
    for (const NumberCase &c : number_cases) {
        qe_test::StdoutCapture capture;
        qe_putnbr_fd(c.n, 1);
        expect_one_write_per_byte(capture.stop(), c.decimal);
    }
}

TEST(QePutnbrendl, WritesDecimalAndNewline) {
    for (const NumberCase &c : number_cases) {
        qe_test::StdoutCapture capture;
        qe_putnbrendl(c.n);
        expect_one_write_per_byte(capture.stop(), std::string(c.decimal) + "\n");
    }
}

TEST(QePutnbrendl, MostNegativeIntInTwelveWrites) {
    qe_test::StdoutCapture capture;
    qe_putnbrendl(INT_MIN);
    const qe_test::Captured out = capture.stop();
    EXPECT_EQ(out.bytes, "-2147483648\n");
    EXPECT_EQ(out.writes, 12);
}

// The descriptor argument is honoured: nothing goes to descriptor 1.
TEST(QePutnbrendlFd, WritesToTheGivenDescriptor) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    qe_test::StdoutCapture capture;
    qe_putnbrendl_fd(-305, ends[1]);
    qe_putnbr_fd(42, ends[1]);
    qe_putchar_fd('!', ends[1]);
    const qe_test::Captured out = capture.stop();
    // The write end has to be closed before the loop, or read would block once the pipe is empty
    // instead of returning 0. The few bytes written fit in the pipe, so no reader is needed
    // earlier.
    close(ends[1]);
    std::string piped;
    char chunk[64];
    for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;) {
        piped.append(chunk, static_cast<std::size_t>(got));
    }
    close(ends[0]);
    EXPECT_EQ(piped, "-305\n42!");
    EXPECT_EQ(out.bytes, "");
    EXPECT_EQ(out.writes, 0);
}

} // namespace
