#ifndef CLIENT_PACE_HPP
#define CLIENT_PACE_HPP

// Every wait the client makes, in one table.

#include "monotonic_clock.hpp"

struct s_nap {
    std::int64_t after_ns;
    std::int64_t nap_ns;
};
typedef struct s_nap t_nap;

struct s_pace {
    std::int64_t first_look_ns;
    std::int64_t bit_pause_ns;
    t_nap naps[3];
    std::int64_t stall_notice_ns;
    std::int64_t give_up_ns;
    std::int64_t lock_refresh_ns;
    std::int64_t progress_after_ns;
    std::int64_t progress_every_ns;
    unsigned int window;
    std::int64_t back_off_first_ns;
    std::int64_t back_off_most_ns;
    std::int64_t fall_back_ns;
    std::int64_t print_look_ns;
};
typedef struct s_pace t_pace;

// Nothing comes back from the server, so the client watches its pending
// signals in /proc. On the 7-bit wire two pending bits of one kind would
// merge, so each bit waits until it is taken: a running server takes one
// within a few microseconds, so the first look comes inside the pause, and
// the next bit waits the pause out. A server slow to take it is given the
// client's core rather than a stream of reads (beside twice as many spinners
// as cores this paced fastest): the wait spins, then naps, at a thousand
// looks a second, then, once a second has gone without a signal taken (a
// stopped or held server), four a second, which still sees it go on within
// a quarter of a second. At 5 seconds it says that it waits; after an
// interrupt, a signal that has waited a second ends the send where it stands,
// since the next sender's marks put the server back in frame. A waiter for
// the lock wakes four times a second to keep its line up and see an
// interrupt. The progress line shows once a send has run for a second, four
// times a second. The queued wires never merge, so they send a window of
// signals and wait for them to be taken; where the receiving user's queue
// is full they back off, doubling, and never drop a byte. Only a limit of 0
// on that queue, or where the limit cannot be read a queue that has stayed
// full for a second at the first signal, makes the client fall back to the
// 7-bit wire. Once the message is in, a client waiting for its line to be
// printed is woken by the server's status page, and looks at whether the
// server is still there 20 times a second.
constexpr t_pace pace{
    .first_look_ns = 3'000,
    .bit_pause_ns = 10'000,
    .naps = {{20'000, 20'000}, {10'000'000, 1'000'000}, {ns_per_s, ns_per_s / 4}},
    .stall_notice_ns = 5 * ns_per_s,
    .give_up_ns = ns_per_s,
    .lock_refresh_ns = ns_per_s / 4,
    .progress_after_ns = ns_per_s,
    .progress_every_ns = ns_per_s / 4,
    .window = 64,
    .back_off_first_ns = 50'000,
    .back_off_most_ns = 10'000'000,
    .fall_back_ns = ns_per_s,
    .print_look_ns = ns_per_s / 20,
};

#endif
