#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"

namespace {

constexpr long pause_ns = 10'000;
constexpr long stall_limit_ns = 5 * ns_per_s;

// Sleeps until the pause has passed since start, so that time already spent
// (sending the signal) counts towards it rather than being added.
void pause_since(long start_ns) {
    const long until = start_ns + pause_ns;
    const timespec wake{until / ns_per_s, until % ns_per_s};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads the mask of signals pending for the whole process; false when the
// file cannot be read or holds no such line.
bool read_shared_pending(int status_fd, unsigned long *pending) {
    char status[4096];
    const ssize_t got = pread(status_fd, status, sizeof status - 1, 0);
    if (got <= 0) {
        return false;
    }
    status[got] = '\0';
    const char *line = std::strstr(status, "\nShdPnd:");
    if (line == nullptr) {
        return false;
    }
    line += std::strlen("\nShdPnd:");
    while (*line == ' ' || *line == '\t') {
        ++line;
    }
    if (hex_value(*line) < 0) {
        return false;
    }
    *pending = 0;
    for (; hex_value(*line) >= 0; ++line) {
        *pending = (*pending << 4) | static_cast<unsigned long>(hex_value(*line));
    }
    return true;
}

// Two pending signals of one kind merge, and SIGUSR1 overtakes a pending
// SIGUSR2, so the next bit waits until the server has taken this one.
bool wait_until_taken(t_link *link, int sig_num) {
    const unsigned long bit = 1UL << (sig_num - 1);
    const long deadline = now_ns() + stall_limit_ns;
    for (;;) {
        unsigned long pending = 0;
        if (link->status_fd < 0 || !read_shared_pending(link->status_fd, &pending)) {
            return true;
        }
        if ((pending & bit) == 0) {
            return true;
        }
        if (now_ns() >= deadline) {
            clear_progress(&link->progress);
            put_error("client: server ");
            put_error_number(link->server_pid);
            put_error(" has taken no signal for 5 seconds\n");
            return false;
        }
        pause_since(now_ns());
    }
}

} // namespace

// The default timer slack stretches a 10 us sleep to several times that.
void sharpen_pause() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * ns_per_s + now.tv_nsec;
}

int open_status(int server_pid) {
    char *digits = qe_itoa(server_pid);
    char *dir = qe_strjoin("/proc/", digits);
    char *path = qe_strjoin(dir, "/status");
    std::free(digits);
    std::free(dir);
    if (path == nullptr) {
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    std::free(path);
    return fd;
}

bool send_signal(t_link *link, int sig_num) {
    const long sent_ns = now_ns();
    if (kill(link->server_pid, sig_num) != 0) {
        const int reason = errno;
        clear_progress(&link->progress);
        put_error("client: cannot signal process ");
        put_error_number(link->server_pid);
        put_error(": ");
        put_error(std::strerror(reason));
        put_error("\n");
        return false;
    }
    pause_since(sent_ns);
    return wait_until_taken(link, sig_num);
}
