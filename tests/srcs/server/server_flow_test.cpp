#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.hpp"
#include "programs_fixture.hpp"
#include "queued_sender.hpp"
#include "server_state.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using server_state::senders_held;
using server_state::wait_until_held;

// Messages of first_length characters and more, numbered, whose lines
// together pass total bytes.
std::vector<std::string> numbered_messages(std::size_t total, std::size_t first_length) {
    std::vector<std::string> messages;
    std::size_t bytes = 0;
    for (std::size_t i = 0; bytes <= total; ++i) {
        messages.push_back(std::to_string(i) + ":" +
                           programs::printable_text(first_length + 97 * i));
        bytes += messages.back().size() + 1;
    }
    return messages;
}

// Reads a line for each message, each within a client's time-out, and
// expects each whole. Too long to be shown whole: where it differs tells more.
void expect_lines(runner::Server *server, const std::vector<std::string> &messages) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::optional<std::string> line =
            runner::read_line(server, programs::client_timeout_ms);
        if (!line) {
            ADD_FAILURE() << "message " << i << " never arrived";
            return;
        }
        EXPECT_TRUE(*line == messages[i])
            << "message " << i << " of " << messages[i].size() << " characters arrived as "
            << line->size() << ", differing from byte "
            << programs::first_difference(messages[i], *line);
    }
}

class ServerFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(runner::start_server(&server_, SMALL_RING_SERVER));
        const std::optional<std::string> first =
            runner::read_line(&server_, programs::line_timeout_ms);
        ASSERT_TRUE(first.has_value()) << "no process-id line";
        ASSERT_EQ(*first, std::to_string(server_.pid));
    }

    void TearDown() override {
        runner::stop_server(&server_);
    }

    runner::Server server_;
};

using ServerFlowLongSendTest = ServerFlowTest;

// The server's output blocks on a full pipe that nobody reads, its ring fills
// behind it, and the senders wait instead of losing characters. The pause
// stays well under the 5 seconds after which a client gives up on a server.
TEST_F(ServerFlowLongSendTest, SlowReaderHoldsSendersAndLosesNothing) {
    const int pipe_bytes = fcntl(server_.out_fd, F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipe_bytes, 0);
    const std::vector<std::string> messages =
        numbered_messages(SMALL_RING_SLOTS + static_cast<std::size_t>(pipe_bytes) + 1000, 1500);

    // One client after the other: two at once would mix their bits.
    std::vector<runner::Run> runs(messages.size());
    std::atomic<std::size_t> finished{0};
    std::thread clients([&] {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            runs[i] = runner::run_program(
                {CLIENT_PROGRAM, "--seven-bit", std::to_string(server_.pid), messages[i]},
                programs::client_timeout_ms);
            ++finished;
        }
    });

    const bool held = wait_until_held(server_.pid, programs::client_timeout_ms);
    const std::size_t finished_when_held = finished.load();
    if (held) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_TRUE(held) << "the server never held its senders";
    EXPECT_LT(finished_when_held, messages.size()) << "no client was left to wait";

    expect_lines(&server_, messages);
    // Every client ends within its own time-out, so this wait is bounded too.
    clients.join();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_TRUE(runs[i].finished) << "client " << i;
        EXPECT_EQ(runs[i].exit_status, 0) << "client " << i << ": " << runs[i].err;
        EXPECT_EQ(runs[i].err, "") << "client " << i;
    }
    EXPECT_FALSE(senders_held(server_.pid));
    EXPECT_TRUE(runner::stays_quiet(&server_, 50));
}

// The same on the queued wires, the test process queueing the values as the
// client does: the queued carriers are taken only by the main loop, so while
// it is held in its write the values wait in the kernel's queue, in order,
// the sender waits for them, and all arrive whole once the reader goes on.
TEST_F(ServerFlowLongSendTest, SlowReaderHoldsQueuedSendersAndLosesNothing) {
    const int pipe_bytes = fcntl(server_.out_fd, F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipe_bytes, 0);
    for (const queued::Wire wire : {queued::Wire::queued, queued::Wire::wide}) {
        SCOPED_TRACE(wire == queued::Wire::wide ? "wide" : "queued");
        // Each longer than a window of 64 wide values, after which the sender
        // waits for them to be taken.
        const std::vector<std::string> messages =
            numbered_messages(static_cast<std::size_t>(pipe_bytes) + 4000, 2000);
        std::atomic<bool> sent{true};
        std::atomic<bool> done{false};
        std::thread sender([&] {
            for (const std::string &text : messages) {
                if (!queued::send_message(server_.pid, text, programs::client_timeout_ms, true,
                                          wire)) {
                    sent = false;
                    break;
                }
            }
            done = true;
        });

        const bool waited =
            server_state::wait_until_queued_pending(server_.pid, programs::client_timeout_ms);
        EXPECT_TRUE(waited) << "no value ever waited";
        if (waited) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_TRUE(server_state::queued_pending(server_.pid)) << "no value waited a second";
            EXPECT_FALSE(done) << "the sender did not wait";
        }

        expect_lines(&server_, messages);
        // The sender ends within its own time-out, so this wait is bounded too.
        sender.join();
        EXPECT_TRUE(sent);
        EXPECT_FALSE(senders_held(server_.pid));
        EXPECT_TRUE(runner::stays_quiet(&server_, 50));
    }
}

