// qe_printf per call, beside the platform's dprintf with the same format and
// arguments on the same descriptor 1, which points at /dev/null while the
// benchmarks run. The table goes to a duplicate of the real standard output.
//
// qe_printf writes every byte with a write call of its own, so most of its
// time is expected in the kernel; the figure to watch is its user-space cost
// per byte. Three measurements of it, all in the same run:
//  - no-op write: qe_printf again with its write calls answered by a stub
//    instead of the kernel (the program is linked with --wrap=write); what is
//    left is the printer's own work. Direct and precise, but it runs with
//    caches that no system call disturbs.
//  - net of writes: ns per call, less the call's write calls each priced at
//    a bare 1-byte write to the same descriptor, measured first in the run.
//    In place, but it inherits the noise of both measurements.
//  - rusage: user CPU time of this thread over the timed loop (getrusage,
//    RUSAGE_THREAD). The kernel splits CPU time by timer-tick samples, and the
//    bare write row shows how much of a system call that split calls user.
// The write calls per call are counted once, before the benchmarks, from the
// kernel's per-thread I/O counters rather than assumed.

#include "libqe.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <streambuf>
#include <string>
#include <vector>

namespace {

constexpr int out_fd = 1;

// Set only around the no-op write loops.
bool writes_stubbed = false;

} // namespace

extern "C" ssize_t __real_write(int fd, const void *buf, std::size_t count);

// Every write call of this program and of the library goes through here; the
// pass-through costs one direct call, paid alike by qe_printf and bare writes.
extern "C" ssize_t __wrap_write(int fd, const void *buf, std::size_t count) {
    if (writes_stubbed && fd == out_fd) {
        return static_cast<ssize_t>(count);
    }
    return __real_write(fd, buf, count);
}

namespace {

// Keeps the report on the terminal while descriptor 1 is /dev/null.
class FdStreamBuf : public std::streambuf {
  public:
    explicit FdStreamBuf(int fd) : fd_(fd) {
        setp(buf_.data(), buf_.data() + buf_.size());
    }
    FdStreamBuf(const FdStreamBuf &) = delete;
    FdStreamBuf &operator=(const FdStreamBuf &) = delete;
    ~FdStreamBuf() override {
        drain();
    }

  protected:
    int_type overflow(int_type c) override {
        if (drain() != 0) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        return drain();
    }

  private:
    int drain() {
        const char *p = pbase();
        while (p < pptr()) {
            const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return -1;
            }
            p += n;
        }
        setp(buf_.data(), buf_.data() + buf_.size());
        return 0;
    }

    int fd_;
    std::array<char, 4096> buf_{};
};

double ns_of(const timeval &tv) {
    return static_cast<double>(tv.tv_sec) * 1e9 + static_cast<double>(tv.tv_usec) * 1e3;
}

struct CpuTimes {
    double user_ns;
    double sys_ns;
};

CpuTimes thread_cpu() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return {ns_of(ru.ru_utime), ns_of(ru.ru_stime)};
}

