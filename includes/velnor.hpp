#ifndef VELNOR_HPP
#define VELNOR_HPP

// Shared by the two programs: the server's reception record and the handover
// of completed characters from its signal handlers to its main loop.

#include <atomic>

// The handlers interrupt the main loop anywhere, so every field they share
// with it must be readable and writable in one indivisible step.
static_assert(std::atomic<unsigned int>::is_always_lock_free);
static_assert(std::atomic<char>::is_always_lock_free);

// The character in progress belongs to the handlers; text belongs to the
// main loop.
struct s_message {
    std::atomic<unsigned int> count_bits;
    std::atomic<char> character;
    char *text;
};
typedef struct s_message t_message;

extern t_message message;

// Room for a whole message of the longest kind a command line can carry, so
// the main loop may fall that far behind without losing a character.
constexpr unsigned int handover_slots = 1U << 17;

// A ring of completed characters: the handlers advance head, the main loop
// advances tail. Both only grow; a slot is the index modulo the ring's size.
struct s_handover {
    std::atomic<char> slots[handover_slots];
    std::atomic<unsigned int> head;
    std::atomic<unsigned int> tail;
};
typedef struct s_handover t_handover;

extern t_handover handover;

// Server steps, shared by the program and its tests.
void sig_handler_1(int sig_num);
void sig_handler_2(int sig_num);
void init_message();
void concat_msg();

#endif
