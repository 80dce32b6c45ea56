#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"
#include "libqe_version.hpp"

namespace {

int usage() {
    qe_printf("usage: ./client [server pid] [message]\n");
    return 0;
}

int help() {
    qe_putstr_fd("usage: ./client [server pid] [message]\n"
                 "  --stdin      before the pid: send each line of standard input as a message\n"
                 "  --seven-bit  before the pid: use the 7-bit wire whatever the server takes\n"
                 "  --help       print this help\n"
                 "  --version    print the version\n",
                 1);
    return 0;
}

// The library is built with the project and bears its version.
int version() {
    qe_printf("%s (velnor) " LIBQE_VERSION "\n", program_invocation_short_name);
    return 0;
}

// One message with the lock held, so that no other sender's signals mix
// with it; the lock may have been waited for, so the target is confirmed
// after it.
e_outcome send_one(t_link *link, t_text msg) {
    const std::size_t at = first_unsendable_on(&link->flight, msg);
    if (at != msg.length) {
        // The lines sent before it are the client's last, so their count is
        // told once they are printed.
        const e_outcome printed = wait_until_printed(link);
        if (printed == e_outcome::done) {
            put_unsendable(link, at, static_cast<unsigned char>(msg.text[at]));
        }
        return printed == e_outcome::done ? e_outcome::failed : printed;
    }
    e_outcome outcome = take_send_lock(&link->lock, &link->report);
    if (outcome == e_outcome::done) {
        outcome = confirm_target(link);
    }
    if (outcome == e_outcome::done) {
        outcome = wait_for_left_bit(link);
    }
    if (outcome == e_outcome::done && recorded_interrupt() == 0) {
        // Read under the lock before the first signal: the line's record comes after.
        const std::uint64_t floor =
            link->lock.page != nullptr ? page_lines_written(&link->lock) : 0;
        outcome = send_message(link, msg);
        if (outcome == e_outcome::done) {
            note_sent(&link->lock, &link->sent, link->report.line, msg.length, floor);
        }
    } else if (outcome == e_outcome::done || outcome == e_outcome::interrupted) {
        // Nothing of this message has gone; of lines, those before it have.
        if (link->report.line != 0) {
            put_lines_interrupted(link, link->report.line - 1);
        }
        outcome = e_outcome::interrupted;
    }
    clear_progress(&link->report.progress);
    return outcome;
}

// Each line is a message of its own, and the lock is given up between them
// so that other clients get their turn; the last is waited for at the end.
e_outcome send_lines(t_link *link) {
    t_line_reader reader{};
    reader.fd = STDIN_FILENO;
    e_outcome outcome = e_outcome::done;
    t_text line{};
    while (outcome == e_outcome::done) {
        const e_line read = next_line(&reader, &line);
        if (read != e_line::line) {
            // An interrupt is told at once; an end or a failure once the
            // lines sent are printed.
            outcome = read == e_line::interrupted ? e_outcome::done : wait_until_printed(link);
            if (outcome == e_outcome::done && read != e_line::end) {
                outcome = put_unread_input(link, read);
            }
            break;
        }
        link->report.line = reader.number;
        outcome = make_room_for_line(link);
        if (outcome == e_outcome::done) {
            outcome = send_one(link, line);
        }
        give_up_send_lock(&link->lock);
    }
    free_line_reader(&reader);
    return outcome;
}

// Without a standard input the first descriptor the client opens would take
// its place, and its text would be read as lines.
e_outcome send_to_target(t_link *link, const t_request &request) {
    if (request.from_stdin && fcntl(STDIN_FILENO, F_GETFD) < 0) {
        return put_unread_input(link, e_line::failed);
    }
    const e_outcome opened = open_target(link);
    if (opened != e_outcome::done) {
        return opened;
    }
    if (request.from_stdin) {
        return send_lines(link);
    }
    // The lock goes once the message is in, so that the next sender's goes
    // while the server prints this one.
    const e_outcome sent = send_one(link, {request.message, qe_strlen(request.message)});
    if (sent != e_outcome::done) {
        return sent;
    }
    give_up_send_lock(&link->lock);
    return wait_until_printed(link);
}

} // namespace

int main(int ac, char **av) {
    const t_request request = read_request(ac, av);
    switch (request.kind) {
    case e_request::usage:
        return usage();
    case e_request::help:
        return help();
    case e_request::version:
        return version();
    case e_request::unknown_option:
        // The hint names the command as typed, which the user can type again.
        put_error(nullptr, "unknown option \"%s\"; %s --help lists them\n", request.option, av[0]);
        return 2;
    case e_request::send:
        break;
    }
    const int server_pid = parse_pid(request.pid_text);
    if (server_pid == 0) {
        put_error(nullptr, "not a process id from 1 to 2147483647: \"%s\"\n", request.pid_text);
        return 1;
    }
    install_interrupt_handlers();
    sharpen_timers();
    t_link link = new_link(server_pid, request.seven_bit);
    const e_outcome outcome = send_to_target(&link, request);
    close_link(&link);
    if (outcome == e_outcome::interrupted) {
        end_by_signal(recorded_interrupt());
    }
    return outcome == e_outcome::done ? 0 : 1;
}