// The thread's write system calls so far; -1 when the kernel does not say.
long write_calls() {
    const int fd = open("/proc/thread-self/io", O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    std::array<char, 512> text{};
    const ssize_t n = read(fd, text.data(), text.size() - 1);
    close(fd);
    if (n <= 0) {
        return -1;
    }
    const char *field = std::strstr(text.data(), "syscw:");
    return field != nullptr ? std::strtol(field + 6, nullptr, 10) : -1;
}

// One call's bytes, result and write calls, through a pipe on descriptor 1.
struct Probe {
    std::string output;
    int result = -1;
    long writes = -1;
};

template <typename Call>
Probe probe(Call &&call) {
    Probe p;
    std::array<int, 2> pipe_fds{};
    if (pipe(pipe_fds.data()) != 0) {
        return p;
    }
    const int saved = dup(out_fd);
    dup2(pipe_fds[1], out_fd);
    const long before = write_calls();
    p.result = call();
    const long after = write_calls();
    dup2(saved, out_fd);
    close(saved);
    close(pipe_fds[1]);
    if (before >= 0 && after >= 0) {
        p.writes = after - before;
    }
    std::array<char, 256> chunk{};
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], chunk.data(), chunk.size())) > 0) {
        p.output.append(chunk.data(), static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    return p;
}

struct Case {
    std::string label; // the format, with its newline shown as \n
    std::string args;
    Probe qe;
    Probe dp;
    Probe qe_stubbed;
};

std::vector<Case> cases;

// The most recent measurements, for the counters that compare rows.
double latest_write_ns = 0;
std::map<std::size_t, double> latest_dprintf_ns;

struct Loop {
    double ns_per_call;
    double user_ns_per_call;
    double sys_ns_per_call;
};

template <typename Call>
Loop timed_loop(benchmark::State &state, Call &call) {
    const CpuTimes cpu0 = thread_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int n = call();
        benchmark::DoNotOptimize(n);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const CpuTimes cpu1 = thread_cpu();
    const double calls = static_cast<double>(state.iterations());
    return {std::chrono::duration<double, std::nano>(t1 - t0).count() / calls,
            (cpu1.user_ns - cpu0.user_ns) / calls, (cpu1.sys_ns - cpu0.sys_ns) / calls};
}

void bare_write(benchmark::State &state) {
    auto call = [] { return static_cast<int>(::write(out_fd, "x", 1)); };
    const Loop loop = timed_loop(state, call);
    latest_write_ns = loop.ns_per_call;
    state.counters["bytes"] = 1;
    state.counters["writes"] = 1;
    state.counters["usr_ns/B"] = loop.user_ns_per_call;
    state.counters["sys_ns/B"] = loop.sys_ns_per_call;
}

enum class Side { qe, qe_stubbed, platform };

const Probe &probe_of(const Case &c, Side side) {
    switch (side) {
    case Side::qe:
        return c.qe;
    case Side::qe_stubbed:
        return c.qe_stubbed;
    case Side::platform:
        break;
    }
    return c.dp;
}

template <typename Call>
void print_case(benchmark::State &state, std::size_t index, Side side, Call call) {
    const Case &c = cases[index];
    const Probe &p = probe_of(c, side);
    if (p.result <= 0) {
        state.SkipWithError("the printer wrote nothing or failed on this format");
        return;
    }
    if (c.qe.output != c.dp.output) {
        state.SetLabel("output differs from dprintf");
    }
    writes_stubbed = side == Side::qe_stubbed;
    const Loop loop = timed_loop(state, call);
    writes_stubbed = false;
    const double bytes = p.result;
    // Without the kernel's count, fall back on each printer's design.
    double writes = p.writes;
    if (p.writes < 0) {
        writes = side == Side::qe ? bytes : side == Side::platform ? 1.0 : 0.0;
    }
    double ratio = 1;
    if (side == Side::platform) {
        latest_dprintf_ns[index] = loop.ns_per_call;
    } else {
        const auto found = latest_dprintf_ns.find(index);
        ratio = found != latest_dprintf_ns.end() ? loop.ns_per_call / found->second : 0;
    }
    state.counters["bytes"] = bytes;
    state.counters["writes"] = writes;
    state.counters["usr_ns/B"] = loop.user_ns_per_call / bytes;
    state.counters["net_ns/B"] = (loop.ns_per_call - writes * latest_write_ns) / bytes;
    state.counters["x_dprintf"] = ratio;
}

std::string shown(const char *format) {
    std::string s;
    for (const char *p = format; *p != '\0'; ++p) {
        s += *p == '\n' ? std::string("\\n") : std::string(1, *p);
    }
    return s;
}

void configure(benchmark::internal::Benchmark *b) {
    b->Unit(benchmark::kNanosecond);
}

template <typename Call>
Probe stubbed_probe(Call &call) {
    writes_stubbed = true;
    Probe p = probe(call);
    writes_stubbed = false;
    return p;
}

// dprintf first, so that each qe_printf row can be compared with it.
template <typename... Args>
void add_case(const char *format, const char *args_shown, Args... args) {
    auto qe_call = [=] { return qe_printf(format, args...); };
    auto dp_call = [=] { return dprintf(out_fd, format, args...); };
    const std::size_t index = cases.size();
    cases.push_back(
        {shown(format), args_shown, probe(qe_call), probe(dp_call), stubbed_probe(qe_call)});
    const std::string suffix = cases.back().label + ":" + args_shown;
    const auto add = [&](const char *printer, Side side, auto call) {
        configure(
            benchmark::RegisterBenchmark((printer + suffix).c_str(), [=](benchmark::State &s) {
                print_case(s, index, side, call);
            }));
    };
    add("dprintf/", Side::platform, dp_call);
    add("qe_printf/", Side::qe, qe_call);
    add("qe_printf-nowrite/", Side::qe_stubbed, qe_call);
}

constexpr char text100[] = "The quick brown fox jumps over the lazy dog. "
                           "The quick brown fox jumps over the lazy dog. "
                           "0123456789";
static_assert(sizeof text100 - 1 == 100);

void register_all() {
    configure(benchmark::RegisterBenchmark("write/1 byte", bare_write));
    add_case("%s\n", "100 chars", text100);
    add_case("%d", "0", 0);
    add_case("%d", "-73", -73);
    add_case("%d", "2147483647", 2147483647);
    add_case("%d", "-2147483648", -2147483647 - 1);
    add_case("%#010x", "0xbeef", 0xbeefU);
    add_case("%-20s|%5.2d", "left,7", "left", 7);
}

// Medians when the run was repeated, else the one measurement of each row.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        GetOutputStream().flush();
        for (const Run &run : runs) {
            if (run.counters.count("bytes") == 0) {
                continue;
            }
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) {
                continue;
            }
            Figures &f = rows_[run.run_name.function_name];
            if (median) {
                f.median = true;
            } else if (f.median) {
                continue;
            }
            f.seen = true;
            f.ns = run.GetAdjustedRealTime();
            for (const auto &[name, counter] : run.counters) {
                f.counters[name] = counter.value;
            }
        }
    }

    void print_summary() const;

  private:
    struct Figures {
        bool seen = false;
        bool median = false;
        double ns = 0;
        std::map<std::string, double> counters;
        double at(const char *name) const {
            const auto found = counters.find(name);
            return found != counters.end() ? found->second : NAN;
        }
    };

    const Figures *row(const std::string &name) const {
        const auto found = rows_.find(name);
        return found != rows_.end() && found->second.seen ? &found->second : nullptr;
    }

    std::map<std::string, Figures> rows_;
};

