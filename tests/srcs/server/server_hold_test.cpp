#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "queued_values.hpp"
#include "server.hpp"
#include "server_driver.hpp"

// Built with a ring of 16 slots.

namespace {

using driver::bits_held;
using driver::queued_held;
using driver::waiting_characters;

static_assert(handover_slots == 16 && queued_room == 4);

class ServerHoldTest : public driver::StepsTest {};

std::uint64_t bytes_value(unsigned int count, bool end) {
    const unsigned char bytes[] = {'x', 'y', 'z'};
    return queued_value(bytes, count, false, end);
}

// What a step does, times over: a 7-bit character by hand ('c'), a queued
// value of count bytes without its end ('q') or with it ('e'), or the main
// loop's passes until the ring is empty ('d'); then how many slots wait and
// which carriers are held.
struct Step {
    char action;
    unsigned int count;
    int times;
    unsigned int waiting;
    bool bits;
    bool queued;
};

void take(const Step &step) {
    switch (step.action) {
    case 'c':
        driver::deliver('h');
        break;
    case 'q':
    case 'e':
        driver::raise_queued(bytes_value(step.count, step.action == 'e'));
        break;
    default:
        driver::printed_after_drain();
        break;
    }
}

// The 7-bit wire's hold point stays where it was, at a full ring; the queued
// signal is held while fewer slots are free than one value may fill, by
// whichever handler leaves them so; the main loop lets both in again.
TEST_F(ServerHoldTest, EachCarrierIsHeldWhereItsNextSignalMightFindNoRoom) {
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"7-bit characters",
         {{'c', 0, 12, 12, false, false},
          {'c', 0, 1, 13, false, true},
          {'c', 0, 2, 15, false, true},
          {'c', 0, 1, 16, true, true},
          {'d', 0, 1, 0, false, false}}},
        {"queued values, then 7-bit characters to the full ring",
         {{'q', 3, 4, 12, false, false},
          {'q', 1, 1, 13, false, true},
          {'c', 0, 3, 16, true, true},
          {'d', 0, 1, 0, false, false}}},
        {"a value with its end that fills the ring",
         {{'q', 3, 4, 12, false, false},
          {'e', 3, 1, 16, true, true},
          {'d', 0, 1, 0, false, false}}},
        {"a value that leaves room for one more",
         {{'q', 3, 3, 9, false, false},
          {'e', 2, 1, 12, false, false},
          {'e', 0, 1, 13, false, true},
          {'d', 0, 1, 0, false, false}}},
        {"a 7-bit character fills what a value left",
         {{'q', 3, 5, 15, false, true}, {'c', 0, 1, 16, true, true}, {'d', 0, 1, 0, false, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver::reset();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step &step = c.steps[i];
            SCOPED_TRACE(i);
            for (int n = 0; n < step.times; ++n) {
                take(step);
            }
            EXPECT_EQ(waiting_characters(), step.waiting);
            EXPECT_EQ(bits_held(), step.bits);
            EXPECT_EQ(queued_held(), step.queued);
        }
        unblock_carriers();
    }
}

// Senders that wait while their carrier is held, as the kernel makes them:
// queued messages and 7-bit ones in turn, through a ring far smaller than
// them, arrive whole and in order, and the ring never overflows.
TEST_F(ServerHoldTest, HeldSendersGoOnOnceThereIsRoomAndLoseNothing) {
    std::string printed;
    std::string expected;
    const auto take_while = [&printed](bool (*held)()) {
        while (held()) {
            printed += driver::take_one();
        }
    };
    for (int round = 0; round < 4; ++round) {
        const std::string queued_text = std::string(40 + round, 'q') + std::to_string(round);
        for (const std::uint64_t value : queued::values_of(queued_text)) {
            take_while(queued_held);
            driver::raise_queued(value);
            ASSERT_LE(waiting_characters(), handover_slots);
        }
        const std::string bits = driver::bits_of(std::string(20, 'b') + '\0');
        for (const char bit : bits) {
            take_while(bits_held);
            driver::raise_bit(bit == '1');
            ASSERT_LE(waiting_characters(), handover_slots);
        }
        expected += queued_text + "\n" + std::string(20, 'b') + "\n";
    }
    printed += driver::printed_after_drain();
    EXPECT_EQ(printed, expected);
    EXPECT_FALSE(bits_held());
    EXPECT_FALSE(queued_held());
}

} // namespace
