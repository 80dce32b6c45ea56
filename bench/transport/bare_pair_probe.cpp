// What this machine lets a queued wire reach at best: a sender queues the
// text read from standard input with rt_sigqueueinfo (SI_QUEUE), 28 bytes a
// signal in the wide wire's layout on its signal or 3 in the queued wire's,
// with no flow control but the kernel's (on EAGAIN it pauses briefly and
// tries again); a receiver on another core keeps the signal blocked, takes
// each with sigtimedwait and writes each byte with a write of its own to
// FILE, as the server writes its output. The rate is the text's length over
// the time from the first send to the last byte written.
//
// Usage: bare_pair_probe --bytes 28|3 --out FILE [--cpus SENDER,RECEIVER] <TEXT
// By default the first two cores that this process may run on. Prints one
// line, whose first figure is the rate, then the processor time of each side
// (getrusage of the sender, and of the receiver as a child) per MB:
//   bare pair: 812000 bytes/s, 28 bytes a signal, 1000000 bytes in 35715 signals, ...
// Exit status 1 when it cannot measure, or when a signal came malformed or
// the receiver stopped hearing from the sender; 2 for a bad option.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "probe_pair.hpp"
#include "velnor.hpp"

namespace {

// The pause after EAGAIN; the receiver empties a full queue far slower.
constexpr long full_queue_pause_ns = 20'000;
// Either side gives up once the other has been silent this long.
constexpr long silence_most_ns = 10 * ns_per_s;
// The most that the receiver lets the user's queue hold above what it held
// at start: the queue is the whole user's, and a probe that filled it to the
// user's limit would hold every other sender of the user meanwhile. Deep
// enough that it never runs dry while the sender pauses.
constexpr long queue_room = 4096;
constexpr std::size_t text_most = 64 * 1024 * 1024;

struct Shared {
    std::atomic<std::uint64_t> written;
    std::atomic<std::uint64_t> malformed;
    std::atomic<long> last_ns;
    std::atomic<bool> ready;
    std::atomic<bool> failed;
};

Shared *shared = nullptr;

struct s_run {
    unsigned int bytes_a_signal;
    int signal;
    const unsigned char *text;
    std::size_t length;
    int out_fd;
};
typedef struct s_run t_run;

int usage(const char *why) {
    std::fprintf(stderr, "bare_pair_probe: %s\n", why);
    std::fprintf(stderr,
                 "usage: bare_pair_probe --bytes 28|3 --out FILE [--cpus SENDER,RECEIVER] <TEXT\n");
    return 2;
}

// The user's queue now, from the SigQ line of this process's status.
long queued_now() {
    FILE *status = std::fopen("/proc/self/status", "r");
    char line[256];
    long queued = 0;
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "SigQ: %ld/", &queued) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    return queued;
}

// The bytes of one value into bytes; its count, or -1 when it is malformed.
int unpack(const t_run *run, const siginfo_t *info, unsigned char *bytes) {
    if (info->si_code != SI_QUEUE) {
        return -1;
    }
    if (run->signal == wide_signal) {
        if (!is_wide_value(info)) {
            return -1;
        }
        const unsigned int count = wide_count(wide_framing_of(info));
        for (unsigned int i = 0; i < count; ++i) {
            bytes[i] = wide_payload_byte(info, i);
        }
        return static_cast<int>(count);
    }
    const auto value = reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr);
    if (!is_queued_value(value)) {
        return -1;
    }
    const unsigned int count = queued_count(value);
    for (unsigned int i = 0; i < count; ++i) {
        bytes[i] = queued_byte(value, i);
    }
    return static_cast<int>(count);
}

