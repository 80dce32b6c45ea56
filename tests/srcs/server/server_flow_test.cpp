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

namespace {

using Clock = std::chrono::steady_clock;

bool senders_held(pid_t pid) {
    constexpr unsigned long both = (1UL << (SIGUSR1 - 1)) | (1UL << (SIGUSR2 - 1));
    // Blocked by the server's thread.
    const std::optional<unsigned long> mask = runner::status_mask(pid, "SigBlk");
    return mask && (*mask & both) == both;
}

// Waits up to timeout_ms for the server to hold its senders.
bool wait_until_held(pid_t pid, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!senders_held(pid)) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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

// The server's output blocks on a full pipe that nobody reads, its ring fills
// behind it, and the senders wait instead of losing characters. The pause
// stays well under the 5 seconds after which a client gives up on a server.
TEST_F(ServerFlowTest, SlowReaderHoldsSendersAndLosesNothing) {
    const int pipe_bytes = fcntl(server_.out_fd, F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipe_bytes, 0);
    std::vector<std::string> messages;
    std::size_t total = 0;
    for (int i = 0; total <= SMALL_RING_SLOTS + static_cast<std::size_t>(pipe_bytes) + 1000; ++i) {
        messages.push_back(std::to_string(i) + ":" + programs::printable_text(1500 + 97 * i));
        total += messages.back().size() + 1;
    }

    // One client after the other: two at once would mix their bits.
    std::vector<runner::Run> runs(messages.size());
    std::atomic<std::size_t> finished{0};
    std::thread clients([&] {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            runs[i] =
                runner::run_program({CLIENT_PROGRAM, std::to_string(server_.pid), messages[i]},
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

    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::optional<std::string> line =
            runner::read_line(&server_, programs::client_timeout_ms);
        if (!line) {
            ADD_FAILURE() << "message " << i << " never arrived";
            break;
        }
        // Too long to be shown whole: where it differs tells more.
        EXPECT_TRUE(*line == messages[i])
            << "message " << i << " of " << messages[i].size() << " characters arrived as "
            << line->size() << ", differing from byte "
            << programs::first_difference(messages[i], *line);
    }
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

} // namespace
