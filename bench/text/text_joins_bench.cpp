// Feeds messages of the sizes given on the command line (MiB, 16 and 64 by
// default) to the server's text as runs of 4 KiB, as one pass of the queued
// wire takes them, and prints the processor time and the bytes copied per
// byte of the message: the piece stack (append_run and finish_message)
// beside the join of each run to the whole text that it replaced, which is
// run only up to --whole-up-to MiB (16 by default) since its cost grows
// with the square of the size. The line is printed one write per byte, as
// the library prints, to a stub that takes every byte without a system call,
// so that the figures are those of the joins.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "libqe.hpp"
#include "server.hpp"

extern "C" void *__real_malloc(std::size_t size);
extern "C" ssize_t __real_write(int fd, const void *bytes, std::size_t count);

namespace {

std::size_t bytes_asked = 0;

constexpr std::size_t run_length = 4096;
constexpr std::size_t mib = 1024 * 1024;

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

char *new_run(std::size_t index) {
    char *run = qe_strnew(run_length);
    if (run != nullptr) {
        std::memset(run, 'a' + static_cast<int>(index % 26), run_length);
    }
    return run;
}

struct Figures {
    double seconds;
    double copies_per_byte;
};

// The runs' own allocations, one byte more than each run, are not copies.
template <typename Build>
Figures measure(std::size_t size, Build build) {
    const std::size_t runs = size / run_length;
    bytes_asked = 0;
    const double start = cpu_seconds();
    const bool printed = build(runs);
    const double seconds = cpu_seconds() - start;
    if (!printed) {
        std::fprintf(stderr, "text_joins_bench: the line was not printed\n");
        std::exit(1);
    }
    const double copied = static_cast<double>(bytes_asked - runs * (run_length + 1));
    return {seconds, copied / static_cast<double>(size)};
}

bool piece_stack(std::size_t runs) {
    for (std::size_t i = 0; i < runs; ++i) {
        append_run(new_run(i));
    }
    return finish_message(0) && !message.text_lost;
}

bool whole_text_joins(std::size_t runs) {
    char *text = qe_strdup("");
    for (std::size_t i = 0; i < runs && text != nullptr; ++i) {
        char *run = new_run(i);
        char *joined = qe_strjoinfree(text, run);
        if (joined == nullptr) {
            std::free(run);
            std::free(text);
            return false;
        }
        text = joined;
    }
    const bool printed =
        text != nullptr && qe_putstr_fd(text, 1) >= 0 && qe_putstr_fd("\n", 1) >= 0;
    std::free(text);
    return printed;
}

void print_row(FILE *out, const char *rule, std::size_t size, const Figures &figures) {
    std::fprintf(out, "%-18s %5zu MiB  %10.3f s cpu  %8.1f MiB/s  %8.2f copies per byte\n", rule,
                 size / mib, figures.seconds,
                 static_cast<double>(size / mib) / (figures.seconds > 0 ? figures.seconds : 1e-9),
                 figures.copies_per_byte);
}

} // namespace

extern "C" void *__wrap_malloc(std::size_t size) {
    bytes_asked += size;
    return __real_malloc(size);
}

extern "C" ssize_t __wrap_write(int fd, const void *bytes, std::size_t count) {
    if (fd == 1) {
        return static_cast<ssize_t>(count);
    }
    return __real_write(fd, bytes, count);
}

int main(int argc, char **argv) {
    std::vector<std::size_t> sizes;
    std::size_t whole_up_to = 16;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--whole-up-to") == 0 && i + 1 < argc) {
            whole_up_to = std::strtoul(argv[++i], nullptr, 10);
        } else {
            sizes.push_back(std::strtoul(argv[i], nullptr, 10));
        }
    }
    if (sizes.empty()) {
        sizes = {16, 64};
    }
    init_message();
    for (const std::size_t size : sizes) {
        print_row(stdout, "piece stack", size * mib, measure(size * mib, piece_stack));
        if (size <= whole_up_to) {
            print_row(stdout, "join to the whole", size * mib,
                      measure(size * mib, whole_text_joins));
        }
        std::fflush(stdout);
    }
    release_text();
    return 0;
}
