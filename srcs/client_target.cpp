#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "client.hpp"

namespace {

// What the one read of /proc/<pid>/status at the start tells of the target.
struct s_target {
    char state;
    long threads;
    unsigned long blocked;
    unsigned long ignored;
    unsigned long caught;
    unsigned long shared_pending;
};
typedef struct s_target t_target;

constexpr int carriers[] = {SIGUSR1, SIGUSR2};

bool read_target(const char *status, t_target *target) {
    return status_state(status, &target->state) &&
           status_decimal(status, "Threads", &target->threads) &&
           status_hex(status, "SigBlk", &target->blocked) &&
           status_hex(status, "SigIgn", &target->ignored) &&
           status_hex(status, "SigCgt", &target->caught) &&
           status_hex(status, "ShdPnd", &target->shared_pending);
}

void put_pause_alone(int server_pid, const char *reason) {
    put_error("client: cannot read /proc/");
    put_error_number(server_pid);
    put_error("/status: ");
    put_error(reason);
    put_error("; pacing by the pause alone\n");
}

// A blocked signal counts as received, since a receiver may take it with
// sigwait; one that is neither caught nor blocked would end the process, and
// an ignored one would vanish.
bool is_receiver(int server_pid, const t_target *target) {
    for (const int sig_num : carriers) {
        const char *name = sig_num == SIGUSR1 ? "SIGUSR1" : "SIGUSR2";
        const bool ignored = (target->ignored & signal_bit(sig_num)) != 0;
        const bool taken = ((target->caught | target->blocked) & signal_bit(sig_num)) != 0;
        if (ignored || !taken) {
            put_error("client: process ");
            put_error_number(server_pid);
            put_error(" does not receive SIGUSR1 and SIGUSR2, so it is no server: ");
            put_error(ignored ? "it ignores " : "");
            put_error(name);
            put_error(ignored ? "\n" : " would end it\n");
            return false;
        }
    }
    return true;
}

// A signal sent to the only thread stays in that thread's pending set, which
// stat shows at half the cost of status; a receiver with more threads, or
// one that takes the signals with sigwait, needs them sent to the process.
e_watch choose_watch(t_link *link, const t_target *target) {
    const unsigned long both = signal_bit(SIGUSR1) | signal_bit(SIGUSR2);
    if (target->threads != 1 || (target->caught & both) != both) {
        return e_watch::whole_process;
    }
    link->stat_fd = open_proc_file(link->server_pid, "stat");
    char state = 0;
    unsigned long pending = 0;
    if (link->stat_fd >= 0 && read_proc_file(link->stat_fd, &link->file) &&
        stat_state_and_pending(link->file.text, &state, &pending)) {
        return e_watch::main_thread;
    }
    if (link->stat_fd >= 0) {
        close(link->stat_fd);
        link->stat_fd = -1;
    }
    return e_watch::whole_process;
}

// Where the status file cannot be read, only kill tells whether the process
// is there and may be signalled.
e_outcome pace_by_pause_alone(t_link *link, const char *reason) {
    if (link->status_fd >= 0) {
        close(link->status_fd);
        link->status_fd = -1;
    }
    if (kill(link->server_pid, 0) != 0) {
        put_cannot_signal(link->server_pid, errno);
        return e_outcome::failed;
    }
    put_pause_alone(link->server_pid, reason);
    link->watch = e_watch::pause_only;
    return e_outcome::done;
}

} // namespace

e_outcome open_target(t_link *link) {
    link->status_fd = open_proc_file(link->server_pid, "status");
    if (link->status_fd < 0 || !read_proc_file(link->status_fd, &link->file)) {
        return pace_by_pause_alone(link, std::strerror(errno));
    }
    t_target target{};
    if (!read_target(link->file.text, &target)) {
        return pace_by_pause_alone(link, "it shows no signal masks");
    }
    if (is_gone_state(target.state)) {
        put_cannot_signal(link->server_pid, ESRCH);
        return e_outcome::failed;
    }
    if (!is_receiver(link->server_pid, &target)) {
        return e_outcome::failed;
    }
    // A user who may not signal the server neither sends nor takes the lock.
    if (kill(link->server_pid, 0) != 0) {
        put_cannot_signal(link->server_pid, errno);
        return e_outcome::failed;
    }
    link->watch = choose_watch(link, &target);
    return e_outcome::done;
}

void close_target(t_link *link) {
    for (int *fd : {&link->status_fd, &link->stat_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    free_proc_text(&link->file);
}
