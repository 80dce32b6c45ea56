#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

#include "client.hpp"

namespace {

// PIDFD_SIGNAL_THREAD, newer than these headers: the signal goes to the
// thread that the descriptor names, for a process the leader.
constexpr unsigned int to_named_thread = 1U;

// The system calls themselves, since the C library declares them for C alone.
int pidfd_open(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
}

long pidfd_send_signal(int pidfd, int sig_num, unsigned int flags) {
    return syscall(SYS_pidfd_send_signal, pidfd, sig_num, nullptr, flags);
}

} // namespace

// Opened before anything of the process is read, so that what the checks saw
// and every signal after them concern one process, even when its id is given
// to another once it has ended. Where the kernel has no pidfds the process id
// is used as it stands. False with errno set when there is no such process.
bool open_pidfd(t_link *link) {
    link->pidfd = pidfd_open(link->server_pid);
    if (link->pidfd < 0) {
        // A thread's id names no process of its own; a system call filter
        // may refuse pidfds as a kernel without them would.
        if (errno == EINVAL) {
            errno = ESRCH;
        }
        return errno == ENOSYS || errno == EPERM;
    }
    // An older kernel refuses the flag itself.
    link->thread_signals =
        pidfd_send_signal(link->pidfd, 0, to_named_thread) == 0 || errno != EINVAL;
    return true;
}

// 0 when the signal went, or else the reason; 0 as sig_num sends nothing and
// only asks whether the process is there and may be signalled.
int signal_server(const t_link *link, int sig_num) {
    const pid_t pid = link->server_pid;
    const bool to_thread = link->watch == e_watch::main_thread;
    long refused = 0;
    if (link->pidfd >= 0 && (!to_thread || link->thread_signals)) {
        refused = pidfd_send_signal(link->pidfd, sig_num, to_thread ? to_named_thread : 0);
    } else if (to_thread) {
        refused = syscall(SYS_tgkill, pid, pid, sig_num);
    } else {
        refused = kill(pid, sig_num);
    }
    return refused == 0 ? 0 : errno;
}
