#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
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
constexpr long progress_after_ns = ns_per_s;
constexpr long progress_every_ns = ns_per_s / 4;

// The progress line on a terminal's error output; shown_length is how many
// columns of it are on the screen, 0 when none are.
struct s_progress {
    bool on_terminal;
    long started_ns;
    long next_ns;
    std::size_t total;
    std::size_t shown_length;
};
typedef struct s_progress t_progress;

// Where the server's pending signals can be watched; fd is -1 when they
// cannot, and the fixed pause alone paces the sending.
struct s_link {
    int server_pid;
    int status_fd;
    t_progress progress;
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

// How long a send takes depends on the server and the load as much as on the
// length, so the line only appears once a send has run for a second and is
// not done yet.
void start_progress(t_progress *progress, std::size_t total) {
    progress->on_terminal = isatty(2) == 1;
    progress->started_ns = now_ns();
    progress->next_ns = progress->started_ns + progress_after_ns;
    progress->total = total;
    progress->shown_length = 0;
}

// Both release line; null when it is null or the join fails, so that a
// chain of them yields the whole line or nothing.
char *append_text(char *line, const char *text) {
    char *joined = qe_strjoin(line, text);
    std::free(line);
    return joined;
}

char *append_number(char *line, long n) {
    char *digits = qe_itoa(n);
    char *joined = digits != nullptr ? qe_strjoin(line, digits) : nullptr;
    std::free(digits);
    std::free(line);
    return joined;
}

char *progress_line(const t_progress *progress, std::size_t sent, long elapsed_ns) {
    const long done = static_cast<long>(sent);
    const long total = static_cast<long>(progress->total);
    char *line = qe_strdup("client: sent ");
    line = append_number(line, done);
    line = append_text(line, " of ");
    line = append_number(line, total);
    line = append_text(line, " characters, ");
    line = append_number(line, done * 100 / total);
    line = append_text(line, "%, ");
    line = append_number(line, done * ns_per_s / elapsed_ns);
    return append_text(line, " characters/s");
}

void put_blanks(std::size_t count) {
    char blanks[32];
    qe_memset(blanks, ' ', sizeof blanks);
    while (count > 0) {
        const std::size_t part = count < sizeof blanks ? count : sizeof blanks;
        const ssize_t ignored = write(2, blanks, part);
        static_cast<void>(ignored);
        count -= part;
    }
}

void show_progress(t_progress *progress, std::size_t sent) {
    if (!progress->on_terminal) {
        return;
    }
    const long now = now_ns();
    if (now < progress->next_ns) {
        return;
    }
    progress->next_ns = now + progress_every_ns;
    char *line = progress_line(progress, sent, now - progress->started_ns);
    if (line == nullptr) {
        return;
    }
    const std::size_t length = qe_strlen(line);
    put_error("\r");
    put_error(line);
    std::free(line);
    // A shorter line leaves the tail of the longer one behind it.
    if (length < progress->shown_length) {
        put_blanks(progress->shown_length - length);
    } else {
        progress->shown_length = length;
    }
}

// Blanks rather than a terminal control sequence, which not every terminal
// knows; the cursor ends where the line began.
void clear_progress(t_progress *progress) {
    if (progress->shown_length == 0) {
        return;
    }
    put_error("\r");
    put_blanks(progress->shown_length);
    put_error("\r");
    progress->shown_length = 0;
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
