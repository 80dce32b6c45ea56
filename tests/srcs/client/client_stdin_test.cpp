#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "program_trace.hpp"
#include "programs_fixture.hpp"
#include "server/status_page_view.hpp"

namespace programs {
namespace {

struct InputCase {
    const char *name;
    std::string input;
    std::vector<std::string> lines;
};

class ClientStdinTest : public ProgramsTest {
  protected:
    // Each line of standard input is a message of its own, without its newline.
    void expect_lines_sent(const InputCase &c) {
        const InputFile input(c.input);
        ASSERT_FALSE(input.path().empty());
        runner::Started sender;
        ASSERT_TRUE(runner::start_program(&sender, {CLIENT_PROGRAM, "--stdin", pid_},
                                          {.in_path = input.path().c_str()}));
        // Read while the client sends: a server held in a write to a full
        // output takes no queued value, and its sender waits; the client
        // ends only once its last line is printed.
        for (const std::string &line : c.lines) {
            // Each character copies the text so far, which takes a while under
            // the sanitizers for a long line.
            const std::optional<std::string> got =
                runner::read_line(&server_, send_timeout_ms(line.size()) + 6 * line_timeout_ms);
            ASSERT_TRUE(got.has_value());
            ASSERT_TRUE(*got == line) << "first difference at " << first_difference(line, *got);
        }
        const runner::Run run = runner::finish_program(&sender, send_timeout_ms(c.input.size()));
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(runner::stays_quiet(&server_, 100));
    }
};

std::vector<std::string> numbered_lines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back("line " + std::to_string(i));
    }
    return lines;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST_F(ClientStdinTest, SendsEachLineAsAMessage) {
    const InputCase cases[] = {
        {"no input", "", {}},
        {"lines", "one\ntwo\n", {"one", "two"}},
        {"a blank line is an empty message", "a\n\nb\n", {"a", "", "b"}},
        {"a last line without a newline", "a\nlast", {"a", "last"}},
        {"a line that is a dash", "-\n", {"-"}},
        {"a line that looks like an option", "--help\n", {"--help"}},
    };
    for (const InputCase &c : cases) {
        SCOPED_TRACE(c.name);
        expect_lines_sent(c);
    }
}

using ClientStdinLongSendTest = ClientStdinTest;

// No length limit on a line or on the input, and the lines keep their order.
TEST_F(ClientStdinLongSendTest, SendsALongLineAndManyLinesInOrder) {
    const std::string long_line = printable_text(200'000);
    const std::vector<std::string> many = numbered_lines(2'000);
    const InputCase cases[] = {
        {"a line of 200,000 characters", long_line + "\nafter it\n", {long_line, "after it"}},
        {"2,000 lines", joined(many), many},
    };
    for (const InputCase &c : cases) {
        SCOPED_TRACE(c.name);
        expect_lines_sent(c);
    }
}

// The lock is held for one line at a time, so another client sends between
// two lines of a client that waits for more input.
TEST_F(ClientStdinTest, AnotherClientGetsItsTurnBetweenLines) {
    runner::Started lines;
    ASSERT_TRUE(
        runner::start_program(&lines, {CLIENT_PROGRAM, "--stdin", pid_}, {.in_pipe = true}));
    ASSERT_TRUE(runner::write_input(&lines, "first\n"));
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "first");
    expect_round_trip("between the lines");
    ASSERT_TRUE(runner::write_input(&lines, "last\n"));
    runner::close_input(&lines);
    const runner::Run run = runner::finish_program(&lines, client_timeout_ms);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "last");
}

// An interrupt while the client waits for input ends it at once, with the
// count of the lines that went: printed, as the server's status page shows.
TEST_F(ClientStdinTest, InterruptBetweenLinesSaysHowManyWentWhole) {
    runner::Started lines;
    ASSERT_TRUE(
        runner::start_program(&lines, {CLIENT_PROGRAM, "--stdin", pid_}, {.in_pipe = true}));
    ASSERT_TRUE(runner::write_input(&lines, "one\ntwo\n"));
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "one");
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "two");
    // A line is on the output a moment before the page tells it.
    status_view::PageView view;
    ASSERT_TRUE(view.open(server_.pid));
    ASSERT_TRUE(status_view::wait_for_lines(view, 2, line_timeout_ms));
    ASSERT_EQ(kill(lines.pid, SIGINT), 0);
    const runner::Run run = runner::finish_program(&lines, client_timeout_ms);
    EXPECT_EQ(run.end_signal, SIGINT);
    EXPECT_EQ(run.err, "client: interrupted; 2 lines printed\n");
    expect_round_trip("after the interrupted lines");
}

