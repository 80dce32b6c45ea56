#include "server_handover.hpp"

#include <csignal>
#include <ucontext.h>

t_handover handover;

namespace {

unsigned int waiting() {
    return handover.head.load(std::memory_order_relaxed) -
           handover.tail.load(std::memory_order_relaxed);
}

} // namespace

void init_handover() {
    handover.head.store(0);
    handover.tail.store(0);
    handover.senders_held.store(false);
    handover.signals.store(0);
}

sigset_t carrier_signals() {
    sigset_t carriers;
    sigemptyset(&carriers);
    sigaddset(&carriers, SIGUSR1);
    sigaddset(&carriers, SIGUSR2);
    return carriers;
}

void unblock_carriers() {
    const sigset_t carriers = carrier_signals();
    sigprocmask(SIG_UNBLOCK, &carriers, nullptr);
}

void open_carriers_not_held() {
    if (!handover.senders_held.load(std::memory_order_acquire)) {
        unblock_carriers();
    }
}

// Runs in a handler, which no other handler interrupts, so the load and the
// store need not be one step.
void count_signal() {
    handover.signals.store(handover.signals.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
}

void handover_put(char slot) {
    const unsigned int head = handover.head.load(std::memory_order_relaxed);
    handover.slots[head % handover_slots].store(slot, std::memory_order_relaxed);
    handover.head.store(head + 1, std::memory_order_release);
}

// The kernel restores the interrupted mask from the context when the handler
// returns, so both signals stay blocked until the main loop lifts them, and
// the next bit waits, pending, with its sender. sigaddset is safe in a handler.
void hold_when_short(void *context) {
    if (handover.head.load(std::memory_order_relaxed) -
            handover.tail.load(std::memory_order_acquire) !=
        handover_slots) {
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

char handover_slot(unsigned int index) {
    return handover.slots[index % handover_slots].load(std::memory_order_relaxed);
}

// While the senders are held both signals are blocked, so no handler runs
// during this. A handler that ran after the take may have filled the ring
// again; then they stay held until the next take. The flag is cleared first,
// since a pending bit is taken the moment the signals are unblocked.
void handover_take(unsigned int count) {
    handover.tail.store(handover.tail.load(std::memory_order_relaxed) + count,
                        std::memory_order_release);
    if (!handover.senders_held.load(std::memory_order_acquire) || waiting() == handover_slots) {
        return;
    }
    handover.senders_held.store(false, std::memory_order_relaxed);
    unblock_carriers();
}
