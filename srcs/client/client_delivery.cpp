#include <cerrno>
#include <csignal>
#include <cstring>

#include "client.hpp"

namespace {

constexpr long pause_ns = 10'000;
// A running server takes a signal within a few microseconds, so the check
// begins inside the pause; the next signal still waits the pause out.
constexpr long first_look_ns = 3'000;
constexpr long stall_notice_ns = 5 * ns_per_s;
// After an interrupt, a signal that has waited this long ends the send where
// it stands: the next sender's marked bits put the server back in frame.
constexpr long give_up_ns = ns_per_s;
// A running server takes a signal within microseconds. One that the load
// keeps off a core is better given the client's core than a stream of reads:
// beside twice as many spinners as cores, on 2 cores or 15, this paced
// faster than reading on for 100 us or without a pause.
constexpr long spin_ns = 20'000;
constexpr long short_nap_ns = 20'000;
// A server slow to take a signal is looked at a thousand times a second; one
// that has taken none for a second is stopped or held, and is looked at four
// times a second, which still sees it go on within a quarter of a second.
constexpr long long_wait_ns = 10'000'000;
constexpr long long_nap_ns = 1'000'000;
constexpr long stalled_ns = ns_per_s;
constexpr long stalled_nap_ns = ns_per_s / 4;

enum class e_seen { taken, pending, failed };

// A file that is gone went with its process; any other failure loses the
// check itself.
void put_unreadable(t_link *link, const char *file, int reason) {
    clear_progress(&link->progress);
    if (reason == ESRCH || reason == ENOENT) {
        put_cannot_signal(link->server_pid, ESRCH);
    } else {
        put_lost_check(link->server_pid, file, std::strerror(reason));
    }
}

// Where the signals waiting for the server are read: stat for its only
// thread, which also tells a process that has begun to exit; status for the
// whole process; or status for either, sent to its thread or to the whole
// process, which only status shows together.
enum class e_pending { thread, process, either };

// The process's state and the signals pending where the file text shows them.
bool read_pending(const char *text, e_pending where, char *state, unsigned long *pending) {
    if (where == e_pending::thread) {
        return stat_state_and_pending(text, state, pending);
    }
    unsigned long on_thread = 0;
    if (!status_state(text, state) || !status_hex(text, "ShdPnd", pending) ||
        (where == e_pending::either && !status_hex(text, "SigPnd", &on_thread))) {
        return false;
    }
    *pending |= on_thread;
    return true;
}

// Failed after its error line.
e_seen look_at(t_link *link, e_pending where, unsigned long signals) {
    const bool on_thread = where == e_pending::thread;
    const char *file = on_thread ? "stat" : "status";
    if (!read_proc_file(on_thread ? link->stat_fd : link->status_fd, &link->file)) {
        put_unreadable(link, file, errno);
        return e_seen::failed;
    }
    char state = 0;
    unsigned long pending = 0;
    if (!read_pending(link->file.text, where, &state, &pending)) {
        clear_progress(&link->progress);
        put_lost_check(link->server_pid, file, "it shows no pending signals");
        return e_seen::failed;
    }
    if (is_gone_state(state)) {
        clear_progress(&link->progress);
        put_cannot_signal(link->server_pid, ESRCH);
        return e_seen::failed;
    }
    return (pending & signals) != 0 ? e_seen::pending : e_seen::taken;
}

e_seen look(t_link *link, int sig_num) {
    const e_pending where =
        link->watch == e_watch::main_thread ? e_pending::thread : e_pending::process;
    return look_at(link, where, signal_bit(sig_num));
}

// A wait that has lasted waited_ns: the notice once it has lasted 5 seconds,
// then a nap that grows with it.
void go_on_waiting(t_link *link, long waited_ns) {
    if (waited_ns >= stall_notice_ns && !link->stall_told) {
        clear_progress(&link->progress);
        put_stall_notice(link->server_pid);
        link->stall_told = true;
    }
    if (waited_ns >= stalled_ns) {
        nap(stalled_nap_ns);
    } else if (waited_ns >= long_wait_ns) {
        nap(long_nap_ns);
    } else if (waited_ns >= spin_ns) {
        nap(short_nap_ns);
    }
}

// Two pending signals of one kind merge, and SIGUSR1 overtakes a pending
// SIGUSR2, so the next bit waits until the server has taken this one, for as
// long as the server is there.
e_outcome wait_until_taken(t_link *link, int sig_num, long sent_ns) {
    for (;;) {
        const e_seen seen = look(link, sig_num);
        if (seen != e_seen::pending) {
            return seen == e_seen::taken ? e_outcome::done : e_outcome::failed;
        }
        const long waited = now_ns() - sent_ns;
        if (recorded_interrupt() != 0 && waited >= give_up_ns) {
            return e_outcome::stalled;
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
    return look(link, SIGUSR1) == e_seen::failed ? e_outcome::failed : e_outcome::done;
}

// A sender that vanished while the server was stopped (killed, or
// interrupted during a stall) leaves its last bit waiting there. The first
// bit of this message would merge with it, or be taken before it and then
// dropped for it, and the message would lose its start. The lock keeps every
// other client out, so the send begins once the server has taken it; an
// interrupt meanwhile ends the client with nothing sent.
e_outcome wait_for_left_bit(t_link *link) {
    const long since_ns = now_ns();
    for (;;) {
        const e_seen seen =
            look_at(link, e_pending::either, signal_bit(SIGUSR1) | signal_bit(SIGUSR2));
        if (seen != e_seen::pending) {
            return seen == e_seen::taken ? e_outcome::done : e_outcome::failed;
        }
        if (recorded_interrupt() != 0) {
            return e_outcome::interrupted;
        }
        go_on_waiting(link, now_ns() - since_ns);
    }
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
    return look_at(link, e_pending::thread, signal_bit(SIGUSR1)) == e_seen::failed
               ? e_outcome::failed
               : e_outcome::done;
}

// The pause is counted from the moment the signal goes, so that the time
// spent sending it and checking it is part of it.
e_outcome send_signal(t_link *link, int sig_num, int mark) {
    const long sent_ns = now_ns();
    const int refused = signal_marked(link, sig_num, mark);
    if (refused != 0) {
        clear_progress(&link->progress);
        put_cannot_signal(link->server_pid, refused);
        return e_outcome::failed;
    }
    spin_until(sent_ns + first_look_ns);
    const e_outcome taken = wait_until_taken(link, sig_num, sent_ns);
    if (taken != e_outcome::done) {
        return taken;
    }
    spin_until(sent_ns + pause_ns);
    return e_outcome::done;
}
