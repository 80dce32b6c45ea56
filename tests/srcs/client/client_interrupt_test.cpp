#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "program_trace.hpp"
#include "programs_fixture.hpp"

namespace programs {
namespace {

using Clock = std::chrono::steady_clock;

// The 7-bit wire's pace keeps a send of this length going for seconds, and
// its bits give the moments at which a send is halted.
constexpr std::size_t interrupted_length = 30'000;

// The last line on the screen, once the progress line is cleared.
std::string last_line(const std::string &terminal) {
    std::vector<std::string> lines = screen_lines(terminal);
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines.empty() ? "" : lines.back();
}

// Timed: an interrupted send must end within a second.
using ClientInterruptTimedTest = ProgramsTest;

// The finish sends the terminator on a character boundary: the server prints
// exactly the characters the client counts, and stays in frame.
TEST_F(ClientInterruptTimedTest, EndsOnACharacterBoundaryAndDiesByTheSignal) {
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
        ASSERT_TRUE(
            runner::start_on_terminal(&terminal, {CLIENT_PROGRAM, "--seven-bit", pid_, text}));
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

// How the client is interrupted while the server is stopped with one of its
// bits waiting: at the bit before which it is halted, wait_ms after that bit
// has come to the server, when it must end, counted from the interrupt, and
// whether it runs with descriptor 0 closed, so that the first file it opens
// takes the lowest number.
struct Stall {
    const char *name;
    int bit;
    int wait_ms;
    Clock::duration earliest;
    Clock::duration latest;
    bool stdin_closed;
};

// An interrupt once the bit has waited a second ends the send where it
// stands: the client tells how far it came and dies by the signal. The next
// client, started while the server is still stopped, waits for that bit to be
// taken; then the server prints the characters that came whole as a line of
// their own, and the next message after them.
// Timed: within the bounds set by the second after which it gives up.
TEST_F(ClientInterruptTimedTest, InterruptDuringAStallEndsTheSendWhereItStands) {
    const std::string text = "abandoned";
    const Stall stalls[] = {
        {"a second after", 3 * 7 + 2, 1'500, Clock::duration::zero(),
         std::chrono::milliseconds(500), false},
        {"held until a second has passed", 3 * 7 + 2, 200, std::chrono::milliseconds(700),
         std::chrono::milliseconds(1'500), false},
        {"at the first bit, descriptor 0 closed", 0, 1'500, Clock::duration::zero(),
         std::chrono::milliseconds(500), true},
    };
    for (const Stall &stall : stalls) {
        SCOPED_TRACE(stall.name);
        runner::Started client;
        ASSERT_TRUE(runner::start_program(&client, {CLIENT_PROGRAM, "--seven-bit", pid_, text},
                                          {.stdin_closed = stall.stdin_closed, .traced = true}));
        ASSERT_TRUE(runner::halt_before_bit(&client, stall.bit, line_timeout_ms));
        ASSERT_EQ(kill(server_.pid, SIGSTOP), 0);
        ASSERT_TRUE(runner::wait_for_state(server_.pid, 'T', line_timeout_ms));
        ASSERT_TRUE(runner::release(&client));
        ASSERT_TRUE(runner::wait_for_pending_bit(server_.pid, line_timeout_ms));
        std::this_thread::sleep_for(std::chrono::milliseconds(stall.wait_ms));
        const auto sent = Clock::now();
        ASSERT_EQ(kill(client.pid, SIGINT), 0);
        const runner::Run run = runner::finish_program(&client, client_timeout_ms);
        const Clock::duration took = Clock::now() - sent;
        EXPECT_GE(took, stall.earliest);
        EXPECT_LT(took, stall.latest);
        EXPECT_EQ(run.end_signal, SIGINT);
        const std::size_t arrived = static_cast<std::size_t>(stall.bit / 7);
        EXPECT_EQ(run.err, "client: interrupted after " + std::to_string(arrived) + " of " +
                               std::to_string(text.size()) + " characters\nclient: server " + pid_ +
                               " is stalled; it prints them as the next message begins\n");

        runner::Started next;
        ASSERT_TRUE(runner::start_program(&next, {CLIENT_PROGRAM, pid_, "next in line"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(kill(server_.pid, SIGCONT), 0);
        const runner::Run after = runner::finish_program(&next, client_timeout_ms);
        EXPECT_EQ(after.exit_status, 0);
        EXPECT_EQ(after.err, "");
        if (arrived > 0) {
            EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), text.substr(0, arrived));
        }
        EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "next in line");
        EXPECT_TRUE(runner::stays_quiet(&server_, 100));
    }
}

// On a queued wire every signal of a short message, its end too, may be
// queued at a stopped server that has taken none: the interrupt then counts
// what the server took, as its page tells, and says that the rest still
// comes; the line is printed whole once the server goes on. Timed: the
// client gives up a second after the interrupt.
TEST(ClientInterruptQueuedTimedTest, InterruptAtAStoppedServerCountsWhatItTook) {
    const std::string text = "hello world!!";
    for (const QueuedWire &wire : queued_wires) {
        SCOPED_TRACE(wire.name);
        runner::Server server;
        ASSERT_NO_FATAL_FAILURE(start_wire_server(&server, wire));
        const std::string pid = std::to_string(server.pid);
        ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
        ASSERT_TRUE(runner::wait_for_state(server.pid, 'T', line_timeout_ms));
        runner::Started client;
        ASSERT_TRUE(runner::start_program(&client, {CLIENT_PROGRAM, pid, text}));
        const auto deadline = Clock::now() + std::chrono::milliseconds(line_timeout_ms);
        while (!runner::any_pending(server.pid, runner::mask_bit(wire.sig_num)) &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(runner::any_pending(server.pid, runner::mask_bit(wire.sig_num)));
        ASSERT_EQ(kill(client.pid, SIGINT), 0);
        const runner::Run run = runner::finish_program(&client, client_timeout_ms);
        EXPECT_EQ(run.end_signal, SIGINT);
        EXPECT_EQ(run.err, "client: interrupted after 0 of " + std::to_string(text.size()) +
                               " characters\nclient: server " + pid +
                               " is stalled; the rest waits in its signal queue with the end, and "
                               "it prints the message when it goes on\n");
        ASSERT_EQ(kill(server.pid, SIGCONT), 0);
        EXPECT_EQ(runner::read_line(&server, line_timeout_ms), text);
    }
}

using ClientInterruptLongSendTest = ProgramsTest;

// A reader of the error output that has gone costs the client its lines, not
// a bit: the stall notice and the interrupted line are written into the
// closed pipe, and SIGQUIT still ends the send on a character boundary.
TEST_F(ClientInterruptLongSendTest, ErrorOutputWithoutAReaderCostsNoBit) {
    const std::string text = printable_text(interrupted_length);
    runner::Started client;
    ASSERT_TRUE(runner::start_program(&client, {CLIENT_PROGRAM, "--seven-bit", pid_, text},
                                      {.err_unread = true}));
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
