#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "client.hpp"
#include "velnor.hpp"

namespace {

// What the one read of /proc/<pid>/status at the start tells of the target.
struct s_target_status {
    char state;
    long threads;
    std::uint64_t blocked;
    std::uint64_t ignored;
    std::uint64_t caught;
    std::uint64_t shared_pending;
};
typedef struct s_target_status t_target_status;

constexpr int carriers[] = {SIGUSR1, SIGUSR2};
// The kernel keeps this many bytes of a process's name in comm.
constexpr std::size_t comm_length = 15;

bool read_target(const char *status, t_target_status *target) {
    return status_state(status, &target->state) &&
           status_decimal(status, "Threads", &target->threads) &&
           status_hex(status, "SigBlk", &target->blocked) &&
           status_hex(status, "SigIgn", &target->ignored) &&
           status_hex(status, "SigCgt", &target->caught) &&
           status_hex(status, "ShdPnd", &target->shared_pending);
}

// A process names itself, so its name is shown with only printable bytes.
void show_process_name(char (&shown)[comm_length + 1], const char *name) {
    for (std::size_t i = 0; i < comm_length && name[i] != '\0' && name[i] != '\n'; ++i) {
        shown[i] = name[i] >= ' ' && name[i] <= '~' ? name[i] : '?';
    }
}

// comm holds the first 15 bytes of the process's name.
bool is_name(const char *comm, const char *name) {
    std::size_t i = 0;
    for (; i < comm_length && name[i] != '\0'; ++i) {
        if (comm[i] != name[i]) {
            return false;
        }
    }
    return comm[i] == '\n' || comm[i] == '\0';
}

// The server's name in the build tree, or as installed: a server that is not
// dumpable shows no page, whatever it is called.
bool is_server_name(const char *comm) {
    return is_name(comm, SERVER_NAME) || is_name(comm, INSTALLED_SERVER_NAME);
}

// A shell or a daemon may catch both signals for ends of its own, so only
// the server program is signalled: known by its status page whatever it is
// called, or else by its name, as a service manager knows the process it
// started.
e_outcome check_program(t_target *target, const t_lock *lock, t_report *report) {
    if (lock->page != nullptr) {
        return e_outcome::done;
    }
    const int comm_fd = open_proc_file(target->pid, "comm");
    const bool read = comm_fd >= 0 && read_proc_file(comm_fd, &target->file);
    const int reason = errno;
    if (comm_fd >= 0) {
        close(comm_fd);
    }
    if (!read) {
        return refuse_unreadable(target, report, "comm", std::strerror(reason));
    }
    if (is_server_name(target->file.text)) {
        return e_outcome::done;
    }
    char shown[comm_length + 1] = {};
    show_process_name(shown, target->file.text);
    put_error(report, "process %d is %s, not %s; nothing sent\n", target->pid, shown, SERVER_NAME);
    return e_outcome::failed;
}

// A blocked signal counts as received, since a receiver may take it with
// sigwait; one that is neither caught nor blocked would end the process, and
// an ignored one would vanish.
bool is_receiver(t_report *report, int server_pid, const t_target_status *target) {
    for (const int sig_num : carriers) {
        const char *name = sig_num == SIGUSR1 ? "SIGUSR1" : "SIGUSR2";
        const bool ignored = (target->ignored & signal_bit(sig_num)) != 0;
        const bool taken = ((target->caught | target->blocked) & signal_bit(sig_num)) != 0;
        if (ignored || !taken) {
            if (ignored) {
                put_error(report, "process %d is no server: it ignores %s; nothing sent\n",
                          server_pid, name);
            } else {
                put_error(report, "process %d is no server: %s would end it; nothing sent\n",
                          server_pid, name);
            }
            return false;
        }
    }
    return true;
}

// A signal sent to the only thread stays in that thread's pending set, which
// stat shows at half the cost of status; a receiver with more threads, or
// one that takes the signals with sigwait, needs them sent to the process.
e_watch choose_watch(t_target *target, const t_target_status *status) {
    const std::uint64_t both = signal_bit(SIGUSR1) | signal_bit(SIGUSR2);
    if (status->threads != 1 || (status->caught & both) != both) {
        return e_watch::whole_process;
    }
    target->stat_fd = open_proc_file(target->pid, "stat");
    char state = 0;
    std::uint64_t pending = 0;
    if (target->stat_fd >= 0 && read_proc_file(target->stat_fd, &target->file) &&
        stat_state_and_pending(target->file.text, &state, &pending)) {
        return e_watch::main_thread;
    }
    if (target->stat_fd >= 0) {
        close(target->stat_fd);
        target->stat_fd = -1;
    }
    return e_watch::whole_process;
}

// The widest wire the server offers: its page tells; a server without one
// shows in SigCgt which signals it catches.
e_wire choose_wire(const t_flight *flight, const t_lock *lock, const t_target_status *status) {
    if (flight->seven_bit_asked || !queued_wires_fit) {
        return e_wire::seven_bit;
    }
    const std::uint32_t wires =
        lock->page != nullptr
            ? lock->page->wires.load(std::memory_order_relaxed)
            : speaks_seven_bit |
                  ((status->caught & signal_bit(queued_signal)) != 0 ? speaks_queued : 0U) |
                  ((status->caught & signal_bit(wide_signal)) != 0 ? speaks_wide : 0U);
    if ((wires & speaks_wide) != 0) {
        return e_wire::wide;
    }
    return (wires & speaks_queued) != 0 ? e_wire::queued : e_wire::seven_bit;
}

} // namespace

