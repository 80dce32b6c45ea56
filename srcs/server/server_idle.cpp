#include <csignal>

#include "monotonic_clock.hpp"
#include "server.hpp"

namespace {

// Waking a sleeping task costs far more than a signal's pace on a loaded
// machine, so the loop spins on while a sender may still be at work: long
// within a message, whose next signal is due at any moment, and shorter
// after one, where the next sender often follows at once.
constexpr std::int64_t spin_in_message_ns = ns_per_s;
constexpr std::int64_t spin_after_message_ns = ns_per_s / 10;

// Signals that a handler took, and values that the main loop took itself.
unsigned int signals_so_far() {
    return handover.signals.load(std::memory_order_relaxed) + handover.values_taken;
}

bool ring_is_empty() {
    return handover_head() == handover_tail();
}

bool in_message() {
    return message.count_bits.load(std::memory_order_relaxed) != 0 || message.text_lost ||
           (message.text != nullptr && message.text[0] != '\0');
}

// With every carrier blocked, a signal that comes after the last look stays
// pending, and sigsuspend takes it the moment it opens them, so no signal is
// left waiting while the loop sleeps; the queued carriers are open only
// there, and their one handler that runs finds the ring empty. A sender held
// behind a full ring has work waiting for the loop, which never sleeps then.
// A handler that ran in sigsuspend returns to the blocked mask; the bits, if
// it has just held them, stay blocked until the loop has made room.
void sleep_until_a_signal(unsigned int signals_seen) {
    const sigset_t carriers = carrier_signals();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &carriers, &before);
    if (signals_so_far() == signals_seen && ring_is_empty()) {
        sigset_t open = before;
        for (int sig_num = 1; sig_num < NSIG; ++sig_num) {
            if (sigismember(&carriers, sig_num) == 1) {
                sigdelset(&open, sig_num);
            }
        }
        sigsuspend(&open);
    }
    open_carriers_not_held();
}

} // namespace

void start_idle_watch(t_idle_watch *watch) {
    watch->signals_seen = signals_so_far();
    watch->since_ns = now_ns();
}

void rest_when_idle(t_idle_watch *watch) {
    const unsigned int signals = signals_so_far();
    if (signals != watch->signals_seen || !ring_is_empty()) {
        watch->signals_seen = signals;
        watch->since_ns = now_ns();
        return;
    }
    const std::int64_t spin_ns = in_message() ? spin_in_message_ns : spin_after_message_ns;
    if (now_ns() - watch->since_ns < spin_ns) {
        return;
    }
    sleep_until_a_signal(signals);
    start_idle_watch(watch);
}
