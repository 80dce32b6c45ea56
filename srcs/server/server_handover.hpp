#ifndef SERVER_HANDOVER_HPP
#define SERVER_HANDOVER_HPP

// The handover of received bytes from the signal handlers to the main loop,
// and the rule that holds the 7-bit senders while it has no room for them.

#include <atomic>
#include <csignal>
#include <cstdint>
#include <sys/types.h>

#include "velnor.hpp"

// Room for a whole message of the longest kind a command line can carry, so
// the main loop may fall that far behind before senders are held. A build for
// the tests may make it small, to reach a full ring quickly.
#ifdef QE_HANDOVER_SLOTS
constexpr unsigned int handover_slots = QE_HANDOVER_SLOTS;
#else
constexpr unsigned int handover_slots = 1U << 17;
#endif
// The indices wrap at 2^32, which only a power of two divides evenly.
static_assert(handover_slots != 0 && (handover_slots & (handover_slots - 1)) == 0);

// A slot holds a byte, 1 to 255 or the terminator 0, a flag that it begins a
// message, so that the main loop ends the text that it holds, unfinished,
// before it takes it, and on a terminator its sender's pid, 0 when unknown.
typedef std::uint32_t t_slot;
constexpr t_slot slot_byte_mask = 0xff;
constexpr t_slot slot_begins_message = 0x100;
constexpr unsigned int slot_sender_shift = 9;
// Pids stay below 2^22 (the kernel's largest pid_max).
constexpr pid_t slot_sender_most = (1 << (32 - slot_sender_shift)) - 1;
static_assert(std::atomic<t_slot>::is_always_lock_free);

constexpr t_slot terminator_slot(pid_t sender) {
    return sender > 0 && sender <= slot_sender_most
               ? static_cast<t_slot>(sender) << slot_sender_shift
               : 0;
}

constexpr pid_t slot_sender(t_slot slot) {
    return static_cast<pid_t>(slot >> slot_sender_shift);
}

// A queued signal's handler runs only inside the idle sleep, which begins
// with an empty ring, and puts one value and its terminator.
static_assert(handover_slots > wide_bytes_most + 1);

// A ring of received bytes: the handlers advance head, the main loop
// advances tail. Both only grow; a slot is the index modulo the ring's size.
// A 7-bit handler that fills the ring returns with SIGUSR1 and SIGUSR2
// blocked, so that their next signals wait, pending, with their senders, and
// says so in senders_held; the main loop lets them in again once it has made
// room. signals counts every signal that a handler has taken, values_taken
// those that the main loop took itself, so that it sees senders at work
// within a character. queued_wire, wide_wire: the queued and the wide
// signals are carriers, caught by the server.
struct s_handover {
    std::atomic<t_slot> slots[handover_slots];
    std::atomic<unsigned int> head;
    std::atomic<unsigned int> tail;
    std::atomic<bool> senders_held;
    std::atomic<unsigned int> signals;
    unsigned int values_taken;
    bool queued_wire;
    bool wide_wire;
};
typedef struct s_handover t_handover;

extern t_handover handover;

// Whether this build and the C library in use let the server catch the
// queued signal, or the wide one as far as the build goes (the wide wire
// also needs its self-test): each must lie between SIGRTMIN and SIGRTMAX.
bool queued_wire_offered();
bool wide_wire_built();
// Empties the ring and settles the carriers; runs before the handlers are
// installed.
void init_handover();
// The signals that carry messages: SIGUSR1, SIGUSR2 and, when offered, the
// queued and wide signals; and those last two alone.
sigset_t carrier_signals();
sigset_t queued_carriers();
// The carriers' mask for the server's life: SIGUSR1 and SIGUSR2 let in,
// whatever mask the server inherited, and the queued carriers blocked, so
// that they wait in the kernel's queue for the main loop.
void settle_carriers();
// Lets SIGUSR1 and SIGUSR2 in again unless they are held; called with all
// of them blocked, so that no handler runs in between.
void open_carriers_not_held();

// Handler side, with every carrier masked: counts a signal taken; puts one
// slot at the head (the hold rule keeps room for it); then, once the handler
// has put all it carries, holds the 7-bit carriers if the ring is full.
// context is the handler's ucontext_t, whose mask the kernel restores.
void count_signal();
void handover_put(t_slot slot);
void hold_when_short(void *context);

// Main-loop side: the indices, the slot at an index from tail on, and the
// freeing of count slots from tail, which lets held senders go on once there
// is room for them.
unsigned int handover_head();
unsigned int handover_tail();
t_slot handover_slot(unsigned int index);
void handover_take(unsigned int count);

#endif