bool write_each(int fd, const unsigned char *bytes, int count) {
    for (int i = 0; i < count; ++i) {
        if (write(fd, bytes + i, 1) != 1) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void receive(const t_run *run, long cpu) {
    rlimit room{};
    getrlimit(RLIMIT_SIGPENDING, &room);
    const auto most = static_cast<rlim_t>(queued_now() + queue_room);
    room.rlim_cur = room.rlim_cur < most ? room.rlim_cur : most;
    if (!pin_to(cpu) || setrlimit(RLIMIT_SIGPENDING, &room) != 0) {
        _exit(1);
    }
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, run->signal);
    shared->ready.store(true, std::memory_order_release);
    const timespec silence{silence_most_ns / ns_per_s, 0};
    std::uint64_t written = 0;
    while (written < run->length) {
        siginfo_t info{};
        if (sigtimedwait(&wanted, &info, &silence) != run->signal) {
            shared->failed.store(true, std::memory_order_release);
            _exit(1);
        }
        unsigned char bytes[wide_bytes_most];
        const int count = unpack(run, &info, bytes);
        if (count < 0) {
            shared->malformed.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (!write_each(run->out_fd, bytes, count)) {
            shared->failed.store(true, std::memory_order_release);
            _exit(1);
        }
        written += static_cast<std::uint64_t>(count);
    }
    shared->last_ns.store(now_ns(), std::memory_order_relaxed);
    shared->written.store(written, std::memory_order_release);
    _exit(0);
}

void fill_value(const t_run *run, siginfo_t *info, std::size_t at, unsigned int count) {
    const bool first = at == 0;
    const bool end = at + count == run->length;
    if (run->signal == wide_signal) {
        put_wide_value(info, run->text + at, count, first, end);
    } else {
        const std::uint64_t value = queued_value(run->text + at, count, first, end);
        info->si_value.sival_ptr = reinterpret_cast<void *>(static_cast<std::uintptr_t>(value));
    }
}

// Queues the whole text; counts the sends that found the queue full.
bool send_all(const t_run *run, pid_t receiver, long *full) {
    const pid_t self = getpid();
    const uid_t uid = getuid();
    for (std::size_t at = 0; at < run->length; at += run->bytes_a_signal) {
        const std::size_t left = run->length - at;
        const auto count =
            static_cast<unsigned int>(left < run->bytes_a_signal ? left : run->bytes_a_signal);
        siginfo_t info{};
        info.si_signo = run->signal;
        info.si_code = SI_QUEUE;
        info.si_pid = self;
        info.si_uid = uid;
        fill_value(run, &info, at, count);
        const long give_up = now_ns() + silence_most_ns;
        while (syscall(SYS_rt_sigqueueinfo, receiver, run->signal, &info) != 0) {
            if (errno != EAGAIN || now_ns() > give_up ||
                shared->failed.load(std::memory_order_acquire)) {
                std::perror("bare_pair_probe: rt_sigqueueinfo");
                return false;
            }
            ++*full;
            const timespec pause{0, full_queue_pause_ns};
            nanosleep(&pause, nullptr);
        }
    }
    return true;
}

long cpu_us(const rusage &usage) {
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000L + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

// Reads the whole text; false, after the reason, when it cannot or holds a 0.
bool read_text(unsigned char **text, std::size_t *length) {
    *text = static_cast<unsigned char *>(std::malloc(text_most));
    *length = 0;
    ssize_t got = 1;
    while (*text != nullptr && *length < text_most &&
           (got = read(0, *text + *length, text_most - *length)) > 0) {
        *length += static_cast<std::size_t>(got);
    }
    if (*text == nullptr || got < 0 || *length == 0 || *length == text_most ||
        std::memchr(*text, 0, *length) != nullptr) {
        std::fprintf(stderr, "bare_pair_probe: the text on standard input is empty, too long,"
                             " holds a 0 or cannot be read\n");
        return false;
    }
    return true;
}

// False for an unknown option or a bad value.
bool read_option(const std::string &option, const char *value, t_run *run, const char **out,
                 long *sender_cpu, long *receiver_cpu) {
    const std::string text = value;
    if (option == "--bytes" && (text == "28" || text == "3")) {
        run->bytes_a_signal = text == "28" ? wide_bytes_most : queued_bytes_most;
        run->signal = text == "28" ? wide_signal : queued_signal;
        return true;
    }
    if (option == "--out") {
        *out = value;
        return true;
    }
    return option == "--cpus" && read_numbers(value, 2, sender_cpu, receiver_cpu) &&
           *sender_cpu >= 0 && *receiver_cpu >= 0 && *sender_cpu < CPU_SETSIZE &&
           *receiver_cpu < CPU_SETSIZE && *sender_cpu != *receiver_cpu;
}

} // namespace

int main(int argc, char **argv) {
    t_run run{0, 0, nullptr, 0, -1};
    long sender_cpu = -1;
    long receiver_cpu = -1;
    const char *out = nullptr;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return usage("an option without its value");
        }
        if (!read_option(argv[i], argv[i + 1], &run, &out, &sender_cpu, &receiver_cpu)) {
            return usage("an unknown option or a bad value");
        }
    }
    if (run.signal == 0 || out == nullptr) {
        return usage("the bytes a signal and the file are needed");
    }
    if (!queued_wires_fit || run.signal < SIGRTMIN || run.signal > SIGRTMAX) {
        std::fprintf(stderr, "bare_pair_probe: signal %d cannot carry the bytes here\n",
                     run.signal);
        return 1;
    }
    if (sender_cpu < 0 && !first_two_cores(&sender_cpu, &receiver_cpu)) {
        std::fprintf(stderr, "bare_pair_probe: needs two cores to run on, has one\n");
        return 1;
    }
    unsigned char *text = nullptr;
    if (!read_text(&text, &run.length)) {
        std::free(text);
        return 1;
    }
    run.text = text;
    run.out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    shared = shared_block<Shared>("bare_pair_probe");
    if (run.out_fd < 0 || shared == nullptr) {
        std::perror("bare_pair_probe: the output cannot be opened");
        std::free(text);
        return 1;
    }
    // Blocked before the fork, so that no signal finds the receiver open.
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, run.signal);
    sigprocmask(SIG_BLOCK, &wanted, nullptr);

    const pid_t receiver = fork();
    if (receiver < 0) {
        std::perror("bare_pair_probe: fork");
        std::free(text);
        return 1;
    }
    if (receiver == 0) {
        receive(&run, receiver_cpu);
    }
    bool failed = !start_sender("bare_pair_probe", sender_cpu, shared->ready, receiver);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const long first_ns = now_ns();
    long full = 0;
    failed = failed || !send_all(&run, receiver, &full);
    rusage sent{};
    getrusage(RUSAGE_SELF, &sent);
    int status = 0;
    rusage received{};
    wait4(receiver, &status, 0, &received);
    std::free(text);
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
             shared->written.load(std::memory_order_acquire) != run.length;
    const std::uint64_t malformed = shared->malformed.load(std::memory_order_relaxed);
    if (failed || malformed != 0) {
        std::fprintf(stderr,
                     "bare_pair_probe: the receiver did not write the whole text (%llu"
                     " values malformed)\n",
                     static_cast<unsigned long long>(malformed));
        return 1;
    }
    const double seconds =
        static_cast<double>(shared->last_ns.load(std::memory_order_relaxed) - first_ns) / 1e9;
    const double megabytes = static_cast<double>(run.length) / 1e6;
    std::printf("bare pair: %.0f bytes/s, %u bytes a signal, %zu bytes in %zu signals, %.3f s,"
                " %ld sends found the queue full, ms of processor a MB: sender %.1f, receiver"
                " %.1f, core %ld to core %ld\n",
                static_cast<double>(run.length) / seconds, run.bytes_a_signal, run.length,
                (run.length + run.bytes_a_signal - 1) / run.bytes_a_signal, seconds, full,
                static_cast<double>(cpu_us(sent) - cpu_us(before)) / 1e3 / megabytes,
                static_cast<double>(cpu_us(received)) / 1e3 / megabytes, sender_cpu, receiver_cpu);
    return 0;
}
