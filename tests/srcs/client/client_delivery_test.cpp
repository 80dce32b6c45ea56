#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "program_runner.hpp"
#include "programs_fixture.hpp"

// Each of these depends on timing: it counts the client's wake-ups over
// seconds of wall time and times how soon it goes on or ends. They run alone.
// The 7-bit wire, whose first bit waits alone at the stopped server.

namespace programs {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the process has gone to sleep of its own accord.
std::optional<long> voluntary_switches(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::optional<long> switches;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        long value = 0;
        if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &value) == 1) {
            switches = value;
            break;
        }
    }
    std::fclose(file);
    return switches;
}

class ClientDeliveryTest : public ProgramsTest {
  protected:
    // Stops the server and starts a client of a one-character message, whose
    // first signal then waits; the moment it is seen waiting is returned.
    void start_waiting_client(runner::Started *started, Clock::time_point *first_waits) {
        ASSERT_EQ(kill(server_.pid, SIGSTOP), 0);
        ASSERT_TRUE(runner::wait_for_state(server_.pid, 'T', line_timeout_ms));
        ASSERT_TRUE(runner::start_program(started, {CLIENT_PROGRAM, "--seven-bit", pid_, "x"}));
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!runner::bit_pending(server_.pid) && Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        ASSERT_TRUE(runner::bit_pending(server_.pid)) << "no signal from the client";
        *first_waits = Clock::now();
    }
};

// Timed: wake-ups a second, when the stall notice comes, and how soon it goes on or ends.
using ClientDeliveryTimedTest = ClientDeliveryTest;

// Past its first second a waiting client looks only a few times a second,
// where it once looked a thousand times; its stall notice still comes at
// 5 s, and it sees the server go on within a quarter of a second of that.
TEST_F(ClientDeliveryTimedTest, WaitsOnAStoppedServerAsleepAndGoesOnSoonAfterIt) {
    runner::Started started;
    Clock::time_point first_waits;
    start_waiting_client(&started, &first_waits);
    if (HasFatalFailure()) {
        return;
    }
    std::this_thread::sleep_until(first_waits + milliseconds(1'200));
    const std::optional<long> before = voluntary_switches(started.pid);
    const auto counted_from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::optional<long> after = voluntary_switches(started.pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - counted_from).count();
    ASSERT_TRUE(before.has_value() && after.has_value()) << "no switches in /proc";
    EXPECT_LT(static_cast<double>(*after - *before) / seconds, 20.0)
        << *after - *before << " wake-ups in " << seconds << " s";

    pollfd notice{started.err_fd, POLLIN, 0};
    ASSERT_EQ(poll(&notice, 1, 10'000), 1) << "no stall notice";
    const auto noticed_after = Clock::now() - first_waits;
    EXPECT_GE(noticed_after, milliseconds(4'900));
    EXPECT_LT(noticed_after, milliseconds(6'000));

    ASSERT_EQ(kill(server_.pid, SIGCONT), 0);
    const auto continued = Clock::now();
    const runner::Run run = runner::finish_program(&started, client_timeout_ms);
    // A quarter of a second's nap, the rest of a short message, and a margin
    // for a loaded machine.
    EXPECT_LT(Clock::now() - continued, milliseconds(750));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "client: server " + pid_ +
                           " has taken no signal for 5 seconds; waiting (Ctrl-C ends)\n");
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "x");
}

// An interrupt cuts the client's nap short, wherever in the nap it comes.
TEST_F(ClientDeliveryTimedTest, WaitingOnAStoppedServerEndsAtOnceWhenInterrupted) {
    for (const int wait_ms : {1'100, 1'180, 1'270}) {
        SCOPED_TRACE(wait_ms);
        runner::Started started;
        Clock::time_point first_waits;
        start_waiting_client(&started, &first_waits);
        if (HasFatalFailure()) {
            return;
        }
        std::this_thread::sleep_until(first_waits + milliseconds(wait_ms));
        ASSERT_EQ(kill(started.pid, SIGINT), 0);
        const auto interrupted = Clock::now();
        const runner::Run run = runner::finish_program(&started, client_timeout_ms);
        EXPECT_LT(Clock::now() - interrupted, milliseconds(150));
        EXPECT_EQ(run.end_signal, SIGINT);
        EXPECT_NE(run.err.find("client: interrupted after 0 of 1 characters"), std::string::npos)
            << run.err;
        // The next client's first signal must not be taken for this one's.
        ASSERT_EQ(kill(server_.pid, SIGCONT), 0);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (runner::bit_pending(server_.pid) && Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        ASSERT_FALSE(runner::bit_pending(server_.pid));
    }
}

} // namespace
} // namespace programs
