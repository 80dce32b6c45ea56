#include <csignal>
#include <cstddef>

#include "client.hpp"
#include "libqe.hpp"

namespace {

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

void put_interrupted(t_link *link, std::size_t sent, std::size_t total) {
    clear_progress(&link->progress);
    put_error("client: interrupted after ");
    put_error_number(static_cast<long>(sent));
    put_error(" of ");
    put_error_number(static_cast<long>(total));
    put_error(" characters\n");
}

// An interrupt ends the message on a character boundary with its terminator,
// so the server prints what came and stays in frame.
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
            return outcome;
        }
        ++sent;
        show_progress(&link->progress, sent);
    }
    e_outcome outcome = send_char(link, '\0');
    if (outcome == e_outcome::done) {
        outcome = confirm_delivered(link);
    }
    if (outcome != e_outcome::done) {
        return outcome;
    }
    if (recorded_interrupt() != 0) {
        put_interrupted(link, sent, total);
        return e_outcome::interrupted;
    }
    return e_outcome::done;
}

e_outcome send_to_target(t_link *link, const char *msg) {
    e_outcome outcome = open_target(link);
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
        put_error("client: the message holds a byte outside 1 to 127, which the "
                  "7-bit transport cannot carry\n");
        return 1;
    }
    install_interrupt_handlers();
    sharpen_timers();
    t_link link{server_pid, -1, -1, e_watch::pause_only, false, {nullptr, 0}, {}};
    const e_outcome outcome = send_to_target(&link, av[2]);
    // Closing the status file releases the lock.
    close_target(&link);
    if (outcome == e_outcome::interrupted) {
        end_by_signal(recorded_interrupt());
    }
    return outcome == e_outcome::done ? 0 : 1;
}
