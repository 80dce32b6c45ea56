#include <cerrno>
#include <csignal>
#include <cstring>

#include "client.hpp"
#include "velnor.hpp"

namespace {

enum class e_seen { taken, pending, failed };

// A file that is gone went with its process; any other failure loses the
// check itself.
void put_unreadable(t_link *link, const char *file, int reason) {
    clear_progress(&link->progress);
    if (reason == ESRCH || reason == ENOENT) {
        put_server_gone(link);
    } else {
        put_lost_check(link->server_pid, file, std::strerror(reason));
    }
}

// The process's state and the signals pending where the file text shows
// them: stat for the only thread, which also tells a process that has begun
// to exit; status for the whole process, or for either.
bool read_pending(const char *text, e_watch where, char *state, std::uint64_t *pending) {
    if (where == e_watch::main_thread) {
        return stat_state_and_pending(text, state, pending);
    }
    std::uint64_t on_thread = 0;
    if (!status_state(text, state) || !status_hex(text, "ShdPnd", pending) ||
        (where == e_watch::either && !status_hex(text, "SigPnd", &on_thread))) {
        return false;
    }
    *pending |= on_thread;
    return true;
}

// Failed after its error line.
e_seen look_at(t_link *link, e_watch where, std::uint64_t signals) {
    const bool on_thread = where == e_watch::main_thread;
    const char *file = on_thread ? "stat" : "status";
    if (!read_proc_file(on_thread ? link->stat_fd : link->status_fd, &link->file)) {
        put_unreadable(link, file, errno);
        return e_seen::failed;
    }
    char state = 0;
    std::uint64_t pending = 0;
    if (!read_pending(link->file.text, where, &state, &pending)) {
        clear_progress(&link->progress);
        put_lost_check(link->server_pid, file, "it shows no pending signals");
        return e_seen::failed;
    }
    if (is_gone_state(state)) {
        clear_progress(&link->progress);
        put_server_gone(link);
        return e_seen::failed;
    }
    return (pending & signals) != 0 ? e_seen::pending : e_seen::taken;
}

// Until the server has taken the signals, for as long as it is there.
e_outcome wait_at(t_link *link, e_watch where, std::uint64_t signals, std::int64_t since_ns,
                  bool give_up) {
    for (;;) {
        const e_seen seen = look_at(link, where, signals);
        if (seen != e_seen::pending) {
            return seen == e_seen::taken ? e_outcome::done : e_outcome::failed;
        }
        const std::int64_t waited = now_ns() - since_ns;
        if (recorded_interrupt() != 0) {
            if (!give_up) {
                return e_outcome::interrupted;
            }
            if (waited >= pace.give_up_ns) {
                return e_outcome::stalled;
            }
        }
        go_on_waiting(link, waited);
    }
}

} // namespace

// The lock may have been waited for long enough for the server to end and
// its process id to be given to another process. The descriptors still
// belong to the old one, and one that is still there (the pidfd tells) has
// kept its id, so every file opened since the pidfd is its own.
e_outcome confirm_target(t_link *link) {
    const int refused = signal_server(link, 0);
    if (refused != 0) {
        put_cannot_signal(link->server_pid, refused);
        return e_outcome::failed;
    }
    return look_at(link, link->watch, signal_bit(SIGUSR1)) == e_seen::failed ? e_outcome::failed
                                                                             : e_outcome::done;
}

// A sender that vanished while the server was stopped (killed, or
// interrupted during a stall) leaves its last bit, or its queued signals,
// waiting there. The first bit of this message would merge with it, or be
// taken before it and then dropped for it, and the message would lose its
// start. The lock keeps every other client out, so the send begins once the
// server has taken it; an interrupt meanwhile ends the client with nothing
// sent.
e_outcome wait_for_left_bit(t_link *link) {
    const std::uint64_t left = signal_bit(SIGUSR1) | signal_bit(SIGUSR2) |
                               signal_bit(queued_signal) | signal_bit(wide_signal);
    return wait_at(link, e_watch::either, left, now_ns(), false);
}

// After an interrupt, signals that have waited a second end the send where
// it stands: the next sender's marks put the server back in frame.
e_outcome wait_until_taken(t_link *link, e_watch where, std::uint64_t signals,
                           std::int64_t since_ns) {
    return wait_at(link, where, signals, since_ns, true);
}

// A process that began to exit during the send dropped the signals that
// came after, yet they read as taken; only stat's flags tell it, so it is
// read once more at the end, whichever file watched the send.
e_outcome confirm_delivered(t_link *link) {
    if (link->stat_fd < 0) {
        link->stat_fd = open_proc_file(link->server_pid, "stat");
    }
    if (link->stat_fd < 0) {
        put_unreadable(link, "stat", errno);
        return e_outcome::failed;
    }
    return look_at(link, e_watch::main_thread, signal_bit(SIGUSR1)) == e_seen::failed
               ? e_outcome::failed
               : e_outcome::done;
}
