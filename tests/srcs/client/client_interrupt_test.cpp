#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "programs_fixture.hpp"

namespace programs {
namespace {

using Clock = std::chrono::steady_clock;
class ClientInterruptTest : public ProgramsTest {
  public:
    runner::Server &server() {
        return server_;
    }
};

constexpr std::size_t interrupted_length = 30'000;

// The last line on the screen, once the progress line is cleared.
std::string last_line(const std::string &terminal) {
    std::vector<std::string> lines = screen_lines(terminal);
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines.empty() ? "" : lines.back();
}

// The finish sends the terminator on a character boundary: the server prints
// exactly the characters the client counts, and stays in frame.
TEST_F(ClientInterruptTest, EndsOnACharacterBoundaryAndDiesByTheSignal) {
    struct Case {
        int first;
        int second;
    };
    const Case cases[] = {{SIGINT, 0},    {SIGTERM, 0}, {SIGHUP, 0},
                          {SIGQUIT, 0},   {SIGXCPU, 0}, {SIGXFSZ, 0},
                          {SIGVTALRM, 0}, {SIGPROF, 0}, {SIGINT, SIGTERM}};
    const std::string text = printable_text(interrupted_length);
    const std::regex interrupted("client: interrupted after ([0-9]+) of " +
                                 std::to_string(interrupted_length) + " characters");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        SCOPED_TRACE(c.second);
        runner::TerminalRun terminal;
        ASSERT_TRUE(runner::start_on_terminal(&terminal, {CLIENT_PROGRAM, pid_, text}));
        // Past a second of a send that takes at least two.
        ASSERT_TRUE(runner::wait_for_terminal(&terminal, "characters/s", line_timeout_ms));
        const auto sent = Clock::now();
        ASSERT_EQ(kill(terminal.pid, c.first), 0);
        if (c.second != 0) {
            ASSERT_EQ(kill(terminal.pid, c.second), 0);
        }
        const runner::Run run = runner::finish_on_terminal(&terminal, client_timeout_ms);
        EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1));
        EXPECT_EQ(run.end_signal, c.first);
        std::smatch count;
        const std::string line = last_line(run.err);
        ASSERT_TRUE(std::regex_match(line, count, interrupted)) << line;
        const std::size_t done = std::stoul(count[1]);
        EXPECT_GT(done, 0U);
        EXPECT_LT(done, interrupted_length);
        EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), text.substr(0, done));
        expect_round_trip("after an interrupt");
    }
}

// The signal is sent to the server's only thread, so it waits in that
// thread's pending set.
bool signal_pending(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    bool pending = false;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long mask = 0;
        if (std::sscanf(line, "SigPnd: %lx", &mask) == 1) {
            pending = (mask & ((1UL << (SIGUSR1 - 1)) | (1UL << (SIGUSR2 - 1)))) != 0;
        }
    }
    std::fclose(file);
    return pending;
}

// When the interrupted client must end, counted from the interrupt, which
// comes wait_ms after its first signal. It runs on a terminal, or with its
// error output on a pipe and descriptor 0 closed, so that the first file it
// opens takes the lowest number.
struct Handover {
    int wait_ms;
    Clock::duration earliest;
    Clock::duration latest;
    bool stdin_closed;
};

