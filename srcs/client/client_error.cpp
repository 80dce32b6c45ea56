#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"

namespace {

void put_proc_path(int server_pid, const char *file) {
    put_error("/proc/");
    put_error_number(server_pid);
    put_error("/");
    put_error(file);
}

} // namespace

// Nothing useful is left to do when the error output itself fails: SIGPIPE
// is ignored, so a reader that has gone costs the line and not the send.
void put_error(const char *text) {
    std::size_t left = qe_strlen(text);
    while (left > 0) {
        const ssize_t wrote = write(2, text, left);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        text += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
}

void put_error_number(long n) {
    char *digits = qe_itoa(n);
    if (digits != nullptr) {
        put_error(digits);
    }
    std::free(digits);
}

// Also for a zombie, which takes no signal although kill still succeeds.
void put_cannot_signal(int server_pid, int reason) {
    put_error("client: cannot signal process ");
    put_error_number(server_pid);
    put_error(": ");
    put_error(std::strerror(reason));
    put_error("\n");
}

void put_unreadable_target(int server_pid, const char *file, const char *reason) {
    put_error("client: ");
    put_proc_path(server_pid, file);
    put_error(": ");
    put_error(reason);
    put_error("; nothing sent\n");
}

void put_lost_check(int server_pid, const char *file, const char *reason) {
    put_error("client: delivery check lost: ");
    put_proc_path(server_pid, file);
    put_error(": ");
    put_error(reason);
    put_error("\n");
}

// The stall's timings are the delivery's; the line names the wait they set.
void put_stall_notice(int server_pid) {
    put_error("client: server ");
    put_error_number(server_pid);
    put_error(" has taken no signal for 5 seconds; waiting (Ctrl-C ends)\n");
}

// The caller ends the line, which may say more.
void put_interrupted(std::size_t arrived, std::size_t total) {
    put_error("client: interrupted after ");
    put_error_number(static_cast<long>(arrived));
    put_error(" of ");
    put_error_number(static_cast<long>(total));
    put_error(" characters");
}

// The send ended mid-character: the server drops that character as the next
// message begins, and prints the characters before it as a line of their own.
void put_stalled_interrupt(int server_pid) {
    put_error("client: server ");
    put_error_number(server_pid);
    put_error(" is stalled; it prints them as the next message begins\n");
}
