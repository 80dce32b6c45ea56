// The printer's cost beside the C library's on the benchmark's five formats,
// for bench/printer/costs.sh.
//
//   qe_printf_costs calls PRINTER    1,000 calls (200 rounds of the five
//                                    formats) to descriptor 1, in
//                                    measured_calls alone, for callgrind's
//                                    --toggle-collect; PRINTER is qe_printf,
//                                    dprintf, qe_snprintf or snprintf
//   qe_printf_costs time             qe_snprintf against snprintf into a
//                                    buffer: 20,000 calls of each format a
//                                    round, five rounds, the two printers
//                                    taken in turn; prints the medians per
//                                    call and their ratios, each format's and
//                                    the five's together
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
#include <array>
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
constexpr char text35[] = "client 4242 sent 12 bytes in 30 ms.";
static_assert(sizeof text35 - 1 == 35);

constexpr int rounds = 200;
constexpr int timed_calls = 20000;
constexpr int timed_rounds = 5;

char buffer[256];
int sink_total = 0;

// The five formats with their arguments, written once and handed to each
// printer's call, so that every printer makes the same calls with a literal
// format.
#define QE_FORMATS(X)                                                                              \
    X("%s\n", text100)                                                                             \
    X("%d", 2147483647)                                                                            \
    X("%#010x", 0xbeefU)                                                                           \
    X("%-20s|%5.2d\n", "left", 7)                                                                  \
    X("%d: %s [%#x]\n", 1024, text35, 0x2aU)

constexpr std::array<const char *, 5> shown_formats = {"%s\\n", "%d", "%#010x", "%-20s|%5.2d\\n",
                                                       "%d: %s [%#x]\\n"};

using Call = int (*)();

// One call of a format, as a function without arguments.
#define QE_QE_PRINTF(...) [] { return qe_printf(__VA_ARGS__); },
#define QE_DPRINTF(...) [] { return dprintf(1, __VA_ARGS__); },
#define QE_SNPRINTF(...) [] { return std::snprintf(buffer, sizeof buffer, __VA_ARGS__); },
#define QE_QE_SNPRINTF(...) [] { return qe_snprintf(buffer, sizeof buffer, __VA_ARGS__); },

const std::array<Call, 5> qe_printf_calls = {QE_FORMATS(QE_QE_PRINTF)};
const std::array<Call, 5> dprintf_calls = {QE_FORMATS(QE_DPRINTF)};
const std::array<Call, 5> snprintf_calls = {QE_FORMATS(QE_SNPRINTF)};
#ifndef QE_PRINTER_ONLY
const std::array<Call, 5> qe_snprintf_calls = {QE_FORMATS(QE_QE_SNPRINTF)};
#endif

const std::array<Call, 5> *calls_of(const char *name) {
    if (std::strcmp(name, "qe_printf") == 0) {
        return &qe_printf_calls;
    }
    if (std::strcmp(name, "dprintf") == 0) {
        return &dprintf_calls;
    }
    if (std::strcmp(name, "snprintf") == 0) {
        return &snprintf_calls;
    }
#ifndef QE_PRINTER_ONLY
    if (std::strcmp(name, "qe_snprintf") == 0) {
        return &qe_snprintf_calls;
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
extern "C" __attribute__((noinline)) void measured_calls(const std::array<Call, 5> *calls) {
    for (int i = 0; i < rounds; ++i) {
        for (const Call call : *calls) {
            sink_total += call();
        }
    }
}

namespace {

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Nanoseconds per call over timed_calls calls.
double timed(Call call) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < timed_calls; ++i) {
        sink_total += call();
    }
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / timed_calls;
}

int time_memory_forms() {
#ifdef QE_PRINTER_ONLY
    std::fputs("qe_printf_costs: this library has no qe_snprintf\n", stderr);
    return 1;
#else
    constexpr std::size_t formats = shown_formats.size();
    std::array<std::vector<double>, formats> qe_times;
    std::array<std::vector<double>, formats> c_times;
    for (std::size_t f = 0; f < formats; ++f) {
        timed(qe_snprintf_calls[f]);
        timed(snprintf_calls[f]);
    }
    for (int r = 0; r < timed_rounds; ++r) {
        for (std::size_t f = 0; f < formats; ++f) {
            qe_times[f].push_back(timed(qe_snprintf_calls[f]));
            c_times[f].push_back(timed(snprintf_calls[f]));
        }
    }
    std::printf("%d calls of each format into a buffer, median ns per call of %d rounds taken in "
                "turn:\n",
                timed_calls, timed_rounds);
    std::printf("  %-18s %12s %12s %8s\n", "format", "qe_snprintf", "snprintf", "ratio");
    double qe_sum = 0;
    double c_sum = 0;
    for (std::size_t f = 0; f < formats; ++f) {
        const double qe = median(qe_times[f]);
        const double c = median(c_times[f]);
        qe_sum += qe;
        c_sum += c;
        std::printf("  %-18s %12.1f %12.1f %8.2f\n", shown_formats[f], qe, c, qe / c);
    }
    std::printf("  %-18s %12.1f %12.1f %8.2f\n", "all five", qe_sum, c_sum, qe_sum / c_sum);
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
    if (argc == 3 && std::strcmp(argv[1], "calls") == 0 && calls_of(argv[2]) != nullptr) {
        if (!quiet_stdout()) {
            std::perror("qe_printf_costs");
            return 1;
        }
        measured_calls(calls_of(argv[2]));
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
        for (std::size_t f = 0; f < shown_formats.size(); ++f) {
            allocations = 0;
            sink_total += qe_printf_calls[f]();
            std::fprintf(stderr, "%-16s %d\n", shown_formats[f], allocations);
        }
        return 0;
    }
    std::fputs("usage: qe_printf_costs calls qe_printf|dprintf|qe_snprintf|snprintf\n"
               "       qe_printf_costs time | allocations\n",
               stderr);
    return 2;
}