// The server is stopped with the client's first signal pending when the
// interrupt comes. The client ends by the signal, with a line naming the
// finisher, which runs in a session of its own.
void interrupt_while_stopped(ClientInterruptTest *test, const Handover &handover, pid_t *finisher) {
    runner::Server &server = test->server();
    ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
    const std::vector<std::string> argv{CLIENT_PROGRAM, std::to_string(server.pid), "abandoned"};
    runner::TerminalRun terminal;
    runner::Started started;
    if (handover.stdin_closed) {
        ASSERT_TRUE(runner::start_program(&started, argv, {.stdin_closed = true}));
    } else {
        ASSERT_TRUE(runner::start_on_terminal(&terminal, argv));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!signal_pending(server.pid) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(signal_pending(server.pid)) << "no signal from the client";
    std::this_thread::sleep_for(std::chrono::milliseconds(handover.wait_ms));
    const auto sent = Clock::now();
    ASSERT_EQ(kill(handover.stdin_closed ? started.pid : terminal.pid, SIGINT), 0);
    const runner::Run run = handover.stdin_closed
                                ? runner::finish_program(&started, client_timeout_ms)
                                : runner::finish_on_terminal(&terminal, client_timeout_ms);
    const Clock::duration took = Clock::now() - sent;
    EXPECT_GE(took, handover.earliest);
    EXPECT_LT(took, handover.latest);
    EXPECT_EQ(run.end_signal, SIGINT);
    const std::regex handed(
        "client: interrupted after 1 of 9 characters; process ([0-9]+) finishes");
    std::smatch named;
    const std::string line = last_line(run.err);
    ASSERT_TRUE(std::regex_match(line, named, handed)) << line;
    *finisher = std::stoi(named[1]);
    EXPECT_EQ(getsid(*finisher), *finisher);
}

// Once the server goes on, the finisher sends the rest of the character and
// the terminator; a client started meanwhile waits behind it.
void expect_handed_over(ClientInterruptTest *test, const Handover &handover) {
    pid_t finisher = -1;
    interrupt_while_stopped(test, handover, &finisher);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    runner::Server &server = test->server();
    const std::string pid = std::to_string(server.pid);
    runner::Run next;
    std::thread behind([&next, &pid] {
        next = runner::run_program({CLIENT_PROGRAM, pid, "next in line"}, client_timeout_ms);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(server.pid, SIGCONT), 0);
    behind.join();
    EXPECT_EQ(next.exit_status, 0);
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "a");
    EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "next in line");
}

TEST_F(ClientInterruptTest, HandsTheEndOverAtOnceWhenTheSignalHasWaitedASecond) {
    expect_handed_over(this,
                       {1'500, Clock::duration::zero(), std::chrono::milliseconds(500), false});
}

// An early interrupt is held until the signal in flight has waited a second.
TEST_F(ClientInterruptTest, HandsTheEndOverOnceTheSignalHasWaitedASecond) {
    expect_handed_over(
        this, {200, std::chrono::milliseconds(700), std::chrono::milliseconds(1'500), false});
}

// The finisher puts its own standard descriptors in place of the client's,
// and the first descriptor that the client opens must not be among them.
TEST_F(ClientInterruptTest, HandsTheEndOverWithStandardInputClosed) {
    expect_handed_over(this,
                       {1'500, Clock::duration::zero(), std::chrono::milliseconds(500), true});
}

TEST_F(ClientInterruptTest, FinisherEndsWhenTheServerIsGone) {
    pid_t finisher = -1;
    interrupt_while_stopped(
        this, {1'500, Clock::duration::zero(), std::chrono::milliseconds(500), false}, &finisher);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(runner::is_running(finisher));
    ASSERT_EQ(kill(server_.pid, SIGKILL), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (runner::is_running(finisher) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(runner::is_running(finisher));
}

// A reader of the error output that has gone costs the client its lines, not
// a bit: the stall notice and the interrupted line are written into the
// closed pipe, and SIGQUIT still ends the send on a character boundary.
TEST_F(ClientInterruptTest, ErrorOutputWithoutAReaderCostsNoBit) {
    const std::string text = printable_text(interrupted_length);
    runner::Started client;
    ASSERT_TRUE(runner::start_program(&client, {CLIENT_PROGRAM, pid_, text}, {.err_unread = true}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(server_.pid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5'500));
    ASSERT_EQ(kill(server_.pid, SIGCONT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(client.pid, SIGQUIT), 0);
    const runner::Run run = runner::finish_program(&client, client_timeout_ms);
    EXPECT_EQ(run.end_signal, SIGQUIT);
    const std::optional<std::string> line = runner::read_line(&server_, line_timeout_ms);
    ASSERT_TRUE(line.has_value());
    EXPECT_FALSE(line->empty());
    EXPECT_TRUE(text.compare(0, line->size(), *line) == 0)
        << "first difference at " << first_difference(text, *line);
    expect_round_trip("after a client without its error output");
}

} // namespace
} // namespace programs
