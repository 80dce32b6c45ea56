#ifndef SERVER_DRIVER_HPP
#define SERVER_DRIVER_HPP

// Drives the server's handlers and main-loop pass in process, as the kernel
// and the main loop would: a handler never runs while its signal is blocked,
// and returns to a mask that it may have changed. Compiled into each test
// with the same ring size as the steps it drives.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "../program_runner.hpp"
#include "server.hpp"

namespace driver {

sigset_t blocked_now();
// SIGUSR1 and SIGUSR2 both blocked, as a full ring leaves them.
bool bits_held();

// Raises a bit's handler; info is null as for a handler called without the
// signal's information.
void raise_bit(bool one, siginfo_t *info = nullptr);
// Raises the queued carriers' handler as the idle sleep lets it run, with
// value and the code the kernel gives the information (SI_QUEUE for a value
// queued with sigqueue).
void raise_queued(std::uint64_t value, int code = SI_QUEUE);
// The same with info as it stands, null among others, for its signal.
void raise_queued_info(siginfo_t *info, int sig_num = queued_signal);
// A bit with the information that a sender queues along.
siginfo_t bit_info(bool one, int code, int value);

// The information of a queued value, as a sender writes it.
siginfo_t queued_info(std::uint64_t value, int code = SI_QUEUE);
// Queues info to this process for real, as a sender does, to wait in the
// kernel (the carriers are blocked, as in the server) for the main loop.
void send_to_self(siginfo_t info);

using runner::bits_of;
// Seven bits each, by hand as kill sends them, and the terminator.
void deliver(char c);
void deliver_message(const std::string &text);
// A message as this project's client queues it.
void queue_message(const std::string &text);

unsigned int waiting_characters();
// The text held so far, its pieces joined here in order.
std::string held_text();
// Passes of the main loop until the ring is empty and no queued carrier
// waits.
void drain();
// One pass of the main loop, the ring's and the kernel's; what it printed.
std::string take_one();
// What the main loop prints for everything delivered so far.
std::string printed_after_drain();

// A fresh record, the text of the last released, for a case within a case.
void reset();

// A fresh record for every case, the carriers' mask as the server settles
// it; nothing failing, held or waiting after it.
class StepsTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace driver

#endif
