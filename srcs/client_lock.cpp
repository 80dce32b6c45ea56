#include <cerrno>
#include <sys/file.h>

#include "client.hpp"

namespace {

// How often a waiter wakes to keep its waiting line up; the wake-up also
// bounds how late an interrupt that comes just before flock blocks is seen.
constexpr long refresh_ns = ns_per_s / 4;

} // namespace

// The lock lies on /proc/<pid>/fd, which only the server's owner and root
// may open (the kernel asks for the right to inspect the process, which only
// those who may also signal it have), so no stranger can take it and hold
// every sender. While a descriptor pins it, every opener shares its one
// inode, so a flock on it excludes every other client of that process; it
// leaves no file behind and goes with the last descriptor, at the latest
// with the process. Where that entry cannot be opened, the world-readable
// status file carries the lock instead.
void open_send_lock(t_link *link) {
    link->lock_fd = open_proc_file(link->server_pid, "fd");
    if (link->lock_fd < 0) {
        link->lock_fd = open_proc_file(link->server_pid, "status");
    }
}

// The wait blocks in the kernel. The client's own signal handlers are
// installed without SA_RESTART, so an interrupt or a wake-up cuts it short.
// Where the lock cannot be had for another reason than contention, the
// client sends without it.
e_outcome take_send_lock(t_link *link) {
    if (link->lock_fd < 0 || flock(link->lock_fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        return e_outcome::done;
    }
    start_progress(&link->progress, 0);
    start_wakeups(refresh_ns);
    while (recorded_interrupt() == 0 && flock(link->lock_fd, LOCK_EX) != 0 && errno == EINTR) {
        show_waiting(&link->progress);
    }
    stop_wakeups();
    clear_progress(&link->progress);
    return recorded_interrupt() != 0 ? e_outcome::interrupted : e_outcome::done;
}
