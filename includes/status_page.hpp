#ifndef STATUS_PAGE_HPP
#define STATUS_PAGE_HPP

// The server's status page: the start of its send-lock file (send_lock_name
// in velnor.hpp), which it grows to one page, seals against any change of
// size and maps shared for its life. A client that has opened the file to
// take the lock maps it read-only and learns there, without a system call,
// which wires the server speaks and whether its own message's line has been
// written whole. Nothing else travels back: no signal is ever sent to a pid
// taken from siginfo, which a forger could aim at another process.
//
// The layout is the same for 32- and 64-bit builds: fixed-width fields in
// order of size, each an atomic the server alone stores to. A client trusts
// none of it: a page whose magic, layout, size or record count does not fit
// is no page, and the client treats the server as one of another make.

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr std::uint32_t status_page_magic = 0x7e515047U;
constexpr std::uint32_t status_page_layout = 1;
// The file's size; smaller under a file-size limit (RLIMIT_FSIZE), which
// limits growing the file as it does writing it, with records to fit.
constexpr std::uint32_t status_page_size = 4096;

// The wires the server takes, a bit each.
constexpr std::uint32_t speaks_seven_bit = 1U << 0;
constexpr std::uint32_t speaks_queued = 1U << 1;
constexpr std::uint32_t speaks_wide = 1U << 2;

// How a line came to be written: ended by a message's terminator, or cut
// where the next message began (its sender vanished).
constexpr std::uint32_t line_terminated = 1;
constexpr std::uint32_t line_cut = 2;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// One line written whole (its newline's write returned). sequence is a
// one-writer seqlock: odd while the server rewrites the record, so a reader
// that sees it change, or odd, reads again.
struct s_line_record {
    std::atomic<std::uint32_t> sequence;
    // The terminator's sender as the server's pid namespace sees it; 0 when
    // unknown (a sender in an ancestor namespace, or information the kernel
    // dropped at a pending-signal limit of 0).
    std::atomic<std::int32_t> sender;
    // The line's number, from 1, and its length without the newline.
    std::atomic<std::uint64_t> number;
    std::atomic<std::uint64_t> length;
    std::atomic<std::uint32_t> ended;
    std::atomic<std::uint32_t> spare;
};
typedef struct s_line_record t_line_record;

struct s_status_page {
    std::atomic<std::uint32_t> magic;
    std::atomic<std::uint32_t> layout;
    // The file's size as made, and how many line records follow the header.
    std::atomic<std::uint32_t> size;
    std::atomic<std::uint32_t> records;
    std::atomic<std::uint32_t> wires;
    // Bumped after every line written and on an output failure: a futex word
    // that the server wakes every waiter on.
    std::atomic<std::uint32_t> changes;
    // errno of the output's failure for good; 0 while it works.
    std::atomic<std::int32_t> output_error;
    std::atomic<std::uint32_t> spare;
    std::atomic<std::uint64_t> lines_written;
    // Bytes of the message in progress that the server has taken and holds
    // unprinted: 0 between messages.
    std::atomic<std::uint64_t> bytes_held;
};
typedef struct s_status_page t_status_page;

static_assert(sizeof(t_line_record) == 32 && alignof(t_line_record) <= 8);
static_assert(sizeof(t_status_page) == 48 && alignof(t_status_page) <= 8);

// Line number n lives in record (n - 1) % records, right after the header.
constexpr std::size_t line_record_offset(std::uint64_t number, std::uint32_t records) {
    return sizeof(t_status_page) +
           static_cast<std::size_t>((number - 1) % records) * sizeof(t_line_record);
}

// The most records a page of size bytes holds.
constexpr std::uint32_t records_that_fit(std::uint32_t size) {
    return size < sizeof(t_status_page)
               ? 0
               : static_cast<std::uint32_t>((size - sizeof(t_status_page)) / sizeof(t_line_record));
}

#endif
