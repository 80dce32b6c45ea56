#ifndef VELNOR_HPP
#define VELNOR_HPP

// What the two programs share: the server's reception record.

#include <atomic>

// The handlers interrupt the main loop anywhere, so every field they share
// with it must be readable and writable in one indivisible step.
static_assert(std::atomic<unsigned int>::is_always_lock_free);
static_assert(std::atomic<char>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// The character in progress belongs to the handlers; text belongs to the
// main loop.
struct s_message {
    std::atomic<unsigned int> count_bits;
    std::atomic<char> character;
    char *text;
};
typedef struct s_message t_message;

extern t_message message;

#endif
