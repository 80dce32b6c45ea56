#ifndef STATUS_PAGE_VIEW_HPP
#define STATUS_PAGE_VIEW_HPP

// A running server's status page as a client sees it: the send-lock file
// found among the server's descriptors by its link, opened through
// /proc/<pid>/fd and mapped read-only. The mapping outlives the server.

#include <cstdint>
#include <optional>
#include <sys/types.h>

#include "status_page.hpp"

namespace status_view {

class PageView {
  public:
    PageView() = default;
    PageView(const PageView &) = delete;
    PageView &operator=(const PageView &) = delete;
    ~PageView();

    // False when the server holds no send-lock file, or it cannot be mapped.
    bool open(pid_t pid);

    const t_status_page &page() const {
        return *page_;
    }
    // The file's size, and the descriptor it was found at in the server.
    std::uint64_t file_size() const {
        return file_size_;
    }
    int server_fd() const {
        return server_fd_;
    }

  private:
    int fd_ = -1;
    int server_fd_ = -1;
    std::uint64_t file_size_ = 0;
    const t_status_page *page_ = nullptr;
};

struct Record {
    std::uint32_t sequence;
    std::int32_t sender;
    std::uint64_t number;
    std::uint64_t length;
    std::uint32_t ended;
};

// The record of line number, read whole under its seqlock; nullopt when the
// page has no record of that line, or no steady read within a second.
std::optional<Record> record_of(const PageView &view, std::uint64_t number);

// Waits up to timeout_ms for lines_written to reach count.
bool wait_for_lines(const PageView &view, std::uint64_t count, int timeout_ms);
// Waits up to timeout_ms for output_error to be set.
bool wait_for_output_error(const PageView &view, int timeout_ms);

} // namespace status_view

#endif
