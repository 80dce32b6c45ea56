// This machine's signal latency: the time from kill to the start of the
// handler in a receiver that spins on another core, as the server does. A
// sender can go no faster than one signal per latency, since the client waits
// for each signal to be taken before it sends the next.
//
// Usage: signal_latency_probe [--samples N] [--cpus SENDER,RECEIVER]
// By default the first two cores that this process may run on. Prints one
// line, whose first figure is the median in microseconds:
//   signal latency: median 4.1 us (10% 3.8 us, 90% 5.0 us), 2000 signals, core 0 to core 1
// Exit status 1 when it cannot measure (fewer than two cores, no receiver).

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

namespace {

// Shared by the sender and the receiver, which is a forked child.
struct Shared {
    std::atomic<std::int64_t> handled_ns;
    std::atomic<std::uint32_t> handled;
    std::atomic<bool> ready;
    std::atomic<bool> stop;
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "atomics shared between processes must be lock-free");

Shared *shared = nullptr;

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// clock_gettime is async-signal-safe, and so are lock-free atomics.
void on_signal(int) {
    shared->handled_ns.store(now_ns(), std::memory_order_relaxed);
    shared->handled.fetch_add(1, std::memory_order_release);
}

bool pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

[[noreturn]] void receive(int cpu) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    if (!pin_to(cpu) || sigaction(SIGUSR1, &action, nullptr) != 0) {
        _exit(1);
    }
    shared->ready.store(true, std::memory_order_release);
    while (!shared->stop.load(std::memory_order_acquire)) {
        // Busy, as the server's main loop is.
    }
    _exit(0);
}

void spin_for(std::int64_t ns) {
    const std::int64_t until = now_ns() + ns;
    while (now_ns() < until) {
    }
}

// The whole text as "%ld" (one number) or "%ld,%ld" (two), nothing after.
bool read_numbers(const char *text, int count, long *first, long *second) {
    int used = -1;
    const int read = count == 1 ? std::sscanf(text, "%ld%n", first, &used)
                                : std::sscanf(text, "%ld,%ld%n", first, second, &used);
    return read == count && used >= 0 && text[used] == '\0';
}

int usage(const char *why) {
    std::fprintf(stderr, "signal_latency_probe: %s\n", why);
    std::fprintf(stderr, "usage: signal_latency_probe [--samples N] [--cpus SENDER,RECEIVER]\n");
    return 2;
}

double quantile_us(const std::vector<std::int64_t> &sorted, double q) {
    const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
    return static_cast<double>(sorted[at]) / 1000.0;
}

} // namespace

int main(int argc, char **argv) {
    long samples = 2000;
    long sender_cpu = -1;
    long receiver_cpu = -1;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            return usage("an option without its value");
        }
        if (option == "--samples") {
            if (!read_numbers(argv[i + 1], 1, &samples, nullptr) || samples < 11 ||
                samples > 1'000'000) {
                return usage("the samples are a number from 11 to 1000000");
            }
        } else if (option == "--cpus") {
            if (!read_numbers(argv[i + 1], 2, &sender_cpu, &receiver_cpu) || sender_cpu < 0 ||
                receiver_cpu < 0 || sender_cpu >= CPU_SETSIZE || receiver_cpu >= CPU_SETSIZE ||
                sender_cpu == receiver_cpu) {
                return usage("the cores are two different numbers, SENDER,RECEIVER");
            }
        } else {
            return usage("an unknown option");
        }
    }

    if (sender_cpu < 0) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
            std::perror("signal_latency_probe: sched_getaffinity");
            return 1;
        }
        for (int cpu = 0; cpu < CPU_SETSIZE && receiver_cpu < 0; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) {
                continue;
            }
            if (sender_cpu < 0) {
                sender_cpu = cpu;
            } else {
                receiver_cpu = cpu;
            }
        }
        if (receiver_cpu < 0) {
            std::fprintf(stderr, "signal_latency_probe: needs two cores to run on, has one\n");
            return 1;
        }
    }

    void *memory =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("signal_latency_probe: mmap");
        return 1;
    }
    shared = new (memory) Shared{};

    const pid_t receiver = fork();
    if (receiver < 0) {
        std::perror("signal_latency_probe: fork");
        return 1;
    }
    if (receiver == 0) {
        receive(static_cast<int>(receiver_cpu));
    }

    bool failed = !pin_to(static_cast<int>(sender_cpu));
    if (failed) {
        std::perror("signal_latency_probe: sched_setaffinity");
    }
    const std::int64_t start = now_ns();
    while (!failed && !shared->ready.load(std::memory_order_acquire)) {
        if (now_ns() - start > 5'000'000'000 || waitpid(receiver, nullptr, WNOHANG) != 0) {
            std::fprintf(stderr, "signal_latency_probe: the receiver did not start\n");
            failed = true;
        }
    }

    // The first tenth warms both sides up and is not counted.
    const long warm_up = samples / 10;
    std::vector<std::int64_t> latencies;
    latencies.reserve(static_cast<std::size_t>(samples));
    for (long i = 0; !failed && i < warm_up + samples; ++i) {
        const std::uint32_t before = shared->handled.load(std::memory_order_acquire);
        const std::int64_t sent = now_ns();
        if (kill(receiver, SIGUSR1) != 0) {
            std::perror("signal_latency_probe: kill");
            failed = true;
            break;
        }
        while (shared->handled.load(std::memory_order_acquire) == before) {
            if (now_ns() - sent > 1'000'000'000) {
                std::fprintf(stderr, "signal_latency_probe: a signal was not taken in a second\n");
                failed = true;
                break;
            }
        }
        if (!failed && i >= warm_up) {
            latencies.push_back(shared->handled_ns.load(std::memory_order_relaxed) - sent);
        }
        // Lets the receiver return from its handler to its loop.
        spin_for(20'000);
    }

    shared->stop.store(true, std::memory_order_release);
    waitpid(receiver, nullptr, 0);
    if (failed) {
        return 1;
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("signal latency: median %.1f us (10%% %.1f us, 90%% %.1f us), %ld signals, "
                "core %ld to core %ld\n",
                quantile_us(latencies, 0.5), quantile_us(latencies, 0.1),
                quantile_us(latencies, 0.9), samples, sender_cpu, receiver_cpu);
    return 0;
}
