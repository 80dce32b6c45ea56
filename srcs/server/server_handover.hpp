#ifndef SERVER_HANDOVER_HPP
#define SERVER_HANDOVER_HPP

// The handover of received characters from the signal handlers to the main
// loop, and the rule that holds senders while it has no room for them.

#include <atomic>
#include <csignal>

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

// Characters have seven bits; the eighth of the character in progress, and
// of its slot once complete, says that it begins a message, so that the main
// loop ends the text that it holds, unfinished, before it takes it.
constexpr unsigned char begins_message = 0x80;

// A ring of completed characters: the handlers advance head, the main loop
// advances tail. Both only grow; a slot is the index modulo the ring's size.
// A handler that fills the ring returns with both signals blocked, so that
// the next bits wait with their senders, and sets senders_held; the main loop
// unblocks them once it has made room. signals counts every signal that a
// handler has taken, so that the main loop sees senders at work within a
// character.
struct s_handover {
    std::atomic<char> slots[handover_slots];
    std::atomic<unsigned int> head;
    std::atomic<unsigned int> tail;
    std::atomic<bool> senders_held;
    std::atomic<unsigned int> signals;
};
typedef struct s_handover t_handover;

extern t_handover handover;

// Empties the ring; runs before the handlers are installed.
void init_handover();
// The two signals that carry the bits.
sigset_t carrier_signals();
// Lets every carrier in again, as after a mask inherited at start.
void unblock_carriers();
// Lets in again the carriers that are not held; called with all of them
// blocked, so that no handler runs in between.
void open_carriers_not_held();

// Handler side, with every carrier masked: counts a signal taken; puts one
// slot at the head (the hold rule keeps room for it); then, once the handler
// has put all it carries, holds the signals that might find no room.
// context is the handler's ucontext_t, whose mask the kernel restores.
void count_signal();
void handover_put(char slot);
void hold_when_short(void *context);

// Main-loop side: the indices, the slot at an index from tail on, and the
// freeing of count slots from tail, which lets held senders go on once there
// is room for them.
unsigned int handover_head();
unsigned int handover_tail();
char handover_slot(unsigned int index);
void handover_take(unsigned int count);

#endif
