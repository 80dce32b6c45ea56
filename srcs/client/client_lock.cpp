#include <cerrno>
#include <cstring>
#include <sys/file.h>

#include "client.hpp"

// The lock lies on /proc/<pid>/fd, a folder of mode 0500 that the kernel
// gives to the server's effective user, so only that user and root may open
// it, and no stranger can take the lock and hold every sender. While a
// descriptor pins it, every opener shares its one inode, so a flock on it
// excludes every other client of that process; it leaves no file behind and
// goes with the last descriptor, at the latest with the process. A server
// that is not dumpable (a set-id program, say) has the folder given to root,
// so that its own user could not open it; the world-readable status file
// then carries the lock for every client alike, since clients on two entries
// would not exclude each other. The process's own folder always bears its
// effective user.
e_outcome open_send_lock(t_link *link) {
    uid_t server_user = 0;
    uid_t folder_user = 0;
    const bool dumpable = proc_file_owner(link->server_pid, "", &server_user) &&
                          proc_file_owner(link->server_pid, "fd", &folder_user) &&
                          folder_user == server_user;
    const char *entry = dumpable ? "fd" : "status";
    link->lock_fd = open_proc_file(link->server_pid, entry);
    if (link->lock_fd < 0) {
        return refuse_unreadable(link, entry, std::strerror(errno));
    }
    return e_outcome::done;
}

// The wait blocks in the kernel. The client's own signal handlers are
// installed without SA_RESTART, so an interrupt or a wake-up cuts it short.
// Where the lock cannot be had for another reason than contention, which
// /proc does not give, the client sends without it.
e_outcome take_send_lock(t_link *link) {
    if (flock(link->lock_fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        return e_outcome::done;
    }
    start_progress(&link->progress, 0);
    start_wakeups(pace.lock_refresh_ns);
    while (recorded_interrupt() == 0 && flock(link->lock_fd, LOCK_EX) != 0 && errno == EINTR) {
        show_waiting(&link->progress);
    }
    stop_wakeups();
    clear_progress(&link->progress);
    return recorded_interrupt() != 0 ? e_outcome::interrupted : e_outcome::done;
}
