#include <csignal>
#include <ctime>

#include "server.hpp"

namespace {

constexpr long ns_per_s = 1'000'000'000L;
// Waking a sleeping task costs far more than a signal's pace on a loaded
// machine, so the loop spins on while a sender may still be at work: long
// within a message, whose next bit is due at any moment, and shorter after
// one, where the next sender often follows at once.
constexpr long spin_in_message_ns = ns_per_s;
constexpr long spin_after_message_ns = ns_per_s / 10;

long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * ns_per_s + now.tv_nsec;
}

bool ring_is_empty() {
    return handover.head.load(std::memory_order_acquire) ==
           handover.tail.load(std::memory_order_relaxed);
}

bool in_message() {
    return message.count_bits.load(std::memory_order_relaxed) != 0 ||
           (message.text != nullptr && message.text[0] != '\0');
}

// With both signals blocked, a bit that comes after the last look stays
// pending, and sigsuspend takes it the moment it opens them, so no bit is
// left waiting while the loop sleeps. A sender held behind a full ring has
// work waiting for the loop, which never sleeps then. A handler that ran in
// sigsuspend returns to the blocked mask; it stays blocked when that handler
// has just held the senders, until the loop has made room.
void sleep_until_a_bit(unsigned int bits_seen) {
    const sigset_t carriers = carrier_signals();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &carriers, &before);
    if (handover.bits.load(std::memory_order_relaxed) == bits_seen && ring_is_empty()) {
        sigset_t open = before;
        sigdelset(&open, SIGUSR1);
        sigdelset(&open, SIGUSR2);
        sigsuspend(&open);
    }
    if (!handover.senders_held.load(std::memory_order_acquire)) {
        unblock_carriers();
    }
}

} // namespace

void start_idle_watch(t_idle_watch *watch) {
    watch->bits_seen = handover.bits.load(std::memory_order_relaxed);
    watch->since_ns = now_ns();
}

void rest_when_idle(t_idle_watch *watch) {
    const unsigned int bits = handover.bits.load(std::memory_order_relaxed);
    if (bits != watch->bits_seen || !ring_is_empty()) {
        watch->bits_seen = bits;
        watch->since_ns = now_ns();
        return;
    }
    const long spin_ns = in_message() ? spin_in_message_ns : spin_after_message_ns;
    if (now_ns() - watch->since_ns < spin_ns) {
        return;
    }
    sleep_until_a_bit(bits);
    start_idle_watch(watch);
}
