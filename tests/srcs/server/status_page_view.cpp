/*
 * Looks through a process's /proc descriptor links for one that names the send-lock memfd, maps
 * that file read-only and reads its atomic fields while another process may be writing them.
 * PageView::open must have returned true before record_of or either wait is used, because they
 * follow the mapped pointer unchecked. Both waits and the record read share one loop that polls
 * every millisecond until a deadline.
 */
#include "status_page_view.hpp"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "velnor.hpp"

namespace status_view {

namespace {

using Clock = std::chrono::steady_clock;

// The descriptor of the server whose link names the send-lock file; -1 when none does.
int lock_fd_of(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(folder.c_str());
    if (fds == nullptr) {
        return -1;
    }
    const std::string wanted = std::string("/memfd:") + send_lock_name + " (deleted)";
    int found = -1;
    while (const dirent *entry = readdir(fds)) {
        // readlink adds no terminator, so the zeroed buffer and the byte held back keep target a
        // valid string. The entries "." and ".." are not links, so readlink fails on them and
        // std::stoi only sees descriptor numbers.
        char target[256] = {};
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && wanted == target) {
            found = std::stoi(entry->d_name);
            break;
        }
    }
    closedir(fds);
    return found;
}

// The condition is tried before the clock is checked, so a timeout of 0 still gives one try.
template <typename Reached>
bool wait_until(Reached reached, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reached()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

PageView::~PageView() {
    if (page_ != nullptr) {
        munmap(const_cast<t_status_page *>(page_), file_size_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool PageView::open(pid_t pid) {
    server_fd_ = lock_fd_of(pid);
    if (server_fd_ < 0) {
        return false;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(server_fd_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat file {};
    // A file shorter than t_status_page is refused, since touching mapped pages past its end would
    // raise SIGBUS. On failure the destructor still closes fd_.
    if (fd_ < 0 || fstat(fd_, &file) != 0 ||
        file.st_size < static_cast<off_t>(sizeof(t_status_page))) {
        return false;
    }
    file_size_ = static_cast<std::uint64_t>(file.st_size);
    void *mapped = mmap(nullptr, file_size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    page_ = static_cast<const t_status_page *>(mapped);
    return true;
}

std::optional<Record> record_of(const PageView &view, std::uint64_t number) {
    const t_status_page &page = view.page();
    const std::uint32_t records = page.records.load(std::memory_order_acquire);
    if (records == 0 || number == 0 ||
        line_record_offset(number, records) + sizeof(t_line_record) > view.file_size()) {
        return std::nullopt;
    }
    const auto &line = *reinterpret_cast<const t_line_record *>(
        reinterpret_cast<const unsigned char *>(&page) + line_record_offset(number, records));
    std::optional<Record> read;
    wait_until(
        [&] {
            // An odd sequence means a write is in progress. If it reads 4 here and 5 or 6 after
            // the fields, they may mix two writes, so the copy is dropped and tried again.
            const std::uint32_t before = line.sequence.load(std::memory_order_acquire);
            Record record{before, line.sender.load(std::memory_order_relaxed),
                          line.number.load(std::memory_order_relaxed),
                          line.length.load(std::memory_order_relaxed),
                          line.ended.load(std::memory_order_relaxed)};
            // Keeps the relaxed field loads above from being ordered after the second load of
            // sequence, without which a torn record could pass the check.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (before % 2 != 0 || line.sequence.load(std::memory_order_relaxed) != before) {
                return false;
            }
            read = record;
            return true;
        },
        1000);
    return read;
}

bool wait_for_lines(const PageView &view, std::uint64_t count, int timeout_ms) {
    return wait_until([&] { return view.page().lines_written.load() >= count; }, timeout_ms);
}

bool wait_for_output_error(const PageView &view, int timeout_ms) {
    return wait_until([&] { return view.page().output_error.load() != 0; }, timeout_ms);
}

} // namespace status_view
