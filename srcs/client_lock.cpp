#include <cerrno>
#include <sys/file.h>

#include "client.hpp"

namespace {

// Short beside any send, long beside a flock call.
constexpr long poll_every_ns = 5'000'000;

} // namespace

// While any descriptor holds /proc/<pid>/status open, every opener of it
// shares one inode, so a flock on it excludes every other client of that
// process; it leaves no file behind and goes with the last descriptor, at the
// latest when the process is gone. Polled rather than blocking, so that the
// waiting line is kept up and an interrupt ends the wait at once.
e_outcome take_send_lock(t_link *link) {
    if (link->status_fd < 0) {
        return e_outcome::done;
    }
    start_progress(&link->progress, 0);
    for (;;) {
        if (recorded_interrupt() != 0) {
            clear_progress(&link->progress);
            return e_outcome::interrupted;
        }
        if (flock(link->status_fd, LOCK_EX | LOCK_NB) == 0) {
            break;
        }
        // Any other failure leaves the send as it was before there was a lock.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            break;
        }
        show_waiting(&link->progress);
        nap(poll_every_ns);
    }
    clear_progress(&link->progress);
    return e_outcome::done;
}
