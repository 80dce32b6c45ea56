#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "client.hpp"
#include "qe_printf.hpp"

namespace {

// Room for every line but one that quotes a long argument.
constexpr std::size_t line_room = 256;

// Nothing useful is left to do when the error output itself fails: SIGPIPE
// is ignored, so a reader that has gone costs the line and not the send.
void write_error(const char *text, std::size_t length) {
    while (length > 0) {
        const ssize_t wrote = write(2, text, length);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        text += wrote;
        length -= static_cast<std::size_t>(wrote);
    }
}

} // namespace

// A line longer than the room is formatted again into a block of its size;
// when memory runs out for it, its start goes, ended by a newline.
void put_error(const char *format, ...) {
    char room[line_room];
    std::va_list ap;
    va_start(ap, format);
    std::va_list again;
    va_copy(again, ap);
    const int length = qe_vsnprintf(room, sizeof room, format, ap);
    va_end(ap);
    char *whole = nullptr;
    if (length >= static_cast<int>(sizeof room)) {
        const auto size = static_cast<std::size_t>(length) + 1;
        whole = static_cast<char *>(std::malloc(size));
        if (whole != nullptr) {
            qe_vsnprintf(whole, size, format, again);
        } else {
            room[sizeof room - 2] = '\n';
        }
    }
    va_end(again);
    if (whole != nullptr) {
        write_error(whole, static_cast<std::size_t>(length));
    } else if (length >= 0) {
        write_error(room, std::strlen(room));
    }
    std::free(whole);
}

// Also for a zombie, which takes no signal although kill still succeeds.
void put_cannot_signal(int server_pid, int reason) {
    put_error("client: cannot signal process %d: %s\n", server_pid, std::strerror(reason));
}

void put_unreadable_target(int server_pid, const char *file, const char *reason) {
    put_error("client: /proc/%d/%s: %s; nothing sent\n", server_pid, file, reason);
}

void put_lost_check(int server_pid, const char *file, const char *reason) {
    put_error("client: delivery check lost: /proc/%d/%s: %s\n", server_pid, file, reason);
}

// The stall's timings are the pace's; the line names the wait they set.
void put_stall_notice(int server_pid) {
    put_error("client: server %d has taken no signal for 5 seconds; waiting (Ctrl-C ends)\n",
              server_pid);
}

void put_interrupted(std::size_t arrived, std::size_t total) {
    put_error("client: interrupted after %lu of %lu characters\n",
              static_cast<unsigned long>(arrived), static_cast<unsigned long>(total));
}

// The send ended mid-character: the server drops that character as the next
// message begins, and prints the characters before it as a line of their own.
void put_stalled_interrupt(int server_pid) {
    put_error("client: server %d is stalled; it prints them as the next message begins\n",
              server_pid);
}
