// The printer's cost beside the C library's on the benchmark's four formats,
// for bench/printer/costs.sh.
//
//   qe_printf_costs calls PRINTER    800 calls (200 rounds of the four
//                                    formats) to descriptor 1, in
//                                    measured_calls alone, for callgrind's
//                                    --toggle-collect; PRINTER is qe_printf,
//                                    dprintf, qe_snprintf or snprintf
//   qe_printf_costs time             qe_snprintf against snprintf into a
//                                    buffer: 100,000 calls a round, five
//                                    rounds each, taken in turn; prints the
//                                    medians
//   qe_printf_costs allocations      the library's allocations for one
//                                    call of each format (built with
//                                    QE_COUNT_ALLOCATIONS)
//
// Built against a library without the memory forms (QE_PRINTER_ONLY), only
// the descriptor sides are there.

#include "libqe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr char text100[] = "The quick brown fox jumps over the lazy dog. "
                           "The quick brown fox jumps over the lazy dog. "
                           "0123456789";
static_assert(sizeof text100 - 1 == 100);

constexpr int rounds = 200;
constexpr int timed_calls = 100000;
constexpr int timed_rounds = 5;

char buffer[256];
int sink_total = 0;

// The four formats, once each; the results are kept so that no call is dropped.
int qe_printf_round() {
    return qe_printf("%s\n", text100) + qe_printf("%d", 2147483647) + qe_printf("%#010x", 0xbeefU) +
           qe_printf("%-20s|%5.2d", "left", 7);
}

int dprintf_round() {
    return dprintf(1, "%s\n", text100) + dprintf(1, "%d", 2147483647) +
           dprintf(1, "%#010x", 0xbeefU) + dprintf(1, "%-20s|%5.2d", "left", 7);
}

int snprintf_round() {
    return std::snprintf(buffer, sizeof buffer, "%s\n", text100) +
           std::snprintf(buffer, sizeof buffer, "%d", 2147483647) +
           std::snprintf(buffer, sizeof buffer, "%#010x", 0xbeefU) +
           std::snprintf(buffer, sizeof buffer, "%-20s|%5.2d", "left", 7);
}

#ifndef QE_PRINTER_ONLY
int qe_snprintf_round() {
    return qe_snprintf(buffer, sizeof buffer, "%s\n", text100) +
           qe_snprintf(buffer, sizeof buffer, "%d", 2147483647) +
           qe_snprintf(buffer, sizeof buffer, "%#010x", 0xbeefU) +
           qe_snprintf(buffer, sizeof buffer, "%-20s|%5.2d", "left", 7);
}
#endif

using Round = int (*)();

Round round_of(const char *name) {
    if (std::strcmp(name, "qe_printf") == 0) {
        return qe_printf_round;
    }
    if (std::strcmp(name, "dprintf") == 0) {
        return dprintf_round;
    }
    if (std::strcmp(name, "snprintf") == 0) {
        return snprintf_round;
    }
#ifndef QE_PRINTER_ONLY
    if (std::strcmp(name, "qe_snprintf") == 0) {
        return qe_snprintf_round;
    }
#endif
    return nullptr;
}

// Descriptor 1 on /dev/null, as the printer benchmark has it.
bool quiet_stdout() {
    const int null_fd = open("/dev/null", O_WRONLY);
    return null_fd >= 0 && dup2(null_fd, 1) == 1 && close(null_fd) == 0;
}

} // namespace

// The only code that callgrind counts (--toggle-collect=measured_calls).
extern "C" __attribute__((noinline)) void measured_calls(Round round) {
    for (int i = 0; i < rounds; ++i) {
        sink_total += round();
    }
}

namespace {

double median_ms(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// 100,000 calls: 25,000 rounds of the four formats.
double timed_round(Round round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < timed_calls / 4; ++i) {
        sink_total += round();
    }
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(end - start).count();
}

int time_memory_forms() {
#ifdef QE_PRINTER_ONLY
    std::fputs("qe_printf_costs: this library has no qe_snprintf\n", stderr);
    return 1;
#else
    std::vector<double> qe_times;
    std::vector<double> c_times;
    timed_round(qe_snprintf_round);
    timed_round(snprintf_round);
    for (int r = 0; r < timed_rounds; ++r) {
        qe_times.push_back(timed_round(qe_snprintf_round));
        c_times.push_back(timed_round(snprintf_round));
    }
    const double qe = median_ms(qe_times);
    const double c = median_ms(c_times);
    std::printf("%d calls into a buffer, median of %d rounds taken in turn:\n", timed_calls,
                timed_rounds);
    std::printf("  qe_snprintf %8.2f ms\n  snprintf    %8.2f ms\n  ratio       %8.2f\n", qe, c,
                qe / c);
    return 0;
#endif
}

} // namespace

// With QE_COUNT_ALLOCATIONS the program is linked with --wrap=malloc, and
// every allocation of the library goes through this counter.
int allocations = -1;
#ifdef QE_COUNT_ALLOCATIONS
extern "C" void *__real_malloc(std::size_t size);
extern "C" void *__wrap_malloc(std::size_t size) {
    ++allocations;
    return __real_malloc(size);
}
#endif

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "calls") == 0 && round_of(argv[2]) != nullptr) {
        if (!quiet_stdout()) {
            std::perror("qe_printf_costs");
            return 1;
        }
        measured_calls(round_of(argv[2]));
        return sink_total > 0 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "time") == 0) {
        return time_memory_forms();
    }
    if (argc == 2 && std::strcmp(argv[1], "allocations") == 0) {
        if (!quiet_stdout()) {
            std::perror("qe_printf_costs");
            return 1;
        }
        const struct {
            const char *format;
            int (*call)();
        } words[] = {
            {"%s\\n", [] { return qe_printf("%s\n", text100); }},
            {"%d", [] { return qe_printf("%d", 2147483647); }},
            {"%#010x", [] { return qe_printf("%#010x", 0xbeefU); }},
            {"%-20s|%5.2d", [] { return qe_printf("%-20s|%5.2d", "left", 7); }},
        };
        for (const auto &word : words) {
            allocations = 0;
            sink_total += word.call();
            std::fprintf(stderr, "%-12s %d\n", word.format, allocations);
        }
        return 0;
    }
    std::fputs("usage: qe_printf_costs calls qe_printf|dprintf|qe_snprintf|snprintf\n"
               "       qe_printf_costs time | allocations\n",
               stderr);
    return 2;
}
