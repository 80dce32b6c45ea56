#include <cstddef>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"

namespace {

int usage() {
    qe_printf("usage: ./client [server pid] [message]\n");
    return 0;
}

// arrived: how many characters the server has, whole, when the send ends.
e_outcome ended_early(const t_link *link, e_outcome outcome, std::size_t arrived,
                      std::size_t total) {
    if (outcome != e_outcome::stalled) {
        return outcome;
    }
    put_interrupted(arrived, total);
    put_stalled_interrupt(link->server_pid);
    return e_outcome::interrupted;
}

// An interrupt ends the message on a character boundary with its terminator,
// so the server prints what came at once. One that comes while the server
// takes no signal ends the send where it stands. The progress line is gone
// before the terminator, since the server may print to the same terminal as
// soon as that is in.
e_outcome send_message(t_link *link, const char *msg) {
    const std::size_t total = qe_strlen(msg);
    start_progress(&link->progress, total);
    if (recorded_interrupt() != 0) {
        return e_outcome::interrupted;
    }
    std::size_t sent = 0;
    while (msg[sent] != '\0' && recorded_interrupt() == 0) {
        const e_outcome outcome = send_char(link, msg[sent], sent == 0);
        if (outcome != e_outcome::done) {
            return ended_early(link, outcome, sent, total);
        }
        ++sent;
        show_progress(&link->progress, sent);
    }
    clear_progress(&link->progress);
    e_outcome outcome = send_char(link, '\0', sent == 0);
    if (outcome == e_outcome::done) {
        outcome = confirm_delivered(link);
    }
    if (outcome != e_outcome::done) {
        return ended_early(link, outcome, sent, total);
    }
    if (recorded_interrupt() != 0) {
        put_interrupted(sent, total);
        return e_outcome::interrupted;
    }
    return e_outcome::done;
}

e_outcome send_to_target(t_link *link, const char *msg) {
    e_outcome outcome = open_target(link);
    if (outcome == e_outcome::done) {
        outcome = open_send_lock(link);
    }
    if (outcome == e_outcome::done) {
        outcome = take_send_lock(link);
    }
    if (outcome == e_outcome::done) {
        outcome = confirm_target(link);
    }
    if (outcome == e_outcome::done) {
        outcome = wait_for_left_bit(link);
    }
    if (outcome == e_outcome::done) {
        outcome = send_message(link, msg);
    }
    clear_progress(&link->progress);
    return outcome;
}

} // namespace

int main(int ac, char **av) {
    if (ac != 3) {
        return usage();
    }
    const int server_pid = parse_pid(av[1]);
    if (server_pid == 0) {
        put_error("client: not a process id from 1 to 2147483647: \"%s\"\n", av[1]);
        return 1;
    }
    if (!is_seven_bit_text(av[2])) {
        put_error("client: the message holds a byte outside 1 to 127, which 7 bits cannot carry\n");
        return 1;
    }
    install_interrupt_handlers();
    sharpen_timers();
    t_link link{.server_pid = server_pid,
                .pidfd = -1,
                .thread_signals = true,
                .marked_bits = true,
                .self = getpid(),
                .self_uid = getuid(),
                .status_fd = -1,
                .stat_fd = -1,
                .lock_fd = -1,
                .watch = e_watch::whole_process,
                .stall_told = false,
                .file = {nullptr, 0},
                .progress = {}};
    const e_outcome outcome = send_to_target(&link, av[2]);
    // Closing the lock's descriptor releases the lock.
    close_target(&link);
    if (outcome == e_outcome::interrupted) {
        end_by_signal(recorded_interrupt());
    }
    return outcome == e_outcome::done ? 0 : 1;
}
