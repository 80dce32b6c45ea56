#include "server_handover.hpp"

#include <csignal>
#include <ucontext.h>

t_handover handover;

namespace {

unsigned int free_slots() {
    return handover_slots - (handover.head.load(std::memory_order_relaxed) -
                             handover.tail.load(std::memory_order_acquire));
}

} // namespace

bool queued_wire_offered() {
#ifdef QE_NO_QUEUED_WIRE
    return false;
#else
    return queued_wires_fit && queued_signal >= SIGRTMIN && queued_signal <= SIGRTMAX;
#endif
}

bool wide_wire_offered() {
    return false;
}

void init_handover() {
    handover.head.store(0);
    handover.tail.store(0);
    handover.senders_held.store(false);
    handover.queued_held.store(false);
    handover.signals.store(0);
    handover.queued_wire = queued_wire_offered();
}

sigset_t carrier_signals() {
    sigset_t carriers;
    sigemptyset(&carriers);
    sigaddset(&carriers, SIGUSR1);
    sigaddset(&carriers, SIGUSR2);
    if (handover.queued_wire) {
        sigaddset(&carriers, queued_signal);
    }
    return carriers;
}

void unblock_carriers() {
    const sigset_t carriers = carrier_signals();
    sigprocmask(SIG_UNBLOCK, &carriers, nullptr);
}

void open_carriers_not_held() {
    sigset_t open;
    sigemptyset(&open);
    if (!handover.senders_held.load(std::memory_order_acquire)) {
        sigaddset(&open, SIGUSR1);
        sigaddset(&open, SIGUSR2);
    }
    if (handover.queued_wire && !handover.queued_held.load(std::memory_order_acquire)) {
        sigaddset(&open, queued_signal);
    }
    sigprocmask(SIG_UNBLOCK, &open, nullptr);
}

// Runs in a handler, which no other handler interrupts, so the load and the
// store need not be one step.
void count_signal() {
    handover.signals.store(handover.signals.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
}

void handover_put(std::uint16_t slot) {
    const unsigned int head = handover.head.load(std::memory_order_relaxed);
    handover.slots[head % handover_slots].store(slot, std::memory_order_relaxed);
    handover.head.store(head + 1, std::memory_order_release);
}

// The kernel restores the interrupted mask from the context when the handler
// returns, so a held carrier stays blocked until the main loop lifts it, and
// its next signal waits, pending, with its sender. sigaddset is safe in a
// handler. Every handler applies both rules, since either kind of signal
// takes room from the other.
void hold_when_short(void *context) {
    const unsigned int room = free_slots();
    auto *interrupted = static_cast<ucontext_t *>(context);
    if (room == 0) {
        sigaddset(&interrupted->uc_sigmask, SIGUSR1);
        sigaddset(&interrupted->uc_sigmask, SIGUSR2);
        handover.senders_held.store(true, std::memory_order_release);
    }
    if (handover.queued_wire && room < queued_room) {
        sigaddset(&interrupted->uc_sigmask, queued_signal);
        handover.queued_held.store(true, std::memory_order_release);
    }
}

unsigned int handover_head() {
    return handover.head.load(std::memory_order_acquire);
}

unsigned int handover_tail() {
    return handover.tail.load(std::memory_order_relaxed);
}

std::uint16_t handover_slot(unsigned int index) {
    return handover.slots[index % handover_slots].load(std::memory_order_relaxed);
}

// A handler may run between the look at the room and the release, and a
// handler of the carrier not held may take the room again: so the release
// is decided with every carrier blocked, when no handler runs. A flag is
// cleared before its carrier is let in, since a pending signal is taken the
// moment it is. Nothing is called while no carrier is held.
void handover_take(unsigned int count) {
    handover.tail.store(handover.tail.load(std::memory_order_relaxed) + count,
                        std::memory_order_release);
    const bool senders = handover.senders_held.load(std::memory_order_acquire);
    const bool queued = handover.queued_held.load(std::memory_order_acquire);
    const unsigned int room = free_slots();
    if (!(senders && room > 0) && !(queued && room >= queued_room)) {
        return;
    }
    const sigset_t carriers = carrier_signals();
    sigprocmask(SIG_BLOCK, &carriers, nullptr);
    if (free_slots() > 0) {
        handover.senders_held.store(false, std::memory_order_relaxed);
    }
    if (free_slots() >= queued_room) {
        handover.queued_held.store(false, std::memory_order_relaxed);
    }
    open_carriers_not_held();
}
