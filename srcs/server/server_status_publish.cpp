#include <climits>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "server.hpp"

namespace {

// Waiters are clients, other processes: the futex is a shared one, never a
// private one, which would wake none of them.
void bump_changes(t_status_page *page) {
    page->changes.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&page->changes), FUTEX_WAKE, INT_MAX,
            nullptr, nullptr, 0);
}

// One writer: an odd sequence tells a reader that the record is being
// rewritten, and a changed one that it was meanwhile.
void write_record(t_line_record *record, std::uint64_t number, std::uint32_t ended, pid_t sender,
                  std::uint64_t length) {
    const std::uint32_t sequence = record->sequence.load(std::memory_order_relaxed);
    record->sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    record->sender.store(sender, std::memory_order_relaxed);
    record->number.store(number, std::memory_order_relaxed);
    record->length.store(length, std::memory_order_relaxed);
    record->ended.store(ended, std::memory_order_relaxed);
    record->sequence.store(sequence + 2, std::memory_order_release);
}

} // namespace

// The record first, then the count of lines that points to it, so that a
// reader who sees the count finds the record of that line.
void publish_line(std::uint32_t ended, pid_t sender, std::uint64_t length) {
    t_status_page *page = status_file.page;
    if (page == nullptr) {
        return;
    }
    const std::uint64_t number = page->lines_written.load(std::memory_order_relaxed) + 1;
    const std::uint32_t records = page->records.load(std::memory_order_relaxed);
    auto *record = reinterpret_cast<t_line_record *>(reinterpret_cast<unsigned char *>(page) +
                                                     line_record_offset(number, records));
    write_record(record, number, ended, sender, length);
    page->bytes_held.store(0, std::memory_order_relaxed);
    page->lines_written.store(number, std::memory_order_release);
    bump_changes(page);
}

void publish_bytes_held(std::uint64_t bytes) {
    if (status_file.page != nullptr) {
        status_file.page->bytes_held.store(bytes, std::memory_order_relaxed);
    }
}

void publish_output_error(int error) {
    t_status_page *page = status_file.page;
    if (page == nullptr) {
        return;
    }
    page->output_error.store(error, std::memory_order_relaxed);
    bump_changes(page);
}
