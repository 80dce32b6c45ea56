// What a bare loop of queued signals reaches on this machine: a sender
// queues the real-time signal of the queued wire to a receiver that spins on
// another core, as the server does, with the client's flow control (at most
// 64 in flight: after every 64 it waits until the signal is no longer pending
// at the receiver, by the receiver's /proc status; on EAGAIN it backs off
// from 50 us, doubling, to 10 ms). Each signal carries three bytes on the
// wire, so three times this rate bounds what any client of the wire sends.
//
// Usage: queued_signal_probe [--signals N] [--cpus SENDER,RECEIVER]
// By default the first two cores that this process may run on. Prints one
// line, whose first figure is the rate:
//   queued signals: 412000 a second, 100000 signals, 64 in flight, core 0 to core 1
// Exit status 1 when it cannot measure, or when a signal was lost, came out
// of order or came without its value.

#include <fcntl.h>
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

constexpr long in_flight = 64;
constexpr long back_off_first_ns = 50'000;
constexpr long back_off_most_ns = 10'000'000;

// Shared by the sender and the receiver, which is a forked child.
struct Shared {
    std::atomic<std::uint64_t> handled;
    std::atomic<std::uint64_t> wrong;
    std::atomic<long> last_ns;
    std::atomic<bool> ready;
    std::atomic<bool> stop;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<long>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "atomics shared between processes must be lock-free");

Shared *shared = nullptr;

// Each signal's value is its number in the run: a lost, repeated or
// reordered one shows as a value other than the count so far.
void on_signal(int, siginfo_t *info, void *) {
    const std::uint64_t expected = shared->handled.load(std::memory_order_relaxed);
    const auto value = reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr);
    if (info->si_code != SI_QUEUE || value != expected) {
        shared->wrong.fetch_add(1, std::memory_order_relaxed);
    }
    shared->last_ns.store(now_ns(), std::memory_order_relaxed);
    shared->handled.store(expected + 1, std::memory_order_release);
}

[[noreturn]] void receive(long cpu) {
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (!pin_to(cpu) || sigaction(queued_signal, &action, nullptr) != 0) {
        _exit(1);
    }
    shared->ready.store(true, std::memory_order_release);
    while (!shared->stop.load(std::memory_order_acquire)) {
        // Busy, as the server's main loop is while a message comes.
    }
    _exit(0);
}

// The hexadecimal mask after name (as "SigPnd:") in the status text.
bool mask_of(const char *status, const char *name, std::uint64_t *mask) {
    const char *at = std::strstr(status, name);
    if (at == nullptr) {
        return false;
    }
    char *end = nullptr;
    *mask = std::strtoull(at + std::strlen(name), &end, 16);
    return end != at + std::strlen(name);
}

// Whether the queued signal waits for the receiver, in its process's set or
// its thread's; -1 when the status cannot be read.
int queued_signal_waits(int status_fd) {
    char status[4096];
    const ssize_t got = pread(status_fd, status, sizeof status - 1, 0);
    if (got <= 0) {
        return -1;
    }
    status[got] = '\0';
    std::uint64_t process = 0;
    std::uint64_t thread = 0;
    if (!mask_of(status, "ShdPnd:", &process) || !mask_of(status, "SigPnd:", &thread)) {
        return -1;
    }
    const std::uint64_t bit = 1ULL << (queued_signal - 1);
    return ((process | thread) & bit) != 0 ? 1 : 0;
}

void sleep_ns(long ns) {
    const timespec pause{ns / ns_per_s, ns % ns_per_s};
    nanosleep(&pause, nullptr);
}

// Queues signal number sequence, backing off while the user's queue is full.
bool queue_one(int pidfd, pid_t self, uid_t uid, std::uint64_t sequence) {
    siginfo_t info{};
    info.si_signo = queued_signal;
    info.si_code = SI_QUEUE;
    info.si_pid = self;
    info.si_uid = uid;
    info.si_value.sival_ptr = reinterpret_cast<void *>(static_cast<std::uintptr_t>(sequence));
    long back_off = back_off_first_ns;
    const long give_up = now_ns() + 10 * ns_per_s;
    while (syscall(SYS_pidfd_send_signal, pidfd, queued_signal, &info, 0U) != 0) {
        if (errno != EAGAIN || now_ns() > give_up) {
            std::perror("queued_signal_probe: pidfd_send_signal");
            return false;
        }
        sleep_ns(back_off);
        back_off = back_off * 2 < back_off_most_ns ? back_off * 2 : back_off_most_ns;
    }
    return true;
}

