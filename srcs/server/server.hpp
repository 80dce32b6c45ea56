#ifndef SERVER_HPP
#define SERVER_HPP

// The server's own steps and the handover of completed characters from its
// signal handlers to its main loop, shared by its sources and its tests.

#include <atomic>
#include <csignal>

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

// Characters have seven bits; the eighth of the character in progress, and
// of its slot once complete, says that it begins a message, so that the main
// loop ends the text that it holds, unfinished, before it takes it.
constexpr unsigned char begins_message = 0x80;

// A ring of completed characters: the handlers advance head, the main loop
// advances tail. Both only grow; a slot is the index modulo the ring's size.
// A handler that fills the ring returns with both signals blocked, so that
// the next bits wait with their senders, and sets senders_held; the main loop
// unblocks them once it has made room. bits counts every bit that a handler
// has taken, so that the main loop sees senders at work within a character.
struct s_handover {
    std::atomic<char> slots[handover_slots];
    std::atomic<unsigned int> head;
    std::atomic<unsigned int> tail;
    std::atomic<bool> senders_held;
    std::atomic<unsigned int> bits;
};
typedef struct s_handover t_handover;

extern t_handover handover;

// The handlers are installed with SA_SIGINFO: context is the ucontext_t
// whose mask the kernel restores when they return.
void sig_handler_1(int sig_num, siginfo_t *info, void *context);
void sig_handler_2(int sig_num, siginfo_t *info, void *context);
void init_message();
// The two signals that carry the bits.
sigset_t carrier_signals();
// Lets both signals in again, as after a full ring or a mask inherited at start.
void unblock_carriers();
// False once a message cannot be printed for good, with errno telling why.
bool concat_msg();

// The anonymous file whose flock the clients take (server_send_lock.cpp).
void make_send_lock();

// When the main loop last saw a bit come or a character wait (server_idle.cpp).
struct s_idle_watch {
    unsigned int bits_seen;
    long since_ns;
};
typedef struct s_idle_watch t_idle_watch;

void start_idle_watch(t_idle_watch *watch);
// Called after every pass: sleeps until the next bit once none has come for
// a while, so that a server without senders costs no processor time.
void rest_when_idle(t_idle_watch *watch);

#endif
