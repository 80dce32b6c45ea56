// How far a command fills its user's pending-signal queue: runs the command
// and, until it ends, samples the SigQ line of /proc/PID/status, where PID is
// another process of the same user. The queue (RLIMIT_SIGPENDING) is counted
// for the whole user, so every process of the user sees every queued signal
// of any of them; a sender that lets it grow takes it from all of them.
//
// Usage: signal_queue_sampler --pid PID --out FILE [--every MICROSECONDS] [--cpu N]
//                             -- COMMAND...
// With --cpu the sampler moves to core N once the command has started, and
// the command keeps the cores that it was given. Writes one line to FILE:
//   SigQ: 3 before, at most 57 while it ran (growth 54), 4012 samples, limit 96333
// and exits with the command's status (128 + the signal that ended it), or
// 125 when it cannot sample or start it.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr int cannot = 125;

// The queued count and the limit of the SigQ line, "SigQ:\t3/96333".
bool read_queue(int status_fd, long *queued, long *limit) {
    char status[4096];
    const ssize_t got = pread(status_fd, status, sizeof status - 1, 0);
    if (got <= 0) {
        return false;
    }
    status[got] = '\0';
    const char *at = std::strstr(status, "SigQ:");
    return at != nullptr && std::sscanf(at + 5, "%ld/%ld", queued, limit) == 2;
}

bool read_number(const char *text, long *value) {
    int used = -1;
    return std::sscanf(text, "%ld%n", value, &used) == 1 && used >= 0 && text[used] == '\0';
}

int usage(const char *why) {
    std::fprintf(stderr, "signal_queue_sampler: %s\n", why);
    std::fprintf(stderr, "usage: signal_queue_sampler --pid PID --out FILE [--every MICROSECONDS]"
                         " [--cpu N] -- COMMAND...\n");
    return cannot;
}

} // namespace

int main(int argc, char **argv) {
    long pid = 0;
    long every_us = 100;
    long cpu = -1;
    const char *out = nullptr;
    int i = 1;
    for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        const std::string option = argv[i];
        if (option == "--pid") {
            if (!read_number(argv[i + 1], &pid) || pid <= 0) {
                return usage("the pid is a number above 0");
            }
        } else if (option == "--every") {
            if (!read_number(argv[i + 1], &every_us) || every_us < 1 || every_us > 1'000'000) {
                return usage("the pause is a number of microseconds from 1 to 1000000");
            }
        } else if (option == "--cpu") {
            if (!read_number(argv[i + 1], &cpu) || cpu < 0 || cpu >= CPU_SETSIZE) {
                return usage("the core is a number from 0");
            }
        } else if (option == "--out") {
            out = argv[i + 1];
        } else {
            return usage("an unknown option");
        }
    }
    if (pid == 0 || out == nullptr || i + 1 >= argc || std::strcmp(argv[i], "--") != 0) {
        return usage("the pid, the file and the command are needed");
    }

    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const int status_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    long before = 0;
    long limit = 0;
    if (status_fd < 0 || !read_queue(status_fd, &before, &limit)) {
        std::fprintf(stderr, "signal_queue_sampler: no SigQ line in %s\n", path.c_str());
        return cannot;
    }

    const pid_t child = fork();
    if (child < 0) {
        std::perror("signal_queue_sampler: fork");
        return cannot;
    }
    if (child == 0) {
        execvp(argv[i + 1], argv + i + 1);
        std::perror("signal_queue_sampler: exec");
        _exit(cannot);
    }

    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<int>(cpu), &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            std::perror("signal_queue_sampler: sched_setaffinity");
        }
    }
    const timespec pause{every_us / 1'000'000, every_us % 1'000'000 * 1000};
    long most = before;
    long samples = 0;
    int status = 0;
    for (;;) {
        long queued = 0;
        if (read_queue(status_fd, &queued, &limit)) {
            most = queued > most ? queued : most;
            ++samples;
        }
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child || ended < 0) {
            break;
        }
        nanosleep(&pause, nullptr);
    }

    FILE *file = std::fopen(out, "w");
    if (file == nullptr ||
        std::fprintf(file,
                     "SigQ: %ld before, at most %ld while it ran (growth %ld), "
                     "%ld samples, limit %ld\n",
                     before, most, most - before, samples, limit) < 0 ||
        std::fclose(file) != 0) {
        std::fprintf(stderr, "signal_queue_sampler: cannot write %s\n", out);
        return cannot;
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : cannot;
}
