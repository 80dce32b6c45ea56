#include <algorithm>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

#include "client.hpp"

namespace {

// The last resort, when no process can be started to finish.
void put_abandoned(const t_link *link) {
    put_error("client: interrupted; server ");
    put_error_number(link->server_pid);
    put_error(" may be left mid-character: restart it\n");
}

// Only the descriptors of the finish stay open, so that no pipe or file of
// the user's command is held behind the client's back.
void close_other_descriptors(const t_link *link) {
    int kept[] = {link->pidfd, link->status_fd, link->stat_fd, link->lock_fd};
    std::sort(std::begin(kept), std::end(kept));
    unsigned int from = 3;
    for (const int fd : kept) {
        if (fd < static_cast<int>(from)) {
            continue;
        }
        if (static_cast<unsigned int>(fd) > from) {
            close_range(from, static_cast<unsigned int>(fd) - 1, 0);
        }
        from = static_cast<unsigned int>(fd) + 1;
    }
    close_range(from, ~0U, 0);
}

// Nothing ties the finisher to the terminal or the pipes of the user's
// command: a session of its own keeps the terminal's signals away, and a
// caller that reads the client's output to its end is not kept waiting.
void detach(const t_link *link) {
    close_other_descriptors(link);
    setsid();
    const int nowhere = open("/dev/null", O_RDWR);
    if (nowhere >= 0) {
        for (int fd = 0; fd <= 2; ++fd) {
            dup2(nowhere, fd);
        }
        if (nowhere > 2) {
            close(nowhere);
        }
    }
    const int ignored = chdir("/");
    static_cast<void>(ignored);
}

} // namespace

// A server that takes no signal may do so again any time, and a send ended
// between two bits would shift every later message. So a child sends what
// is left of the character and the terminator: it holds the lock, inherited
// with its descriptor, and waits without a limit, the process checked at the
// start included. The client: handed_over with finisher set, or interrupted
// when no child could be started. The child: done, now finishing.
e_outcome hand_over_end(t_link *link) {
    clear_progress(&link->progress);
    const pid_t child = fork();
    if (child < 0) {
        put_abandoned(link);
        return e_outcome::interrupted;
    }
    if (child > 0) {
        link->finisher = child;
        return e_outcome::handed_over;
    }
    detach(link);
    restore_interrupt_defaults();
    link->finishing = true;
    link->progress.on_terminal = false;
    return e_outcome::done;
}
