#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/syscall.h>
#include <unistd.h>

#include "client.hpp"
#include "velnor.hpp"

namespace {

// PIDFD_SIGNAL_THREAD, newer than these headers: the signal goes to the
// thread that the descriptor names, for a process the leader.
constexpr unsigned int to_named_thread = 1U;

// The system calls themselves, since the C library declares them for C alone.
int pidfd_open(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
}

long pidfd_send_signal(int pidfd, int sig_num, siginfo_t *info, unsigned int flags) {
    return syscall(SYS_pidfd_send_signal, pidfd, sig_num, info, flags);
}

// The signal, with info as its information where info is not null, by the
// best path that the kernel has: the pidfd, else the process id, to the
// main thread where the send is watched there.
int deliver(const t_link *link, int sig_num, siginfo_t *info) {
    const pid_t pid = link->server_pid;
    const bool to_thread = link->watch == e_watch::main_thread;
    long refused = 0;
    if (link->pidfd >= 0 && (!to_thread || link->thread_signals)) {
        refused = pidfd_send_signal(link->pidfd, sig_num, info, to_thread ? to_named_thread : 0);
    } else if (to_thread) {
        refused = info != nullptr ? syscall(SYS_rt_tgsigqueueinfo, pid, pid, sig_num, info)
                                  : syscall(SYS_tgkill, pid, pid, sig_num);
    } else {
        refused =
            info != nullptr ? syscall(SYS_rt_sigqueueinfo, pid, sig_num, info) : kill(pid, sig_num);
    }
    return refused == 0 ? 0 : errno;
}

// The information of a signal that one process queues for another.
siginfo_t queued_info(const t_link *link, int sig_num) {
    siginfo_t info{};
    info.si_signo = sig_num;
    info.si_code = SI_QUEUE;
    info.si_pid = link->self;
    info.si_uid = link->self_uid;
    return info;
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
        pidfd_send_signal(link->pidfd, 0, nullptr, to_named_thread) == 0 || errno != EINVAL;
    return true;
}

// 0 when the signal went, or else the reason; 0 as sig_num sends nothing and
// only asks whether the process is there and may be signalled.
int signal_server(const t_link *link, int sig_num) {
    return deliver(link, sig_num, nullptr);
}

// The information is the kind that a process may queue for another. A kernel
// or a filter that refuses it (EPERM, EINVAL) gets the bits without it from
// then on: a server frames unmarked bits by their count, as it does a shell's.
int signal_marked(t_link *link, int sig_num, int mark) {
    if (!link->marked_bits) {
        return signal_server(link, sig_num);
    }
    siginfo_t info = queued_info(link, sig_num);
    info.si_value.sival_int = mark;
    const int refused = deliver(link, sig_num, &info);
    if (refused != EPERM && refused != EINVAL) {
        return refused;
    }
    const int plain = signal_server(link, sig_num);
    if (plain == 0) {
        link->marked_bits = false;
    }
    return plain;
}

// 0 when the signal is queued at the server, or else the reason: EAGAIN
// while its user's queue is full.
int signal_queued(const t_link *link, std::uint64_t value) {
    siginfo_t info = queued_info(link, queued_signal);
    info.si_value.sival_ptr = reinterpret_cast<void *>(static_cast<std::uintptr_t>(value));
    return deliver(link, queued_signal, &info);
}

// The payload lies beside si_pid and si_uid, in bytes that the kernel
// copies as written (see velnor.hpp).
int signal_wide(const t_link *link, const unsigned char *bytes, unsigned int count, bool first,
                bool end) {
    siginfo_t info = queued_info(link, wide_signal);
    put_wide_value(&info, bytes, count, first, end);
    return deliver(link, wide_signal, &info);
}
