#ifndef CLIENT_PACE_HPP
#define CLIENT_PACE_HPP

// Every wait the client makes, in one table.

#include "monotonic_clock.hpp"

struct s_nap {
    std::int64_t after_ns;
    std::int64_t nap_ns;
};
typedef struct s_nap t_nap;

// Nothing comes back from the server, so the client watches its pending
// signals in /proc; each field says why it is what it is.
struct s_pace {
    // A running server takes a bit within a few microseconds: the first look
    // comes inside the pause, and the next bit waits the pause out, since two
    // pending bits of one kind would merge.
    std::int64_t first_look_ns;
    std::int64_t bit_pause_ns;
    // A server slow to take a bit is given the client's core rather than a
    // stream of reads (beside twice as many spinners as cores this paced
    // fastest): spin, then a thousand looks a second, then, after a second
    // without a signal taken (a stopped or held server), four a second, which
    // still sees it go on within a quarter of a second.
    t_nap naps[3];
    // When a wait is told (the notices print these seconds).
    std::int64_t stall_notice_ns;
    // After an interrupt, a signal that has waited this long ends the send
    // where it stands: the next sender's marks put the server back in frame.
    std::int64_t give_up_ns;
    // A waiter for the lock wakes this often to keep its line up and see an
    // interrupt.
    std::int64_t lock_refresh_ns;
    // The progress line's start and refresh (why: start_progress).
    std::int64_t progress_after_ns;
    std::int64_t progress_every_ns;
    // The queued wires never merge: this many signals go before the client
    // waits for them to be taken, so that it never holds more of the user's
    // queue than that.
    unsigned int window;
    // A full queue frees up as others' signals are taken: back off, doubling,
    // and never drop a byte.
    std::int64_t back_off_first_ns;
    std::int64_t back_off_most_ns;
    // Where the queue's limit cannot be read, a queue full this long at the
    // first signal is taken for a limit of 0, and the 7-bit wire takes over.
    std::int64_t fall_back_ns;
    // A client waiting for its line to be printed is woken by the page, and
    // looks this often at whether the server is still there.
    std::int64_t print_look_ns;
};
typedef struct s_pace t_pace;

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