// An interrupt that lands just before the client blocks for input, after
// its last look at the signals, whichever call it waits with, still ends
// the wait at once: the client dies by it with its input still open, rather
// than waiting for a line that never comes. One that is already waiting
// when the call is made does too.
TEST_F(ClientStdinTest, InterruptJustBeforeTheWaitForInputEndsIt) {
    struct Case {
        const char *name;
        bool just_before;
    };
    const Case cases[] = {{"landing just before the call", true},
                          {"waiting as the call is made", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        runner::Started lines;
        ASSERT_TRUE(runner::start_program(&lines, {CLIENT_PROGRAM, "--stdin", pid_},
                                          {.in_pipe = true, .traced = true}));
        ASSERT_TRUE(
            runner::halt_at(&lines, {.sig_num = 0, .sent = 0, .waits_on = 0}, line_timeout_ms));
        if (c.just_before) {
            if (!runner::signal_before_call(&lines, SIGTERM)) {
                GTEST_SKIP() << "the trace cannot move a call on this machine";
            }
        } else {
            ASSERT_EQ(kill(lines.pid, SIGTERM), 0);
            ASSERT_TRUE(runner::release(&lines));
        }
        // Input stays open: a client that waits on would be killed here.
        const runner::Run run = runner::finish_program(&lines, 5'000);
        EXPECT_EQ(run.end_signal, SIGTERM);
        EXPECT_EQ(run.err, "client: interrupted; 0 lines printed\n");
    }
    expect_round_trip("after the interrupted waits");
}

// Timed: the interrupt must come in the middle of the line.
using ClientStdinTimedTest = ClientStdinTest;

// Mid-line, the line ends on a character boundary and the server prints what
// came of it. The 7-bit wire's pace keeps the line going for seconds.
TEST_F(ClientStdinTimedTest, InterruptInALineEndsItOnACharacterBoundary) {
    constexpr std::size_t length = 30'000;
    const std::string text = printable_text(length);
    runner::Started lines;
    ASSERT_TRUE(runner::start_program(&lines, {CLIENT_PROGRAM, "--seven-bit", "--stdin", pid_},
                                      {.in_pipe = true}));
    ASSERT_TRUE(runner::write_input(&lines, "one\ntwo\n" + text + "\nnever sent\n"));
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "one");
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "two");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(kill(lines.pid, SIGINT), 0);
    const runner::Run run = runner::finish_program(&lines, client_timeout_ms);
    EXPECT_EQ(run.end_signal, SIGINT);
    const std::regex interrupted("client: interrupted after ([0-9]+) of " + std::to_string(length) +
                                 " characters of line 3; 2 lines printed\n");
    std::smatch count;
    ASSERT_TRUE(std::regex_match(run.err, count, interrupted)) << run.err;
    const std::size_t done = std::stoul(count[1]);
    EXPECT_LT(done, length);
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), text.substr(0, done));
    expect_round_trip("after the interrupted line");
}

struct RefusedInput {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> lines;
    std::string error;
};

// A line that its wire cannot carry ends the input there, after the lines
// before it; so does an input that cannot be read.
TEST_F(ClientStdinTest, EndsAtALineItCannotSendOrAnInputItCannotRead) {
    const RefusedInput cases[] = {
        {"an 8-bit line on the 7-bit wire",
         {"--seven-bit", "--stdin", pid_},
         "a\nb\xc3\xa9\nc\n",
         {"a"},
         "client: byte 2 of line 2 is 195 (0xc3); the 7-bit wire takes 7-bit text only; 1 line "
         "printed\n"},
        {"a byte 0",
         {"--stdin", pid_},
         std::string("a\nb\0\n", 5),
         {"a"},
         "client: byte 2 of line 2 is 0, which ends a message on every wire; 1 line "
         "printed\n"},
    };
    for (const RefusedInput &c : cases) {
        SCOPED_TRACE(c.name);
        const InputFile input(c.input);
        ASSERT_FALSE(input.path().empty());
        const runner::Run run =
            client(c.args, client_timeout_ms, {.in_path = input.path().c_str()});
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.err, c.error);
        for (const std::string &line : c.lines) {
            EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), line);
        }
        EXPECT_TRUE(runner::stays_quiet(&server_, 100));
    }
    const runner::Run closed = client({"--stdin", pid_}, client_timeout_ms, {.stdin_closed = true});
    EXPECT_EQ(closed.exit_status, 1);
    EXPECT_EQ(closed.err, "client: cannot read standard input: " +
                              std::string(std::strerror(EBADF)) + "; 0 lines went whole\n");
    expect_round_trip("after the refusals");
}

} // namespace
} // namespace programs