// Clients send one after another, pausing past the spin window between
// messages, while the reader stops until the ring is full and the senders
// held, then reads on until the server sleeps between two clients, and
// again: the server goes from held senders to polling to sleeping, and loses
// nothing. Load only lengthens the pauses past the spin windows, and each
// sleep is waited for, not assumed.
TEST_F(ServerFlowLongSendTest, SlowReaderLosesNothingWhileTheServerSleepsBetweenHolds) {
    ASSERT_GT(fcntl(server_.out_fd, F_SETPIPE_SZ, 4096), 0);
    constexpr int cycles = 3;
    constexpr auto between_clients = std::chrono::milliseconds(300);
    // Past both spin windows, and past the second after which a held
    // client looks only a few times a second.
    constexpr auto stopped = std::chrono::milliseconds(1'200);
    std::vector<std::string> messages;
    for (int i = 0; i < 100; ++i) {
        messages.push_back(std::to_string(i) + ":" +
                           programs::printable_text(1500 + 97 * i % 1000));
    }

    std::vector<runner::Run> runs(messages.size());
    std::atomic<bool> enough{false};
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> done{false};
    std::thread clients([&] {
        for (std::size_t i = 0; i < messages.size() && !enough; ++i) {
            runs[i] = runner::run_program(
                {CLIENT_PROGRAM, "--seven-bit", std::to_string(server_.pid), messages[i]},
                programs::client_timeout_ms);
            sent = i + 1;
            std::this_thread::sleep_for(between_clients);
        }
        done = true;
    });

    std::vector<std::string> lines;
    const auto read_some_lines = [&] {
        if (std::optional<std::string> line = runner::read_line(&server_, 5)) {
            lines.push_back(std::move(*line));
        }
    };
    int cycle = 0;
    for (; cycle < cycles; ++cycle) {
        if (!wait_until_held(server_.pid, programs::client_timeout_ms)) {
            ADD_FAILURE() << "the server did not hold its senders in cycle " << cycle;
            break;
        }
        std::this_thread::sleep_for(stopped);
        // A client's message, a pause, and the spin window after it.
        const auto deadline = Clock::now() + std::chrono::milliseconds(programs::line_timeout_ms);
        while (!server_state::sleeps_for_a_bit(server_.pid) && Clock::now() < deadline) {
            read_some_lines();
        }
        if (!server_state::sleeps_for_a_bit(server_.pid)) {
            ADD_FAILURE() << "the server did not sleep in cycle " << cycle;
            break;
        }
    }
    enough = true;
    // Every client ends within its own time-out, so this wait is bounded too.
    const auto deadline = Clock::now() + std::chrono::milliseconds(2 * programs::client_timeout_ms);
    while (!(done && lines.size() >= sent) && Clock::now() < deadline) {
        read_some_lines();
    }
    clients.join();

    EXPECT_EQ(cycle, cycles);
    ASSERT_EQ(lines.size(), sent.load());
    for (std::size_t i = 0; i < sent; ++i) {
        EXPECT_TRUE(lines[i] == messages[i])
            << "message " << i << " of " << messages[i].size() << " characters arrived as "
            << lines[i].size() << ", differing from byte "
            << programs::first_difference(messages[i], lines[i]);
        EXPECT_TRUE(runs[i].finished) << "client " << i;
        EXPECT_EQ(runs[i].exit_status, 0) << "client " << i << ": " << runs[i].err;
        EXPECT_EQ(runs[i].err, "") << "client " << i;
    }
    EXPECT_FALSE(senders_held(server_.pid));
    EXPECT_TRUE(runner::stays_quiet(&server_, 50));
}

} // namespace
