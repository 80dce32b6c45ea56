#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <vector>

#include "program_trace.hpp"
#include "programs_fixture.hpp"
#include "server/server_state.hpp"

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

// Timed: an interrupt must end the wait within half a second.
using KilledClientTimedTest = ProgramsTest;

// A client that waits for the bit a killed one left has sent nothing, so an
// interrupt ends it at once and without a line; the killed client's
// characters still come before the next message.
TEST_F(KilledClientTimedTest, InterruptWhileWaitingForTheBitLeftEndsAtOnce) {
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

// A queued wire sends 64 signals before it waits for the server to have
// taken them all: each wire's text is longer than two such windows, and its
// last signal carries two bytes. Its characters have one to four bytes, so
// that a cut may fall inside one.
constexpr int window = 64;

std::string queued_killed_text(std::size_t per) {
    std::string text;
    for (int i = 0; text.size() < (2 * window + 40) * per; ++i) {
        text += std::to_string(i) + " caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 ";
    }
    while (text.size() % per != 2) {
        text += 'x';
    }
    return text;
}

// The client's look at the server's pending signals, as when it drains a
// window.
constexpr long look = SYS_pread64;

enum class QueuedMoment {
    // Halted with the server running.
    halted,
    // The server stopped before the client sends, so that its signals wait
    // there; the next client starts once the server goes on, or before.
    stopped,
    stopped_next_first,
    // The server's output blocked: its main loop, held in its write, takes
    // no queued value, and the client waits for its window to be taken.
    held,
};

struct QueuedCase {
    const char *name;
    QueuedMoment moment;
    // A stopped server is stopped once the client has queued this many
    // signals and they have been taken: 0, or a whole number of windows,
    // since the client waits for each window to be taken.
    int stopped_after;
    // Where the killed client is halted; the queued signal is counted.
    int sent;
    std::optional<long> call;
    // How many bytes of its text the killed client leaves, as a line.
    std::size_t left;
    bool next_seven_bit;
};

// Up to timeout_ms, until no queued signal waits for the server.
bool wait_until_queued_taken(pid_t pid, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (server_state::queued_pending(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class KilledQueuedClient {
  public:
    KilledQueuedClient(const QueuedWire &wire, const std::string &text, const QueuedCase &c)
        : wire_(wire), text_(text), case_(c) {}

    void start_server() {
        start_wire_server(&server_, wire_);
        pid_ = std::to_string(server_.pid);
        if (case_.moment == QueuedMoment::held && !::testing::Test::HasFatalFailure()) {
            fill_output();
        }
    }

    // Halts the client at the moment, the server stopped or held as the case
    // says, and kills it there with SIGKILL.
    void kill_at() {
        runner::Started client;
        ASSERT_TRUE(
            runner::start_program(&client, {CLIENT_PROGRAM, pid_, text_}, {.traced = true}));
        int sent = 0;
        if (is_stopped()) {
            if (case_.stopped_after > 0) {
                ASSERT_TRUE(runner::halt_at(
                    &client, {.sig_num = wire_.sig_num, .sent = case_.stopped_after, .call = look},
                    line_timeout_ms));
                ASSERT_TRUE(wait_until_queued_taken(server_.pid, line_timeout_ms));
                sent = case_.stopped_after;
            }
            ASSERT_EQ(kill(server_.pid, SIGSTOP), 0);
            ASSERT_TRUE(runner::wait_for_state(server_.pid, 'T', line_timeout_ms));
        }
        ASSERT_TRUE(runner::halt_at(
            &client, {.sig_num = wire_.sig_num, .sent = case_.sent - sent, .call = case_.call},
            line_timeout_ms));
        if (is_stopped() && case_.sent > 0) {
            EXPECT_TRUE(server_state::queued_pending(server_.pid));
        }
        if (case_.moment == QueuedMoment::held) {
            EXPECT_TRUE(server_state::queued_pending(server_.pid));
            // Let go, it can but wait for the window to be taken.
            ASSERT_TRUE(runner::release(&client));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(server_state::queued_pending(server_.pid));
        }
        ASSERT_EQ(kill(client.pid, SIGKILL), 0);
        const runner::Run run = runner::finish_program(&client, client_timeout_ms);
        EXPECT_EQ(run.end_signal, SIGKILL);
        EXPECT_EQ(run.err, "");
    }

    // The next client, and the server going on: the next client starts first
    // when the case says so, and waits for the signals left before its own
    // go; a 7-bit one's would be taken before them.
    void send_next() {
        std::vector<std::string> argv{CLIENT_PROGRAM, pid_, next_text};
        if (case_.next_seven_bit) {
            argv.insert(argv.begin() + 1, "--seven-bit");
        }
        if (case_.moment == QueuedMoment::stopped) {
            ASSERT_EQ(kill(server_.pid, SIGCONT), 0);
            ASSERT_TRUE(wait_until_queued_taken(server_.pid, line_timeout_ms));
        }
        runner::Started next;
        ASSERT_TRUE(runner::start_program(&next, argv));
        if (case_.moment == QueuedMoment::stopped_next_first) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ASSERT_EQ(kill(server_.pid, SIGCONT), 0);
        }
        if (case_.moment == QueuedMoment::held) {
            // The reader goes on, and the server with it.
            EXPECT_TRUE(runner::read_line(&server_, line_timeout_ms) == filler_);
            const runner::Run filled = runner::finish_program(&filler_client_, client_timeout_ms);
            EXPECT_EQ(filled.exit_status, 0);
            EXPECT_EQ(filled.err, "");
        }
        const runner::Run run = runner::finish_program(&next, client_timeout_ms);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
    }

    void expect_lines() {
        if (case_.left > 0) {
            const std::optional<std::string> line = runner::read_line(&server_, line_timeout_ms);
            ASSERT_TRUE(line.has_value());
            EXPECT_TRUE(*line == text_.substr(0, case_.left))
                << line->size() << " bytes where " << case_.left << " were queued";
        }
        EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), next_text);
        EXPECT_TRUE(runner::stays_quiet(&server_, 100));
    }

  private:
    bool is_stopped() const {
        return case_.moment == QueuedMoment::stopped ||
               case_.moment == QueuedMoment::stopped_next_first;
    }

    // A line longer than the output pipe, which nobody reads yet: the
    // server's main loop is held in its write.
    void fill_output() {
        const int pipe_bytes = fcntl(server_.out_fd, F_SETPIPE_SZ, 4096);
        ASSERT_GT(pipe_bytes, 0);
        filler_ = printable_text(static_cast<std::size_t>(pipe_bytes) + 1000);
        // Its client ends once the line is printed, after the reader goes on.
        ASSERT_TRUE(runner::start_program(&filler_client_, {CLIENT_PROGRAM, pid_, filler_}));
        ASSERT_TRUE(runner::output_full_within(&server_, client_timeout_ms));
    }

    const QueuedWire &wire_;
    const std::string &text_;
    const QueuedCase &case_;
    runner::Server server_;
    std::string pid_;
    std::string filler_;
    runner::Started filler_client_;
};

// On a queued wire every signal that went is the server's, whether the
// client is killed before it is taken or after: the killed client leaves
// exactly the bytes of the signals it queued, as a line printed once the
// next message begins, and the next message arrives whole.
TEST(KilledQueuedClientTest, LeavesExactlyTheBytesItQueued) {
    for (const QueuedWire &wire : queued_wires) {
        SCOPED_TRACE(wire.name);
        const std::string text = queued_killed_text(wire.bytes);
        const std::size_t length = text.size();
        const std::size_t per = wire.bytes;
        const int signals = static_cast<int>(length / per) + 1;
        const QueuedCase cases[] = {
            {"before its first signal", QueuedMoment::halted, 0, 0, std::nullopt, 0, false},
            {"inside a window", QueuedMoment::halted, 0, 10, std::nullopt, 10 * per, false},
            {"at the drain of a window", QueuedMoment::halted, 0, window, look, window * per,
             false},
            {"before its end signal", QueuedMoment::halted, 0, signals - 1, std::nullopt,
             (signals - 1) * per, false},
            {"after its end signal, at the last drain", QueuedMoment::halted, 0, signals, look,
             length, false},
            {"with a window queued at a stopped server", QueuedMoment::stopped, 0, window, look,
             window * per, false},
            {"inside a window queued at a stopped server, the next client over the 7-bit wire "
             "started meanwhile",
             QueuedMoment::stopped_next_first, 0, 10, std::nullopt, 10 * per, true},
            {"with its end queued at a stopped server, the next client started meanwhile",
             QueuedMoment::stopped_next_first, 2 * window, signals, look, length, false},
            {"at a drain, held by a server whose output is blocked", QueuedMoment::held, 0, window,
             look, window * per, false},
        };
        for (const QueuedCase &c : cases) {
            SCOPED_TRACE(c.name);
            KilledQueuedClient killed(wire, text, c);
            killed.start_server();
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            killed.kill_at();
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            killed.send_next();
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            killed.expect_lines();
        }
    }
}

} // namespace
} // namespace programs