// Waits, by the receiver's status as the client does, until no signal of
// the queued wire is pending; at most a second.
bool drain(int status_fd) {
    const long until = now_ns() + ns_per_s;
    for (;;) {
        const int waits = queued_signal_waits(status_fd);
        if (waits == 0) {
            return true;
        }
        if (waits < 0 || now_ns() > until) {
            std::fprintf(stderr, "queued_signal_probe: %s\n",
                         waits < 0 ? "the receiver's status cannot be read"
                                   : "the signals were not taken in a second");
            return false;
        }
    }
}

// Sends count signals to the receiver and waits for the last to be taken.
bool send_all(pid_t receiver, long count) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, receiver, 0U));
    const std::string path = "/proc/" + std::to_string(receiver) + "/status";
    const int status_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (pidfd < 0 || status_fd < 0) {
        std::perror("queued_signal_probe: the receiver cannot be reached");
        return false;
    }
    const pid_t self = getpid();
    const uid_t uid = getuid();
    bool sent = true;
    for (long i = 0; sent && i < count; ++i) {
        if (i > 0 && i % in_flight == 0) {
            sent = drain(status_fd);
        }
        sent = sent && queue_one(pidfd, self, uid, static_cast<std::uint64_t>(i));
    }
    const long until = now_ns() + ns_per_s;
    while (sent &&
           shared->handled.load(std::memory_order_acquire) < static_cast<std::uint64_t>(count)) {
        if (now_ns() > until) {
            std::fprintf(stderr, "queued_signal_probe: the last signals were not taken\n");
            sent = false;
        }
    }
    close(status_fd);
    close(pidfd);
    return sent;
}

} // namespace

int main(int argc, char **argv) {
    t_probe_options options{
        "queued_signal_probe", "signals", in_flight, 100'000'000, 100'000, -1, -1};
    if (const int refused = read_probe_options(argc, argv, &options); refused != 0) {
        return refused;
    }
    const long signals = options.count;
    if (queued_signal < SIGRTMIN || queued_signal > SIGRTMAX) {
        std::fprintf(stderr, "queued_signal_probe: signal %d is no real-time signal here\n",
                     queued_signal);
        return 1;
    }
    shared = shared_block<Shared>(options.name);
    if (shared == nullptr) {
        return 1;
    }

    const pid_t receiver = fork();
    if (receiver < 0) {
        std::perror("queued_signal_probe: fork");
        return 1;
    }
    if (receiver == 0) {
        receive(options.receiver_cpu);
    }
    bool failed = !start_sender(options.name, options.sender_cpu, shared->ready, receiver);

    // The first tenth warms both sides up and is not counted.
    const long warm_up = signals / 10 / in_flight * in_flight;
    long first_ns = 0;
    if (!failed) {
        failed = !send_all(receiver, warm_up);
        shared->handled.store(0, std::memory_order_release);
        first_ns = now_ns();
        failed = failed || !send_all(receiver, signals);
    }
    const long last_ns = shared->last_ns.load(std::memory_order_relaxed);
    const std::uint64_t wrong = shared->wrong.load(std::memory_order_relaxed);

    shared->stop.store(true, std::memory_order_release);
    waitpid(receiver, nullptr, 0);
    if (failed) {
        return 1;
    }
    if (wrong != 0) {
        std::fprintf(stderr, "queued_signal_probe: %llu signals lost, repeated or out of order\n",
                     static_cast<unsigned long long>(wrong));
        return 1;
    }
    const double rate =
        static_cast<double>(signals) * 1e9 / static_cast<double>(last_ns - first_ns);
    std::printf("queued signals: %.0f a second, %ld signals, %ld in flight, core %ld to core %ld\n",
                rate, signals, in_flight, options.sender_cpu, options.receiver_cpu);
    return 0;
}
