#include <atomic>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client.hpp"
#include "velnor.hpp"

namespace {

constexpr std::uint32_t known_wires = speaks_seven_bit | speaks_queued | speaks_wide;

// A record being rewritten is read again a few times before the look is
// left to the next one.
constexpr int record_tries = 8;

// A file that may shrink under the mapping would end the client by SIGBUS
// at its next read; the server seals its page against it.
bool is_mappable(int fd, std::size_t *length) {
    struct stat file {};
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) ||
        file.st_size < static_cast<off_t>(sizeof(t_status_page))) {
        return false;
    }
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
        return false;
    }
    *length = file.st_size < static_cast<off_t>(status_page_size)
                  ? static_cast<std::size_t>(file.st_size)
                  : status_page_size;
    return true;
}

// magic is stored last, so the fields read after it are the server's.
bool is_page(const t_status_page *page, std::size_t length) {
    if (page->magic.load(std::memory_order_acquire) != status_page_magic ||
        page->layout.load(std::memory_order_relaxed) != status_page_layout) {
        return false;
    }
    const std::uint32_t size = page->size.load(std::memory_order_relaxed);
    const std::uint32_t records = page->records.load(std::memory_order_relaxed);
    const std::uint32_t wires = page->wires.load(std::memory_order_relaxed);
    return size <= length && records >= 1 && records <= records_that_fit(size) &&
           (wires & ~known_wires) == 0 && (wires & speaks_seven_bit) != 0;
}

} // namespace

const t_status_page *map_status_page(int fd, std::size_t *length, std::uint32_t *records) {
    std::size_t mapped = 0;
    if (!is_mappable(fd, &mapped)) {
        return nullptr;
    }
    void *at = mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        return nullptr;
    }
    const auto *page = static_cast<const t_status_page *>(at);
    if (!is_page(page, mapped)) {
        munmap(at, mapped);
        return nullptr;
    }
    *length = mapped;
    *records = page->records.load(std::memory_order_relaxed);
    return page;
}

void unmap_status_page(t_link *link) {
    if (link->page != nullptr) {
        munmap(const_cast<t_status_page *>(link->page), link->page_length);
        link->page = nullptr;
    }
}

bool read_line_record(const t_link *link, std::uint64_t number, t_seen_record *seen) {
    const auto *record =
        reinterpret_cast<const t_line_record *>(reinterpret_cast<const char *>(link->page) +
                                                line_record_offset(number, link->page_records));
    for (int tries = 0; tries < record_tries; ++tries) {
        const std::uint32_t before = record->sequence.load(std::memory_order_acquire);
        if ((before & 1U) != 0) {
            continue;
        }
        const std::uint64_t written = record->number.load(std::memory_order_relaxed);
        seen->sender = record->sender.load(std::memory_order_relaxed);
        seen->length = record->length.load(std::memory_order_relaxed);
        seen->ended = record->ended.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (record->sequence.load(std::memory_order_relaxed) == before) {
            return written == number;
        }
    }
    return false;
}

// Acquire: the records up to it are written.
std::uint64_t page_lines_written(const t_link *link) {
    return link->page->lines_written.load(std::memory_order_acquire);
}
