#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "program_runner.hpp"
#include "programs_fixture.hpp"
#include "queued_sender.hpp"
#include "queued_values.hpp"
#include "server_state.hpp"

// Each of these depends on timing: it waits for the server's spin windows to
// pass, measures processor time over wall time, or paces bits around those
// windows. They run alone.

namespace {

using Clock = std::chrono::steady_clock;
using programs::line_timeout_ms;
using server_state::wait_until_asleep;

// Well past the longest spin window, a second, even on a loaded machine.
constexpr int asleep_timeout_ms = 20'000;

// An idle server may use at most 2 % of the wall time, which a server that
// wakes now and then to spin, or never sleeps, exceeds many times over.
void expect_idle_costs_nothing(pid_t pid, std::chrono::milliseconds span) {
    const std::optional<long> before = server_state::processor_time_ms(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    const std::optional<long> after = server_state::processor_time_ms(pid);
    const auto wall_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    ASSERT_TRUE(before.has_value() && after.has_value()) << "no processor time in /proc";
    EXPECT_LT(*after - *before, wall_ms / 50)
        << *after - *before << " ms of processor time in " << wall_ms << " ms";
}

std::string terminated_bits(const std::string &text) {
    return runner::bits_of(text) + std::string(7, '0');
}

// Timed: processor time against the wall clock, and bits paced to come as it falls asleep.
using ServerIdleTimedTest = programs::ProgramsTest;

TEST_F(ServerIdleTimedTest, SleepsWhenIdleAndAfterAMessageAndWakesForTheNext) {
    ASSERT_TRUE(wait_until_asleep(server_.pid, asleep_timeout_ms)) << "it never slept";
    expect_idle_costs_nothing(server_.pid, std::chrono::seconds(3));
    expect_round_trip(programs::printable_text(3'000));
    ASSERT_TRUE(wait_until_asleep(server_.pid, asleep_timeout_ms))
        << "it never slept after the message";
    expect_idle_costs_nothing(server_.pid, std::chrono::seconds(3));
    expect_round_trip("sent to a sleeping server");
}

// The sleep opens the queued carriers, which are blocked everywhere else,
// as it opens the bits: a sender on either queued wire never waits on a
// sleeping server, whose handler takes the first value and the main loop
// the rest.
TEST_F(ServerIdleTimedTest, WakesForAQueuedMessage) {
    for (const queued::Wire wire : {queued::Wire::queued, queued::Wire::wide}) {
        for (const std::string text : {"queued to a sleeping server, a few values long", "again"}) {
            ASSERT_TRUE(wait_until_asleep(server_.pid, asleep_timeout_ms)) << "it never slept";
            ASSERT_TRUE(
                queued::send_message(server_.pid, text, programs::client_timeout_ms, true, wire));
            EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), text);
        }
    }
}

// A queued sender at work keeps the server awake as bits do: values paced
// far inside the second of spinning within a message, for longer than it,
// find it spinning every time it is looked at.
TEST_F(ServerIdleTimedTest, StaysAwakeWhileQueuedValuesCome) {
    const std::string text = programs::printable_text(3 * 100);
    const std::vector<std::uint64_t> values = queued::values_of(text);
    std::atomic<bool> done{false};
    std::atomic<bool> sent{true};
    std::thread sender([&] {
        for (const std::uint64_t value : values) {
            if (!queued::send(server_.pid, {value}, programs::client_timeout_ms)) {
                sent = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        done = true;
    });
    // From the moment the message has begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int looks = 0;
    int asleep = 0;
    while (!done) {
        ++looks;
        asleep += server_state::sleeps_for_a_bit(server_.pid) ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_GT(looks, 100);
    EXPECT_EQ(asleep, 0) << "asleep at " << asleep << " of " << looks << " looks";
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), text);
}

// Where a hand sender, sending unmarked bits, pauses in the middle of a
// message: the server sleeps there too, and keeps what it holds.
struct Unfinished {
    const char *name;
    std::size_t bits_before;
};

void PrintTo(const Unfinished &unfinished, std::ostream *out) {
    *out << unfinished.name;
}

class ServerIdleUnfinishedTest : public programs::ProgramsTest,
                                 public ::testing::WithParamInterface<Unfinished> {};
using ServerIdleUnfinishedTimedTest = ServerIdleUnfinishedTest;

TEST_P(ServerIdleUnfinishedTimedTest, SleepsAndKeepsWhatItHolds) {
    const std::string text = "half done";
    const std::string bits = terminated_bits(text);
    ASSERT_TRUE(runner::send_bits(server_.pid, bits.substr(0, GetParam().bits_before)));
    ASSERT_TRUE(wait_until_asleep(server_.pid, asleep_timeout_ms)) << "it never slept";
    expect_idle_costs_nothing(server_.pid, std::chrono::seconds(2));
    ASSERT_TRUE(runner::send_bits(server_.pid, bits.substr(GetParam().bits_before)));
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), text);
}

INSTANTIATE_TEST_SUITE_P(Moments, ServerIdleUnfinishedTimedTest,
                         ::testing::Values(Unfinished{"BetweenCharacters", 4 * 7},
                                           Unfinished{"InsideACharacter", 4 * 7 + 3}),
                         [](const ::testing::TestParamInfo<Unfinished> &info) {
                             return std::string(info.param.name);
                         });

// Bits sent by hand: between messages, pausing around the 100 ms after
// which the server sleeps, counted from the moment the line came; inside one,
// around the second, counted from the moment the bit before was taken. Some
// come as the server looks once more, some as it blocks the signals, some
// once it sleeps: none may be lost, and no line may wait for a later bit.
TEST_F(ServerIdleTimedTest, BitsThatComeAsItFallsAsleepAllArrive) {
    for (int pause_ms = 88; pause_ms <= 112; ++pause_ms) {
        const std::string text = "after " + std::to_string(pause_ms) + " ms";
        ASSERT_TRUE(runner::send_bits(server_.pid, terminated_bits(text)));
        ASSERT_EQ(runner::read_line(&server_, line_timeout_ms), text);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    const std::string text = "paused inside";
    const std::string bits = terminated_bits(text);
    // On character boundaries and inside characters.
    const std::vector<std::pair<std::size_t, int>> pauses{
        {7, 990}, {10, 1'000}, {21, 1'010}, {30, 995}};
    std::size_t from = 0;
    for (const auto &[until, pause_ms] : pauses) {
        ASSERT_TRUE(runner::send_bits(server_.pid, bits.substr(from, until - from)));
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        from = until;
    }
    ASSERT_TRUE(runner::send_bits(server_.pid, bits.substr(from)));
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), text);
    EXPECT_TRUE(runner::stays_quiet(&server_, 50));
}

} // namespace
