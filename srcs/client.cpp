#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "libqe.hpp"
#include "velnor.hpp"

namespace {

constexpr long ns_per_s = 1'000'000'000L;
constexpr long pause_ns = 10'000;
constexpr long stall_limit_ns = 5 * ns_per_s;

// Where the server's pending signals can be watched; fd is -1 when they
// cannot, and the fixed pause alone paces the sending.
struct s_link {
    int server_pid;
    int status_fd;
};
typedef struct s_link t_link;

void put_error(const char *text) {
    const ssize_t ignored = write(2, text, qe_strlen(text));
    static_cast<void>(ignored);
}

void put_error_number(long n) {
    char *digits = qe_itoa(n);
    if (digits != nullptr) {
        put_error(digits);
    }
    std::free(digits);
}

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// qe_atoi wraps values beyond an int, so the digits are bounded before it
// reads them: "4294967297" must not become process 1.
bool digits_fit_int(const char *text) {
    while (is_blank(*text)) {
        ++text;
    }
    if (*text == '+' || *text == '-') {
        ++text;
    }
    if (*text < '0' || *text > '9') {
        return false;
    }
    long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > INT_MAX) {
            return false;
        }
    }
    return true;
}

// The process id, or 0 when the text denotes none from 1 to INT_MAX.
int parse_pid(const char *text) {
    if (!digits_fit_int(text)) {
        return 0;
    }
    const int pid = qe_atoi(text);
    return pid > 0 ? pid : 0;
}

// The wire carries seven bits, and a byte of 128 or more would arrive changed,
// or as a terminator that splits the message.
bool is_seven_bit_text(const char *msg) {
    for (; *msg != '\0'; ++msg) {
        if (static_cast<unsigned char>(*msg) > 127) {
            return false;
        }
    }
    return true;
}

// The default timer slack stretches a 10 us sleep to several times that.
void sharpen_pause() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * ns_per_s + now.tv_nsec;
}

// Sleeps until the pause has passed since start, so that time already spent
// (sending the signal) counts towards it rather than being added.
void pause_since(long start_ns) {
    const long until = start_ns + pause_ns;
    const timespec wake{until / ns_per_s, until % ns_per_s};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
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
bool wait_until_taken(const t_link *link, int sig_num) {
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
            put_error("client: server ");
            put_error_number(link->server_pid);
            put_error(" has taken no signal for 5 seconds\n");
            return false;
        }
        pause_since(now_ns());
    }
}

bool send_signal(const t_link *link, int sig_num) {
    const long sent_ns = now_ns();
    if (kill(link->server_pid, sig_num) != 0) {
        const int reason = errno;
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

int usage() {
    qe_printf("usage: ./client [server pid] [message]\n");
    return 0;
}

bool send_char(const t_link *link, char c) {
    for (int mask = 64; mask != 0; mask >>= 1) {
        if (!send_signal(link, (c & mask) != 0 ? SIGUSR1 : SIGUSR2)) {
            return false;
        }
    }
    return true;
}

bool send_message(const t_link *link, const char *msg) {
    for (; *msg != '\0'; ++msg) {
        if (!send_char(link, *msg)) {
            return false;
        }
    }
    return send_char(link, '\0');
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
    t_link link{server_pid, open_status(server_pid)};
    const bool sent = send_message(&link, av[2]);
    if (link.status_fd >= 0) {
        close(link.status_fd);
    }
    return sent ? 0 : 1;
}
