#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"
#include "velnor.hpp"

namespace {

// What the link of the server's lock file reads in its fd folder.
constexpr const char lock_link_format[] = "/memfd:%s (deleted)";
constexpr std::size_t lock_link_size = sizeof lock_link_format + sizeof send_lock_name;

// The server's lock file among its descriptors, opened through the folder;
// -1 when it has none (a server of another make).
int open_lock_file(int folder_fd) {
    const int listing_fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
        if (listing_fd >= 0) {
            close(listing_fd);
        }
        return -1;
    }
    char expected[lock_link_size] = {};
    qe_snprintf(expected, sizeof expected, lock_link_format, send_lock_name);
    char link[lock_link_size] = {};
    int lock_fd = -1;
    for (const dirent *entry = readdir(listing); entry != nullptr && lock_fd < 0;
         entry = readdir(listing)) {
        const ssize_t length = readlinkat(folder_fd, entry->d_name, link, sizeof link - 1);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link - 1) {
            continue;
        }
        link[length] = '\0';
        if (qe_strcmp(link, expected) == 0) {
            lock_fd = openat(folder_fd, entry->d_name, O_RDONLY | O_CLOEXEC);
        }
    }
    closedir(listing);
    return lock_fd;
}

} // namespace

// The lock lies on an anonymous file that the server holds open: reached
// through /proc/<pid>/fd, it is one inode for every client, whatever /proc
// mount or pid namespace it sees the server through. The folder has mode
// 0500 and belongs to the server's effective user, so only that user and
// root may open it, and no stranger can take the lock and hold every sender.
// A server of another make has no such file; its clients lock the folder
// itself, one inode while a descriptor pins it, though only within one /proc
// mount. Either leaves no file behind and goes with the last descriptor, at
// the latest with the process. A server that is not dumpable (a set-id
// program, say) has the folder given to root, so that its own user could not
// open it; the world-readable status file then carries the lock for every
// client alike, since clients on two entries would not exclude each other.
// The process's own folder always bears its effective user. The lock file
// of this make is also the server's status page.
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
    const int lock_file = dumpable ? open_lock_file(link->lock_fd) : -1;
    if (lock_file >= 0) {
        close(link->lock_fd);
        link->lock_fd = lock_file;
        link->page = map_status_page(lock_file, &link->page_length, &link->page_records);
    }
    return e_outcome::done;
}

// The wait blocks in the kernel. The client's own signal handlers are
// installed without SA_RESTART, so an interrupt or a wake-up cuts it short.
// flock takes no signal mask, so an interrupt that lands between the look
// at it and the call runs its handler in vain; the wake-ups, which go on
// from before the first look, cut that call short too, so it is seen at the
// next one, within lock_refresh_ns.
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

// Between two messages of one client, so that others get their turn.
void give_up_send_lock(t_link *link) {
    flock(link->lock_fd, LOCK_UN);
}
