#ifndef VELNOR_HPP
#define VELNOR_HPP

// What the two programs share: the server's reception record and the mark
// that the client's bits carry.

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

// A sender may vanish between two bits (killed with SIGKILL, say), and the
// bits of the next would then be counted from the middle of a character. So
// the client sends each bit with a value of its own in the signal's
// information: a mark in the high bits, which no other sender makes by
// chance, the bit's position in its character (0 for the most significant
// of the seven) and a flag on the first bit of a message. The server frames
// marked bits by it; a bit without the mark counts as the next one.
constexpr unsigned int bit_mark = 0x7e510000U;
constexpr unsigned int bit_mark_mask = 0xfffffff0U;
constexpr unsigned int bit_position_mask = 0x7U;
constexpr unsigned int bit_first_of_message = 0x8U;

constexpr int marked_bit(unsigned int position, bool first_of_message) {
    return static_cast<int>(bit_mark | position | (first_of_message ? bit_first_of_message : 0U));
}

constexpr bool is_marked_bit(int value) {
    const auto bits = static_cast<unsigned int>(value);
    return (bits & bit_mark_mask) == bit_mark && (bits & bit_position_mask) < 7;
}

constexpr unsigned int marked_position(int value) {
    return static_cast<unsigned int>(value) & bit_position_mask;
}

constexpr bool marks_first_of_message(int value) {
    return (static_cast<unsigned int>(value) & bit_first_of_message) != 0;
}

#endif
