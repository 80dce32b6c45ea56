// Times one send end to end: runs a client, whose standard input is this
// one's, and waits until it has ended and the server's output file has grown
// by the bytes expected (the line and its newline). Prints one line:
//   sent: 1000001 bytes in 1.234 s, ms of processor: client 310.2, server 402.0, status 0
// The client's processor time is its getrusage as a child (wait4); the
// server's, utime + stime of /proc/PID/stat from before the client starts
// to the moment the output is whole, so that its spin after a message is not
// counted. Exits with the client's status (128 + the signal that ended it),
// or 125 when it cannot start, read the server or wait for the output.
//
// Usage: timed_send --server PID --out FILE --bytes N [--timeout SECONDS] -- CLIENT ARGS...

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "monotonic_clock.hpp"

namespace {

constexpr int cannot = 125;
// Often enough for the time of a send of a second or more, and seldom
// enough to take little from the two cores that the programs share.
constexpr long look_every_ns = 1'000'000;

struct s_send {
    long server;
    const char *out;
    long bytes;
    long timeout_s;
};
typedef struct s_send t_send;

int usage(const char *why) {
    std::fprintf(stderr, "timed_send: %s\n", why);
    std::fprintf(stderr, "usage: timed_send --server PID --out FILE --bytes N [--timeout SECONDS]"
                         " -- CLIENT ARGS...\n");
    return cannot;
}

bool read_number(const char *text, long *value) {
    int used = -1;
    return std::sscanf(text, "%ld%n", value, &used) == 1 && used >= 0 && text[used] == '\0' &&
           *value > 0;
}

// utime + stime of the process, in ms; -1 when its stat cannot be read.
double processor_ms(int stat_fd) {
    char stat[1024];
    const ssize_t got = pread(stat_fd, stat, sizeof stat - 1, 0);
    if (got <= 0) {
        return -1;
    }
    stat[got] = '\0';
    // The name, in parentheses, may hold spaces: the fields count from its end.
    const char *at = std::strrchr(stat, ')');
    unsigned long user = 0;
    unsigned long system = 0;
    if (at == nullptr || std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                                     &user, &system) != 2) {
        return -1;
    }
    return static_cast<double>(user + system) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long file_size(int fd) {
    struct stat about {};
    return fstat(fd, &about) == 0 ? static_cast<long>(about.st_size) : -1;
}

int exit_status(int status) {
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : cannot;
}

} // namespace

int main(int argc, char **argv) {
    t_send send{0, nullptr, 0, 600};
    int i = 1;
    for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        const std::string option = argv[i];
        const bool read = option == "--server"    ? read_number(argv[i + 1], &send.server)
                          : option == "--bytes"   ? read_number(argv[i + 1], &send.bytes)
                          : option == "--timeout" ? read_number(argv[i + 1], &send.timeout_s)
                          : option == "--out"     ? (send.out = argv[i + 1], true)
                                                  : false;
        if (!read) {
            return usage("an unknown option or a bad value");
        }
    }
    if (send.server == 0 || send.out == nullptr || send.bytes == 0 || i + 1 >= argc ||
        std::strcmp(argv[i], "--") != 0) {
        return usage("the server, the file, the bytes and the client are needed");
    }
    const std::string stat_path = "/proc/" + std::to_string(send.server) + "/stat";
    const int stat_fd = open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out_fd = open(send.out, O_RDONLY | O_CLOEXEC);
    const double server_before = stat_fd < 0 ? -1 : processor_ms(stat_fd);
    const long whole = file_size(out_fd) + send.bytes;
    if (server_before < 0 || out_fd < 0) {
        std::fprintf(stderr, "timed_send: the server's stat or its output cannot be read\n");
        return cannot;
    }

    const long start_ns = now_ns();
    const pid_t client = fork();
    if (client < 0) {
        std::perror("timed_send: fork");
        return cannot;
    }
    if (client == 0) {
        execv(argv[i + 1], argv + i + 1);
        std::perror("timed_send: exec");
        _exit(cannot);
    }
    const long give_up = start_ns + send.timeout_s * ns_per_s;
    int status = 0;
    rusage usage{};
    bool ended = false;
    double server_after = -1;
    long end_ns = 0;
    while (!ended || server_after < 0) {
        if (!ended && wait4(client, &status, WNOHANG, &usage) == client) {
            ended = true;
            end_ns = now_ns();
        }
        if (server_after < 0 && file_size(out_fd) >= whole) {
            server_after = processor_ms(stat_fd);
            end_ns = now_ns();
        }
        // A client that failed leaves no whole line to wait for.
        if (ended && exit_status(status) != 0) {
            break;
        }
        if (now_ns() > give_up) {
            std::fprintf(stderr, "timed_send: %s after %ld s\n",
                         ended ? "the output is not whole" : "the client has not ended",
                         send.timeout_s);
            return cannot;
        }
        const timespec pause{0, look_every_ns};
        nanosleep(&pause, nullptr);
    }
    const long client_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000L +
                           usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    std::printf("sent: %ld bytes in %.3f s, ms of processor: client %.1f, server %.1f, status %d\n",
                send.bytes, static_cast<double>(end_ns - start_ns) / 1e9,
                static_cast<double>(client_us) / 1e3, server_after - server_before,
                exit_status(status));
    return exit_status(status);
}
