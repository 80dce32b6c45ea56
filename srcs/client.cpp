#include <csignal>
#include <cstddef>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"

namespace {

int usage() {
    qe_printf("usage: ./client [server pid] [message]\n");
    return 0;
}

bool send_char(t_link *link, char c) {
    for (int mask = 64; mask != 0; mask >>= 1) {
        if (!send_signal(link, (c & mask) != 0 ? SIGUSR1 : SIGUSR2)) {
            return false;
        }
    }
    return true;
}

// The terminator tells the server that the message is whole.
bool send_message(t_link *link, const char *msg) {
    start_progress(&link->progress, qe_strlen(msg));
    for (std::size_t sent = 0; msg[sent] != '\0'; ++sent) {
        if (!send_char(link, msg[sent])) {
            return false;
        }
        show_progress(&link->progress, sent + 1);
    }
    const bool sent = send_char(link, '\0');
    clear_progress(&link->progress);
    return sent;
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
    sharpen_pause();
    t_link link{server_pid, open_status(server_pid), {}};
    const bool sent = send_message(&link, av[2]);
    if (link.status_fd >= 0) {
        close(link.status_fd);
    }
    return sent ? 0 : 1;
}
