#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_trace.hpp"
#include "programs_fixture.hpp"

namespace programs {
namespace {

using KilledClientTest = ProgramsTest;

constexpr int bits_per_character = 7;
const std::string killed_text = "abcdefg";
const std::string holder_text = "the holder's message";
const std::string next_text = "the next client's message";
const std::string waiting_line = "client: waiting for another sender to finish";

enum class Moment {
    // Halted before a bit, which never goes.
    halted,
    // The bit goes to the stopped server and waits there; the server goes on
    // before the next client starts, or after.
    pending,
    pending_next_first,
    // Behind another client, halted before a bit of its own.
    waiting_for_the_lock,
};

struct Case {
    const char *name;
    Moment moment;
    // The bit before which the killed client, or the lock's holder, halts.
    int bit;
    // The line that the killed client's message leaves, if any.
    std::optional<std::string> left;
};

class KilledClient {
  public:
    explicit KilledClient(runner::Server *server)
        : server_(server), pid_(std::to_string(server->pid)) {}

    // Brings a client to the moment and kills it there with SIGKILL.
    void kill_at(const Case &c) {
        if (c.moment == Moment::waiting_for_the_lock) {
            kill_waiter(c.bit);
            return;
        }
        runner::Started client;
        ASSERT_TRUE(runner::start_program(
            &client, {CLIENT_PROGRAM, "--seven-bit", pid_, killed_text}, {.traced = true}));
        ASSERT_TRUE(runner::halt_before_bit(&client, c.bit, line_timeout_ms));
        if (c.moment != Moment::halted) {
            ASSERT_EQ(kill(server_->pid, SIGSTOP), 0);
            ASSERT_TRUE(runner::wait_for_state(server_->pid, 'T', line_timeout_ms));
            ASSERT_TRUE(runner::release(&client));
            ASSERT_TRUE(runner::wait_for_pending_bit(server_->pid, line_timeout_ms));
        }
        ASSERT_EQ(kill(client.pid, SIGKILL), 0);
        const runner::Run run = runner::finish_program(&client, client_timeout_ms);
        EXPECT_EQ(run.end_signal, SIGKILL);
        EXPECT_EQ(run.err, "");
    }

    // The next client, and the server going on where it was stopped: the
    // next client starts first when the case says so, and is given the time
    // to reach its first bit.
    void send_next(const Case &c) {
        if (c.moment == Moment::pending) {
            ASSERT_EQ(kill(server_->pid, SIGCONT), 0);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (runner::bit_pending(server_->pid) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_FALSE(runner::bit_pending(server_->pid));
        }
        runner::Started next;
        ASSERT_TRUE(runner::start_program(&next, {CLIENT_PROGRAM, pid_, next_text}));
        if (c.moment == Moment::pending_next_first) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ASSERT_EQ(kill(server_->pid, SIGCONT), 0);
        }
        const runner::Run run = runner::finish_program(&next, client_timeout_ms);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
    }

  private:
    // The holder is halted with the lock, and the waiter is killed once its
    // terminal shows that it waits; then the holder goes on.
    void kill_waiter(int holder_bit) {
        runner::Started holder;
        ASSERT_TRUE(runner::start_program(
            &holder, {CLIENT_PROGRAM, "--seven-bit", pid_, holder_text}, {.traced = true}));
        ASSERT_TRUE(runner::halt_before_bit(&holder, holder_bit, line_timeout_ms));
        runner::TerminalRun waiter;
        ASSERT_TRUE(runner::start_on_terminal(&waiter, {CLIENT_PROGRAM, pid_, killed_text}));
        ASSERT_TRUE(runner::wait_for_terminal(&waiter, waiting_line, line_timeout_ms))
            << waiter.terminal;
        ASSERT_EQ(kill(waiter.pid, SIGKILL), 0);
        EXPECT_EQ(runner::finish_on_terminal(&waiter, client_timeout_ms).end_signal, SIGKILL);
        ASSERT_TRUE(runner::release(&holder));
        const runner::Run held = runner::finish_program(&holder, client_timeout_ms);
        EXPECT_EQ(held.exit_status, 0);
        EXPECT_EQ(held.err, "");
        EXPECT_EQ(runner::read_line(server_, line_timeout_ms), holder_text);
    }

    runner::Server *server_;
    std::string pid_;
};

// Whenever a client is killed, the next message is a line of its own, and
// the killed one leaves at most the characters that came whole before it,
// as a line printed once the next message begins.
TEST_F(KilledClientTest, LeavesAtMostTheCharactersThatCameWhole) {
    const int characters = static_cast<int>(killed_text.size());
    const Case cases[] = {
        {"before its first bit", Moment::halted, 0, std::nullopt},
        {"in the middle of a character", Moment::halted, 2 * bits_per_character + 3, "ab"},
        {"on a character boundary", Moment::halted, 3 * bits_per_character, "abc"},
        {"inside the terminator", Moment::halted, characters * bits_per_character + 3, killed_text},
        {"with its first bit pending on a stopped server", Moment::pending, 0, std::nullopt},
        {"with a bit pending on a stopped server", Moment::pending, 2 * bits_per_character + 3,
         "ab"},
        {"with a bit pending on a stopped server, the next client started meanwhile",
         Moment::pending_next_first, 2 * bits_per_character + 3, "ab"},
        {"while it waits for the lock", Moment::waiting_for_the_lock, 10, std::nullopt},
    };
    KilledClient killed(&server_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        killed.kill_at(c);
        if (HasFatalFailure()) {
            return;
        }
        killed.send_next(c);
        if (HasFatalFailure()) {
            return;
        }
        if (c.left) {
            EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), *c.left);
        }
        EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), next_text);
        EXPECT_TRUE(runner::stays_quiet(&server_, 100));
    }
}

// A client that waits for the bit a killed one left has sent nothing, so an
// interrupt ends it at once and without a line; the killed client's
// characters still come before the next message.
TEST_F(KilledClientTest, InterruptWhileWaitingForTheBitLeftEndsAtOnce) {
    const Case pending{"pending", Moment::pending_next_first, 2 * bits_per_character + 3, "ab"};
    KilledClient killed(&server_);
    killed.kill_at(pending);
    if (HasFatalFailure()) {
        return;
    }
    runner::Started waiting;
    ASSERT_TRUE(runner::start_program(&waiting, {CLIENT_PROGRAM, pid_, "never sent"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(kill(waiting.pid, SIGINT), 0);
    const auto interrupted = std::chrono::steady_clock::now();
    const runner::Run run = runner::finish_program(&waiting, client_timeout_ms);
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::milliseconds(500));
    EXPECT_EQ(run.end_signal, SIGINT);
    EXPECT_EQ(run.err, "");
    killed.send_next(pending);
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), *pending.left);
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), next_text);
    EXPECT_TRUE(runner::stays_quiet(&server_, 100));
}

} // namespace
} // namespace programs
