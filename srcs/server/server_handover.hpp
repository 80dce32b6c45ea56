#ifndef SERVER_HANDOVER_HPP
#define SERVER_HANDOVER_HPP

// The handover of received bytes from the signal handlers to the main loop,
// and the rule that holds senders while it has no room for them.

#include <atomic>
#include <csignal>
#include <cstdint>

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

// A slot holds a byte, 1 to 255 or the terminator 0, and a flag that it
// begins a message, so that the main loop ends the text that it holds,
// unfinished, before it takes it.
constexpr std::uint16_t slot_byte_mask = 0xff;
constexpr std::uint16_t slot_begins_message = 0x100;
static_assert(std::atomic<std::uint16_t>::is_always_lock_free);

// One queued signal adds up to three bytes and a terminator, so the queued
// signal is held once fewer slots than that are free; SIGUSR1 and SIGUSR2,
// which add one character at most, only once none is.
constexpr unsigned int queued_room = queued_bytes_most + 1;
static_assert(handover_slots > queued_room);

// A ring of received bytes: the handlers advance head, the main loop
// advances tail. Both only grow; a slot is the index modulo the ring's size.
// A handler that leaves too little room returns with the carriers blocked
// that might not find room, so that their next signals wait, pending, with
// their senders, and says so: senders_held for SIGUSR1 and SIGUSR2,
// queued_held for the queued signal. The main loop lets them in again once
// it has made room. signals counts every signal that a handler has taken, so
// that the main loop sees senders at work within a character. queued_wire:
// the queued signal is a carrier, caught by the server.
struct s_handover {
    std::atomic<std::uint16_t> slots[handover_slots];
    std::atomic<unsigned int> head;
    std::atomic<unsigned int> tail;
    std::atomic<bool> senders_held;
    std::atomic<bool> queued_held;
    std::atomic<unsigned int> signals;
    bool queued_wire;
};
typedef struct s_handover t_handover;

extern t_handover handover;

// Whether this build and the C library in use let the server catch the
// queued signal: it must lie between SIGRTMIN and SIGRTMAX.
bool queued_wire_offered();
// Whether the server catches the wide signal, as its reception decided; a
// stub that offers it nowhere until reception provides it.
bool wide_wire_offered();
// Empties the ring and settles the carriers; runs before the handlers are
// installed.
void init_handover();
// The signals that carry messages: SIGUSR1, SIGUSR2 and, when offered, the
// queued signal.
sigset_t carrier_signals();
// Lets every carrier in again, as after a mask inherited at start.
void unblock_carriers();
// Lets in again the carriers that are not held; called with all of them
// blocked, so that no handler runs in between.
void open_carriers_not_held();

// Handler side, with every carrier masked: counts a signal taken; puts one
// slot at the head (the hold rule keeps room for it); then, once the handler
// has put all it carries, holds the carriers that might find no room.
// context is the handler's ucontext_t, whose mask the kernel restores.
void count_signal();
void handover_put(std::uint16_t slot);
void hold_when_short(void *context);

// Main-loop side: the indices, the slot at an index from tail on, and the
// freeing of count slots from tail, which lets held senders go on once there
// is room for them.
unsigned int handover_head();
unsigned int handover_tail();
std::uint16_t handover_slot(unsigned int index);
void handover_take(unsigned int count);

#endif
