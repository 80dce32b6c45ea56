#ifndef VELNOR_HPP
#define VELNOR_HPP

// What the two programs share: the server's reception record, the mark
// that the client's bits carry, the layouts of the queued and wide wires and
// the name of the server's send lock (its status page: status_page.hpp).

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The handlers interrupt the main loop anywhere, so every field they share
// with it must be readable and writable in one indivisible step.
static_assert(std::atomic<unsigned int>::is_always_lock_free);
static_assert(std::atomic<char>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// A piece of a message's text: a heap string and its length.
struct s_text_piece {
    char *bytes;
    std::size_t length;
};
typedef struct s_text_piece t_text_piece;

// Each piece above the text is less than half the size of the one below
// it, so sizes double down the stack and 64 pieces hold more than memory.
constexpr unsigned int text_pieces_most = 64;

// The character in progress belongs to the handlers; the text belongs to the
// main loop. The text is kept in pieces, joined when their sizes come near,
// so that a byte of a long message is copied a logarithmic number of times,
// not once a pass: text is the bottom piece, and the whole text once the
// message has ended.
struct s_message {
    std::atomic<unsigned int> count_bits;
    std::atomic<char> character;
    char *text;
    std::size_t text_length;
    t_text_piece above[text_pieces_most];
    unsigned int pieces_above;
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

// The queued wires need more than si_int: they are offered only where a
// pointer, and so si_value, has 64 bits. Elsewhere the server catches neither
// of their signals and the client takes the 7-bit wire.
constexpr bool queued_wires_fit = sizeof(void *) == sizeof(std::uint64_t);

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

// The wide wire carries 28 bytes a signal, in bytes of siginfo_t that the
// kernel copies from sender to receiver as written but gives no name to:
// sent with rt_sigqueueinfo (or pidfd_send_signal with that information),
// si_errno and everything from the padding after si_code to byte 48 arrive
// as written, while si_pid and si_uid (16 to 23) are rewritten across pid
// and user namespaces and bytes from 48 on arrive as zeros. No manual
// promises those bytes, so the server trusts them only after it has queued
// patterned values to itself and seen each come back as sent. Its own
// signal number is its layout's version, as for the queued wire.
constexpr int wide_signal = 41;

// The framing, in si_errno: a mark in the high 24 bits, which no other
// sender makes by chance, a spare bit that is always 0, the end and first
// flags and the count of bytes, 0 to 28 (0 only on the end of a message).
constexpr std::size_t wide_framing_offset = 4;
constexpr std::uint32_t wide_mark = 0x7e51c300U;
constexpr std::uint32_t wide_mark_mask = 0xffffff00U;
constexpr std::uint32_t wide_spare_bit = 1U << 7;
constexpr std::uint32_t wide_end_of_message = 1U << 6;
constexpr std::uint32_t wide_first_of_message = 1U << 5;
constexpr std::uint32_t wide_count_mask = 0x1fU;
constexpr unsigned int wide_bytes_most = 28;

// The payload, first byte first: the 4 bytes after si_code, then the 24
// from si_value on. Never si_pid or si_uid.
struct s_wide_run {
    std::size_t offset;
    std::size_t length;
};
typedef struct s_wide_run t_wide_run;
constexpr t_wide_run wide_payload_runs[] = {{12, 4}, {24, 24}};
static_assert(wide_payload_runs[0].length + wide_payload_runs[1].length == wide_bytes_most);

// The layout above is the one of the 64-bit kernels; the wire is offered
// only there (queued_wires_fit).
constexpr std::size_t wide_info_end = 48;
static_assert(!queued_wires_fit ||
              (offsetof(siginfo_t, si_errno) == wide_framing_offset &&
               offsetof(siginfo_t, si_code) == 8 && offsetof(siginfo_t, si_pid) == 16 &&
               offsetof(siginfo_t, si_uid) == 20 && offsetof(siginfo_t, si_value) == 24 &&
               sizeof(siginfo_t) >= wide_info_end));

constexpr std::uint32_t wide_framing(unsigned int count, bool first, bool end) {
    return wide_mark | (first ? wide_first_of_message : 0U) | (end ? wide_end_of_message : 0U) |
           (count & wide_count_mask);
}

constexpr unsigned int wide_count(std::uint32_t framing) {
    return framing & wide_count_mask;
}

inline std::uint32_t wide_framing_of(const siginfo_t *info) {
    std::uint32_t framing = 0;
    std::memcpy(&framing, reinterpret_cast<const unsigned char *>(info) + wide_framing_offset,
                sizeof framing);
    return framing;
}

// The byte at index (0 to 27) of the payload.
inline unsigned char wide_payload_byte(const siginfo_t *info, unsigned int index) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(info);
    for (const t_wide_run &run : wide_payload_runs) {
        if (index < run.length) {
            return bytes[run.offset + index];
        }
        index -= static_cast<unsigned int>(run.length);
    }
    return 0;
}

// Writes the framing and count bytes (at most 28) into info, whose other
// payload bytes must be 0.
inline void put_wide_value(siginfo_t *info, const unsigned char *bytes, unsigned int count,
                           bool first, bool end) {
    const std::uint32_t framing = wide_framing(count, first, end);
    auto *at = reinterpret_cast<unsigned char *>(info);
    std::memcpy(at + wide_framing_offset, &framing, sizeof framing);
    for (const t_wide_run &run : wide_payload_runs) {
        const std::size_t part = count < run.length ? count : run.length;
        std::memcpy(at + run.offset, bytes, part);
        bytes += part;
        count -= static_cast<unsigned int>(part);
    }
}

// Well formed: the mark, the spare bit clear, 1 to 28 bytes (0 only on the
// end of a message), none of them 0, and only zeros past the count.
inline bool is_wide_value(const siginfo_t *info) {
    const std::uint32_t framing = wide_framing_of(info);
    const unsigned int count = wide_count(framing);
    if ((framing & wide_mark_mask) != wide_mark || (framing & wide_spare_bit) != 0 ||
        count > wide_bytes_most || (count == 0 && (framing & wide_end_of_message) == 0)) {
        return false;
    }
    for (unsigned int i = 0; i < wide_bytes_most; ++i) {
        if ((wide_payload_byte(info, i) == 0) != (i >= count)) {
            return false;
        }
    }
    return true;
}

// The send lock. The server holds an anonymous file of this name open for
// its whole life, never locks it and never closes it; a client opens it
// through /proc/<pid>/fd/<n>, whose link reads "/memfd:<name> (deleted)",
// and takes its flock. Every file of the server's /proc folder is another
// inode through another /proc mount or pid namespace, so a lock on one of
// them would not exclude the others; the anonymous file is one inode however
// it is reached. The fd folder has mode 0500 and bears the server's
// effective user, so only that user and root reach the file, and no stranger
// can take the lock and hold every sender. A server of another make has no
// such file: its clients lock the fd folder itself, one inode while a
// descriptor pins it, though only within one /proc mount. A server that is
// not dumpable (a set-id program) has its fd folder given to root, which its
// own user could not open: the world-readable status file then carries the
// lock for every client alike, since clients on two entries would not
// exclude each other. Either way nothing is left behind: the lock goes with
// the last descriptor, at the latest with the process.
constexpr const char send_lock_name[] = "velnor-send-lock";

#endif