// Otherwise the client can neither tell a server nor watch the send.
e_outcome refuse_unreadable(const t_target *target, t_report *report, const char *file,
                            const char *reason) {
    const int gone = signal_server(target, 0);
    if (gone != 0) {
        put_cannot_signal(report, target->pid, gone);
    } else {
        put_unreadable_target(report, target->pid, file, reason);
    }
    return e_outcome::failed;
}

// A user who may not signal the process learns nothing of it and opens
// nothing of it; what is read of it afterwards is bound to it by
// confirm_target. The status page, found with the lock, comes before the
// name, since it tells the server whatever its name.
e_outcome open_target(t_link *link) {
    t_target *target = &link->target;
    t_report *report = &link->report;
    if (!is_own_proc()) {
        put_error(report, "/proc shows another pid namespace; nothing sent\n");
        return e_outcome::failed;
    }
    if (!open_pidfd(target)) {
        put_cannot_signal(report, target->pid, errno);
        return e_outcome::failed;
    }
    const int refused = signal_server(target, 0);
    if (refused != 0) {
        put_cannot_signal(report, target->pid, refused);
        return e_outcome::failed;
    }
    target->status_fd = open_proc_file(target->pid, "status");
    if (target->status_fd < 0 || !read_proc_file(target->status_fd, &target->file)) {
        return refuse_unreadable(target, report, "status", std::strerror(errno));
    }
    t_target_status status{};
    if (!read_target(target->file.text, &status)) {
        return refuse_unreadable(target, report, "status", "it shows no signal masks");
    }
    if (is_gone_state(status.state)) {
        put_cannot_signal(report, target->pid, ESRCH);
        return e_outcome::failed;
    }
    const e_outcome locked = open_send_lock(target, &link->lock, report);
    if (locked != e_outcome::done) {
        return locked;
    }
    if (check_program(target, &link->lock, report) != e_outcome::done ||
        !is_receiver(report, target->pid, &status)) {
        return e_outcome::failed;
    }
    target->watch = choose_watch(target, &status);
    link->flight.wire = choose_wire(&link->flight, &link->lock, &status);
    return e_outcome::done;
}

void close_target(t_target *target) {
    for (int *fd : {&target->pidfd, &target->status_fd, &target->stat_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    free_proc_text(&target->file);
}

t_link new_link(int server_pid, bool seven_bit_asked) {
    return {.target = {.pid = server_pid,
                       .pidfd = -1,
                       .thread_signals = true,
                       .status_fd = -1,
                       .stat_fd = -1,
                       .watch = e_watch::whole_process,
                       .file = {nullptr, 0}},
            .lock = {.fd = -1, .page = nullptr, .page_length = 0, .page_records = 0},
            .flight = {.wire = e_wire::seven_bit,
                       .seven_bit_asked = seven_bit_asked,
                       .queue_refused = false,
                       .marked_bits = true,
                       .self = getpid(),
                       .self_uid = getuid(),
                       .queue_limit = e_queue_limit::unknown,
                       .queued_proven = false,
                       .in_flight = 0,
                       .last_sent_ns = 0},
            .report = {.line = 0, .progress = {}, .stall_told = false},
            .sent = {}};
}

void close_link(t_link *link) {
    close_target(&link->target);
    close_send_lock(&link->lock);
}
