#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"

namespace {

// Descriptors 0 to 2 stay taken, so that no file the client opens becomes
// its standard input, output or error, which a finisher replaces.
void take_standard_descriptors() {
    int fd = 0;
    while (fd >= 0 && fd <= 2) {
        fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    if (fd > 2) {
        close(fd);
    }
}

int usage() {
    qe_printf("usage: ./client [server pid] [message]\n");
    return 0;
}

e_outcome send_char(t_link *link, char c) {
    for (int mask = 64; mask != 0; mask >>= 1) {
        const e_outcome sent = send_signal(link, (c & mask) != 0 ? SIGUSR1 : SIGUSR2);
        if (sent != e_outcome::done) {
            return sent;
        }
    }
    return e_outcome::done;
}

// arrived: how many characters the server prints once the end is sent.
e_outcome ended_early(const t_link *link, e_outcome outcome, std::size_t arrived,
                      std::size_t total) {
    if (outcome != e_outcome::handed_over) {
        return outcome;
    }
    put_interrupted(arrived, total);
    put_error("; process ");
    put_error_number(link->finisher);
    put_error(" finishes\n");
    return e_outcome::interrupted;
}

// An interrupt ends the message on a character boundary with its terminator,
// so the server prints what came and stays in frame. The progress line is
// gone before the terminator, since the server may print to the same
// terminal as soon as that is in.
e_outcome send_message(t_link *link, const char *msg) {
    const std::size_t total = qe_strlen(msg);
    start_progress(&link->progress, total);
    if (recorded_interrupt() != 0) {
        return e_outcome::interrupted;
    }
    std::size_t sent = 0;
    while (msg[sent] != '\0' && recorded_interrupt() == 0) {
        const e_outcome outcome = send_char(link, msg[sent]);
        if (outcome != e_outcome::done) {
            return ended_early(link, outcome, sent + 1, total);
        }
        ++sent;
        show_progress(&link->progress, sent);
    }
    clear_progress(&link->progress);
    e_outcome outcome = send_char(link, '\0');
    if (outcome == e_outcome::done) {
        outcome = confirm_delivered(link);
    }
    if (outcome != e_outcome::done) {
        return ended_early(link, outcome, sent, total);
    }
    if (recorded_interrupt() != 0) {
        put_interrupted(sent, total);
        put_error("\n");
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
        put_error("client: not a process id from 1 to 2147483647: \"");
        put_error(av[1]);
        put_error("\"\n");
        return 1;
    }
    if (!is_seven_bit_text(av[2])) {
        put_error("client: the message holds a byte outside 1 to 127, which 7 bits cannot "
                  "carry\n");
        return 1;
    }
    take_standard_descriptors();
    install_interrupt_handlers();
    sharpen_timers();
    t_link link{.server_pid = server_pid,
                .pidfd = -1,
                .thread_signals = true,
                .status_fd = -1,
                .stat_fd = -1,
                .lock_fd = -1,
                .watch = e_watch::whole_process,
                .stall_told = false,
                .finishing = false,
                .finisher = 0,
                .file = {nullptr, 0},
                .progress = {}};
    const e_outcome outcome = send_to_target(&link, av[2]);
    // Closing the lock's descriptor releases the lock, unless a finisher
    // holds it too.
    close_target(&link);
    // A finisher was sent to finish, and has.
    if (link.finishing) {
        return outcome == e_outcome::failed ? 1 : 0;
    }
    if (outcome == e_outcome::interrupted) {
        end_by_signal(recorded_interrupt());
    }
    return outcome == e_outcome::done ? 0 : 1;
}
