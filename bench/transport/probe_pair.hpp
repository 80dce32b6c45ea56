#ifndef PROBE_PAIR_HPP
#define PROBE_PAIR_HPP

// What the transport benchmark's probes share: a sender and a forked
// receiver, each pinned to a core of its own, that meet in a block of shared
// memory, and their command line,
//   PROBE [--COUNT N] [--cpus SENDER,RECEIVER]
// whose cores are by default the first two that the probe may run on.

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "monotonic_clock.hpp"

// count_word names the count's option without its dashes ("samples"); count
// holds its default until the command line says otherwise.
struct s_probe_options {
    const char *name;
    const char *count_word;
    long count_least;
    long count_most;
    long count;
    long sender_cpu;
    long receiver_cpu;
};
typedef struct s_probe_options t_probe_options;

// The whole text as "%ld" (one number) or "%ld,%ld" (two), nothing after.
inline bool read_numbers(const char *text, int count, long *first, long *second) {
    int used = -1;
    const int read = count == 1 ? std::sscanf(text, "%ld%n", first, &used)
                                : std::sscanf(text, "%ld,%ld%n", first, second, &used);
    return read == count && used >= 0 && text[used] == '\0';
}

inline int probe_usage(const t_probe_options *options, const char *why) {
    std::fprintf(stderr, "%s: %s\n", options->name, why);
    std::fprintf(stderr, "usage: %s [--%s N] [--cpus SENDER,RECEIVER]\n", options->name,
                 options->count_word);
    return 2;
}

// The first two cores that this process may run on; false when it has one.
inline bool first_two_cores(long *sender_cpu, long *receiver_cpu) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return false;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE && *receiver_cpu < 0; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            (*sender_cpu < 0 ? *sender_cpu : *receiver_cpu) = cpu;
        }
    }
    return *receiver_cpu >= 0;
}

// 0 once the options are read and the cores known; 2, after the usage line,
// for a bad option; 1 when the probe may run on one core only.
inline int read_probe_options(int argc, char **argv, t_probe_options *options) {
    const std::string count_option = std::string("--") + options->count_word;
    options->sender_cpu = -1;
    options->receiver_cpu = -1;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            return probe_usage(options, "an option without its value");
        }
        if (option == count_option) {
            if (!read_numbers(argv[i + 1], 1, &options->count, nullptr) ||
                options->count < options->count_least || options->count > options->count_most) {
                const std::string why = std::string("the ") + options->count_word +
                                        " are a number from " +
                                        std::to_string(options->count_least) + " to " +
                                        std::to_string(options->count_most);
                return probe_usage(options, why.c_str());
            }
        } else if (option == "--cpus") {
            long sender = -1;
            long receiver = -1;
            if (!read_numbers(argv[i + 1], 2, &sender, &receiver) || sender < 0 || receiver < 0 ||
                sender >= CPU_SETSIZE || receiver >= CPU_SETSIZE || sender == receiver) {
                return probe_usage(options, "the cores are two different numbers, SENDER,RECEIVER");
            }
            options->sender_cpu = sender;
            options->receiver_cpu = receiver;
        } else {
            return probe_usage(options, "an unknown option");
        }
    }
    if (options->sender_cpu < 0 && !first_two_cores(&options->sender_cpu, &options->receiver_cpu)) {
        std::fprintf(stderr, "%s: needs two cores to run on, has one\n", options->name);
        return 1;
    }
    return 0;
}

inline bool pin_to(long cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<int>(cpu), &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// A T built in memory that a forked child shares; null, after the reason,
// when there is none.
template <typename T>
T *shared_block(const char *name) {
    void *memory =
        mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::fprintf(stderr, "%s: mmap: %s\n", name, std::strerror(errno));
        return nullptr;
    }
    return new (memory) T{};
}

// Pins the sender and waits up to 5 s for the receiver to say that it is
// ready; false, after the reason, when it ends first or does not.
inline bool start_sender(const char *name, long cpu, const std::atomic<bool> &ready,
                         pid_t receiver) {
    if (!pin_to(cpu)) {
        std::fprintf(stderr, "%s: sched_setaffinity: %s\n", name, std::strerror(errno));
        return false;
    }
    const long start = now_ns();
    while (!ready.load(std::memory_order_acquire)) {
        if (now_ns() - start > 5 * ns_per_s || waitpid(receiver, nullptr, WNOHANG) != 0) {
            std::fprintf(stderr, "%s: the receiver did not start\n", name);
            return false;
        }
    }
    return true;
}

#endif
