#ifndef VELNOR_HPP
#define VELNOR_HPP

// What the two programs share: the server's reception record, the mark
// that the client's bits carry, the layout of the queued wire and the name of
// the server's send lock.

#include <atomic>
#include <cstdint>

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
    // Set once characters of the message have been dropped for want of
    // memory. A null text alone is also one that could not be made yet after
    // a line, which has lost nothing and is made with the first character;
    // only a real loss prints as "(null)".
    bool text_lost;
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

// Between this project's own client and server a message may also travel
// queued: a real-time signal is queued once per send, never merged, and
// keeps its order, so up to three bytes ride in each signal's value and the
// client need not wait for every one to be taken. The signal's number is the
// layout's version: a later layout takes another number, so that a client
// and a server of different layouts never misread each other. It is fixed,
// not SIGRTMIN + k, since the C libraries disagree on SIGRTMIN; the server
// checks at start that it lies between SIGRTMIN and SIGRTMAX.
constexpr int queued_signal = 40;

// The value, in the 64 bits of si_value (sival_ptr): the mark in the high
// 32 bits, which no other sender makes by chance; then two flags and the
// count of bytes; the bytes themselves, the first in the lowest 8 bits. A
// value is well formed when it bears the mark, carries 1 to 3 bytes (0 only
// on the end of a message), none of them 0, and nothing past its count.
constexpr std::uint64_t queued_mark = 0x7e51a5c3ULL << 32;
constexpr std::uint64_t queued_mark_mask = 0xffffffffULL << 32;
constexpr unsigned int queued_bytes_most = 3;
constexpr std::uint64_t queued_count_shift = 24;
constexpr std::uint64_t queued_count_mask = 0x3ULL << queued_count_shift;
constexpr std::uint64_t queued_first_of_message = 1ULL << 26;
constexpr std::uint64_t queued_end_of_message = 1ULL << 27;
// Bits 28 to 31 are always 0.
constexpr std::uint64_t queued_spare_mask = 0xfULL << 28;
static_assert(sizeof(void *) == sizeof(std::uint64_t),
              "the queued wire's value takes the 64 bits of si_value");

// The value that carries count bytes (at most three) of bytes.
constexpr std::uint64_t queued_value(const unsigned char *bytes, unsigned int count, bool first,
                                     bool end) {
    std::uint64_t value = queued_mark | (static_cast<std::uint64_t>(count) << queued_count_shift);
    for (unsigned int i = 0; i < count; ++i) {
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    if (first) {
        value |= queued_first_of_message;
    }
    if (end) {
        value |= queued_end_of_message;
    }
    return value;
}

constexpr unsigned int queued_count(std::uint64_t value) {
    return static_cast<unsigned int>((value & queued_count_mask) >> queued_count_shift);
}

constexpr unsigned char queued_byte(std::uint64_t value, unsigned int index) {
    return static_cast<unsigned char>(value >> (8 * index));
}

constexpr bool is_queued_value(std::uint64_t value) {
    const unsigned int count = queued_count(value);
    if ((value & queued_mark_mask) != queued_mark || (value & queued_spare_mask) != 0 ||
        count > queued_bytes_most || (count == 0 && (value & queued_end_of_message) == 0)) {
        return false;
    }
    for (unsigned int i = 0; i < queued_bytes_most; ++i) {
        if ((queued_byte(value, i) == 0) != (i >= count)) {
            return false;
        }
    }
    return true;
}

// The server holds an anonymous file of this name open for its whole life;
// a client opens it through /proc/<pid>/fd/<n>, whose link reads
// "/memfd:<name> (deleted)", and takes its flock. One file through every
// /proc mount and pid namespace, so that every sender excludes every other,
// and opened only by those who may open the server's fd folder.
constexpr const char send_lock_name[] = "velnor-send-lock";

#endif
