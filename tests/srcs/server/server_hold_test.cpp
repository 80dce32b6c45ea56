#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "queued_values.hpp"
#include "server.hpp"
#include "server_driver.hpp"

// Built with a ring of 32 slots.

namespace {

using driver::bits_held;
using driver::waiting_characters;

static_assert(handover_slots == 32);

class ServerHoldTest : public driver::StepsTest {};

// What a step does, times over: a 7-bit character by hand ('c'), a wide
// value of count bytes and its end run by the handler in the idle sleep
// ('w'), a queued value of three bytes sent for real, waiting in the kernel
// ('q'), or the main loop's passes until nothing waits ('d'); then how many
// slots wait and whether the bits are held.
struct Step {
    char action;
    unsigned int count;
    int times;
    unsigned int waiting;
    bool bits;
};

void take(const Step &step) {
    switch (step.action) {
    case 'c':
        driver::deliver('h');
        break;
    case 'w': {
        siginfo_t info = queued::wide_value(std::string(step.count, 'w'), false, true);
        driver::raise_queued_info(&info, wide_signal);
        break;
    }
    case 'q':
        driver::send_to_self(driver::queued_info(
            queued_value(reinterpret_cast<const unsigned char *>("xyz"), 3, false, false)));
        break;
    default:
        driver::printed_after_drain();
        break;
    }
}

// The bits are held at a full ring, whichever handler filled it, and the
// main loop lets them in again; values that wait in the kernel take no room.
TEST_F(ServerHoldTest, TheBitsAreHeldAtAFullRing) {
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"7-bit characters",
         {{'c', 0, 31, 31, false}, {'c', 0, 1, 32, true}, {'d', 0, 1, 0, false}}},
        {"a wide value from the idle sleep, then 7-bit characters",
         {{'w', wide_bytes_most, 1, wide_bytes_most + 1, false},
          {'c', 0, 2, 31, false},
          {'c', 0, 1, 32, true},
          {'d', 0, 1, 0, false}}},
        {"queued values waiting in the kernel",
         {{'q', 0, 40, 0, false}, {'c', 0, 32, 32, true}, {'d', 0, 1, 0, false}}},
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
        }
    }
}

// 7-bit senders that wait while their carriers are held, as the kernel makes
// them, and queued and wide messages between them, which wait in the kernel
// until the main loop takes them (the next sender waits for them to be
// taken): through a ring far smaller than them, every message arrives whole
// and in order, and the ring never overflows.
TEST_F(ServerHoldTest, HeldSendersGoOnOnceThereIsRoomAndLoseNothing) {
    std::string printed;
    std::string expected;
    for (int round = 0; round < 4; ++round) {
        const std::string queued_text = std::string(40 + round, 'q') + std::to_string(round);
        for (const std::uint64_t value : queued::values_of(queued_text)) {
            driver::send_to_self(driver::queued_info(value));
        }
        for (const siginfo_t &info : queued::wide_values_of(queued_text)) {
            driver::send_to_self(info);
        }
        printed += driver::printed_after_drain();
        const std::string bits = driver::bits_of(std::string(40, 'b') + '\0');
        for (const char bit : bits) {
            while (bits_held()) {
                printed += driver::take_one();
            }
            driver::raise_bit(bit == '1');
            ASSERT_LE(waiting_characters(), handover_slots);
        }
        expected += queued_text + "\n" + queued_text + "\n" + std::string(40, 'b') + "\n";
    }
    printed += driver::printed_after_drain();
    EXPECT_EQ(printed, expected);
    EXPECT_FALSE(bits_held());
}

} // namespace