void SummaryReporter::print_summary() const {
    const Figures *wr = row("write/1 byte");
    bool repeated = false;
    for (const auto &[name, f] : rows_) {
        repeated = repeated || f.median;
    }
    std::printf("\nSummary: %s; descriptor 1 on /dev/null; %ld CPUs online.\n",
                repeated ? "median of the repetitions of each row" : "one measurement per row",
                sysconf(_SC_NPROCESSORS_ONLN));
    const double write_ns = wr != nullptr ? wr->ns : NAN;
    if (wr != nullptr) {
        std::printf("Bare 1-byte write: %.1f ns/call, of which getrusage books %.0f%% as user time:"
                    "\nwhere that is far from 0, the tick-sampled split overstates user work.\n",
                    write_ns, 100 * wr->at("usr_ns/B") / (wr->at("usr_ns/B") + wr->at("sys_ns/B")));
    }
    std::printf(
        "qe_printf's user-space ns per byte written, three ways:\n"
        "  no-op:  time per call with its write calls answered by a stub, / bytes\n"
        "  net:    (ns/call - write calls x bare write ns) / bytes\n"
        "  rusage: thread user CPU time over the timed loop / bytes\n"
        "write%%: share of qe_printf's time that its write calls cost at the bare price.\n");
    std::printf("\n%-12s %-11s %5s %6s %9s %10s %7s %6s %6s %7s %6s\n", "format", "arguments",
                "bytes", "writes", "qe ns", "dprintf ns", "qe/dp", "no-op", "net", "rusage",
                "write%");
    std::vector<double> ratios;
    std::vector<std::string> mismatches;
    for (const Case &c : cases) {
        const std::string suffix = c.label + ":" + c.args;
        const Figures *qe = row("qe_printf/" + suffix);
        const Figures *dp = row("dprintf/" + suffix);
        const Figures *stub = row("qe_printf-nowrite/" + suffix);
        if (c.qe.output != c.dp.output) {
            mismatches.push_back(c.label + " (" + c.args + ")");
        }
        if (qe == nullptr || dp == nullptr) {
            continue;
        }
        const double ratio = qe->ns / dp->ns;
        ratios.push_back(ratio);
        const double bytes = qe->at("bytes");
        const double writes = qe->at("writes");
        std::printf("%-12s %-11s %5.0f %6.0f %9.1f %10.1f %6.2fx %6.2f %6.2f %7.2f %5.0f%%\n",
                    c.label.c_str(), c.args.c_str(), bytes, writes, qe->ns, dp->ns, ratio,
                    stub != nullptr ? stub->ns / bytes : NAN, (qe->ns - writes * write_ns) / bytes,
                    qe->at("usr_ns/B"), 100 * writes * write_ns / qe->ns);
    }
    if (!ratios.empty()) {
        double lo = ratios.front();
        double hi = ratios.front();
        double log_sum = 0;
        for (const double r : ratios) {
            lo = std::min(lo, r);
            hi = std::max(hi, r);
            log_sum += std::log(r);
        }
        std::printf("\nqe_printf takes %.2fx to %.2fx the time of dprintf per call"
                    " (geometric mean %.2fx over %zu formats).\n",
                    lo, hi, std::exp(log_sum / static_cast<double>(ratios.size())), ratios.size());
    }
    for (const std::string &m : mismatches) {
        std::printf("warning: qe_printf's output differs from dprintf's for %s\n", m.c_str());
    }
    if (mismatches.empty()) {
        std::printf("qe_printf's output equals dprintf's, byte for byte, for every format.\n");
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    register_all();

    // Everything already buffered for the terminal must leave before the swap.
    std::cout.flush();
    std::fflush(stdout);
    const int real_out = dup(out_fd);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (real_out < 0 || null_fd < 0) {
        std::perror("qe_printf_bench");
        return 1;
    }
    dup2(null_fd, out_fd);
    close(null_fd);

    SummaryReporter reporter(isatty(real_out) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
    {
        FdStreamBuf buf(real_out);
        std::ostream out(&buf);
        reporter.SetOutputStream(&out);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        out.flush();
    }
    dup2(real_out, out_fd);
    close(real_out);

    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
