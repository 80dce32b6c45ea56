#include "server_handover.hpp"

#include <csignal>
#include <ucontext.h>

t_handover handover;

namespace {

unsigned int free_slots() {
    return handover_slots - (handover.head.load(std::memory_order_relaxed) -
                             handover.tail.load(std::memory_order_acquire));
}

[[maybe_unused]] bool is_realtime(int sig_num) {
    return sig_num >= SIGRTMIN && sig_num <= SIGRTMAX;
}

} // namespace

bool queued_wire_offered() {
#ifdef QE_NO_QUEUED_WIRE
    return false;
#else
    return queued_wires_fit && is_realtime(queued_signal);
#endif
}

bool wide_wire_built() {
#if defined(QE_NO_QUEUED_WIRE) || defined(QE_NO_WIDE_WIRE)
    return false;
#else
    return queued_wires_fit && is_realtime(wide_signal);
#endif
}

void init_handover() {
    handover.head.store(0);
    handover.tail.store(0);
    handover.senders_held.store(false);
    handover.signals.store(0);
    handover.values_taken = 0;
    handover.queued_wire = queued_wire_offered();
    handover.wide_wire = wide_wire_built();
}

sigset_t queued_carriers() {
    sigset_t carriers;
    sigemptyset(&carriers);
    if (handover.queued_wire) {
        sigaddset(&carriers, queued_signal);
    }
    if (handover.wide_wire) {
        sigaddset(&carriers, wide_signal);
    }
    return carriers;
}

sigset_t carrier_signals() {
    sigset_t carriers = queued_carriers();
    sigaddset(&carriers, SIGUSR1);
    sigaddset(&carriers, SIGUSR2);
    return carriers;
}

void settle_carriers() {
    sigset_t bits;
    sigemptyset(&bits);
    sigaddset(&bits, SIGUSR1);
    sigaddset(&bits, SIGUSR2);
    sigprocmask(SIG_UNBLOCK, &bits, nullptr);
    const sigset_t queued = queued_carriers();
    sigprocmask(SIG_BLOCK, &queued, nullptr);
}

void open_carriers_not_held() {
    if (handover.senders_held.load(std::memory_order_acquire)) {
        return;
    }
    sigset_t open;
    sigemptyset(&open);
    sigaddset(&open, SIGUSR1);
    sigaddset(&open, SIGUSR2);
    sigprocmask(SIG_UNBLOCK, &open, nullptr);
}

// Runs in a handler, which no other handler interrupts, so the load and the
// store need not be one step.
void count_signal() {
    handover.signals.store(handover.signals.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
}

void handover_put(t_slot slot) {
    const unsigned int head = handover.head.load(std::memory_order_relaxed);
    handover.slots[head % handover_slots].store(slot, std::memory_order_relaxed);
    handover.head.store(head + 1, std::memory_order_release);
}

// The kernel restores the interrupted mask from the context when the handler
// returns, so a held carrier stays blocked until the main loop lifts it, and
// its next signal waits, pending, with its sender. sigaddset is safe in a
// handler. Every handler applies the rule, since a queued value run in the
// idle sleep takes room too.
void hold_when_short(void *context) {
    if (free_slots() != 0) {
        return;
    }
    auto *interrupted = static_cast<ucontext_t *>(context);
    sigaddset(&interrupted->uc_sigmask, SIGUSR1);
    sigaddset(&interrupted->uc_sigmask, SIGUSR2);
    handover.senders_held.store(true, std::memory_order_release);
}

unsigned int handover_head() {
    return handover.head.load(std::memory_order_acquire);
}

unsigned int handover_tail() {
    return handover.tail.load(std::memory_order_relaxed);
}

t_slot handover_slot(unsigned int index) {
    return handover.slots[index % handover_slots].load(std::memory_order_relaxed);
}

// The bits are held only at a full ring, and no handler of them runs while
// they are held, so once room is made the flag is cleared before they are
// let in, since a pending signal is taken the moment it is.
void handover_take(unsigned int count) {
    handover.tail.store(handover.tail.load(std::memory_order_relaxed) + count,
                        std::memory_order_release);
    if (!handover.senders_held.load(std::memory_order_acquire) || free_slots() == 0) {
        return;
    }
    handover.senders_held.store(false, std::memory_order_relaxed);
    open_carriers_not_held();
}
