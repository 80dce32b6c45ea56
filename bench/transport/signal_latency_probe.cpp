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

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "probe_pair.hpp"

namespace {

// Shared by the sender and the receiver, which is a forked child.
struct Shared {
    std::atomic<long> handled_ns;
    std::atomic<std::uint32_t> handled;
    std::atomic<bool> ready;
    std::atomic<bool> stop;
};
static_assert(std::atomic<long>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "atomics shared between processes must be lock-free");

Shared *shared = nullptr;

// clock_gettime is async-signal-safe, and so are lock-free atomics.
void on_signal(int) {
    shared->handled_ns.store(now_ns(), std::memory_order_relaxed);
    shared->handled.fetch_add(1, std::memory_order_release);
}

[[noreturn]] void receive(long cpu) {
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

void spin_for(long ns) {
    const long until = now_ns() + ns;
    while (now_ns() < until) {
    }
}

double quantile_us(const std::vector<long> &sorted, double q) {
    const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
    return static_cast<double>(sorted[at]) / 1000.0;
}

} // namespace

int main(int argc, char **argv) {
    t_probe_options options{"signal_latency_probe", "samples", 11, 1'000'000, 2000, -1, -1};
    if (const int refused = read_probe_options(argc, argv, &options); refused != 0) {
        return refused;
    }
    const long samples = options.count;
    shared = shared_block<Shared>(options.name);
    if (shared == nullptr) {
        return 1;
    }

    const pid_t receiver = fork();
    if (receiver < 0) {
        std::perror("signal_latency_probe: fork");
        return 1;
    }
    if (receiver == 0) {
        receive(options.receiver_cpu);
    }
    bool failed = !start_sender(options.name, options.sender_cpu, shared->ready, receiver);

    // The first tenth warms both sides up and is not counted.
    const long warm_up = samples / 10;
    std::vector<long> latencies;
    latencies.reserve(static_cast<std::size_t>(samples));
    for (long i = 0; !failed && i < warm_up + samples; ++i) {
        const std::uint32_t before = shared->handled.load(std::memory_order_acquire);
        const long sent = now_ns();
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
                quantile_us(latencies, 0.9), samples, options.sender_cpu, options.receiver_cpu);
    return 0;
}
