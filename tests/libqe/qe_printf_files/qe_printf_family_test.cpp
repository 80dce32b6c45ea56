#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_failure.hpp"
#include "libqe.hpp"
#include "stdout_capture.hpp"

using namespace std::string_literals;

namespace {

// What a descriptor received: the write end is closed by the time it is read.
std::string drain(int read_fd) {
    std::string bytes;
    char chunk[256];
    ssize_t got = 0;
    while ((got = read(read_fd, chunk, sizeof chunk)) > 0) {
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    close(read_fd);
    return bytes;
}

struct Pipe {
    int read_fd;
    int write_fd;
};

Pipe open_pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe(fds), 0);
    return {fds[0], fds[1]};
}

// One call through each member of both families, the printer's and the C
// library's, with the same format and arguments.
struct Sides {
    std::string qe_memory;
    int qe_memory_result;
    std::string qe_fd;
    int qe_fd_result;
    std::string c_memory;
    int c_memory_result;
};

__attribute__((format(printf, 1, 0))) Sides run_sides(const char *format, std::va_list ap) {
    Sides sides{};
    char buffer[256];
    std::va_list args;
    va_copy(args, ap);
    sides.c_memory_result = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    sides.c_memory.assign(buffer, static_cast<std::size_t>(sides.c_memory_result));

    va_copy(args, ap);
    sides.qe_memory_result = qe_vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    sides.qe_memory.assign(buffer, static_cast<std::size_t>(sides.qe_memory_result));

    const Pipe p = open_pipe();
    va_copy(args, ap);
    sides.qe_fd_result = qe_vdprintf(p.write_fd, format, args);
    va_end(args);
    close(p.write_fd);
    sides.qe_fd = drain(p.read_fd);
    return sides;
}

__attribute__((format(printf, 1, 2))) Sides through_va_lists(const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    Sides sides = run_sides(format, ap);
    va_end(ap);
    return sides;
}

// The variadic members, each at its own call site; the C side is vsnprintf.
#define AGREEING_CALL(...)                                                                         \
#__VA_ARGS__, [] { return through_va_lists(__VA_ARGS__); }, [] {                               \
        char qe_buffer[256];                                                                       \
        char c_buffer[256];                                                                        \
        const Pipe p = open_pipe();                                                                \
        Sides sides{};                                                                             \
        sides.qe_memory_result = qe_snprintf(qe_buffer, sizeof qe_buffer, __VA_ARGS__);            \
        sides.qe_memory.assign(qe_buffer, static_cast<std::size_t>(sides.qe_memory_result));      \
        sides.qe_fd_result = qe_dprintf(p.write_fd, __VA_ARGS__);                                  \
        close(p.write_fd);                                                                         \
        sides.qe_fd = drain(p.read_fd);                                                            \
        sides.c_memory_result = std::snprintf(c_buffer, sizeof c_buffer, __VA_ARGS__);             \
        sides.c_memory.assign(c_buffer, static_cast<std::size_t>(sides.c_memory_result));          \
        return sides;                                                                              \
    }

struct AgreeingRow {
    const char *call;
    Sides (*va_list_forms)();
    Sides (*variadic_forms)();
};

// Calls on which the printer's rules and C's agree; the documented
// differences are left out.
const AgreeingRow agreeing_rows[] = {
    {AGREEING_CALL("plain text\n")},
    {AGREEING_CALL("%s has %d items, %#06x in hex", "box", 42, 42U)},
    {AGREEING_CALL("[%-5s|%5.3d]", "left", 7)},
    {AGREEING_CALL("%d %i %u %x %X", INT_MIN, -1, UINT_MAX, 0xbeefU, 0xbeefU)},
    {AGREEING_CALL("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0x1234abcdUL)},
    {AGREEING_CALL("%+d % d %+05d % 05d", 5, 5, -5, 5)},
    {AGREEING_CALL("%.0d|%.3s|%10.4s|%-10s|", 0, "abcdef", "abcdef", "ab")},
    {AGREEING_CALL("%*d|%-*d|%.*d", 6, 42, 6, 42, 4, 42)},
    {AGREEING_CALL("%c%c%c", 'a', 'b', 'c')},
    {AGREEING_CALL("100%%")},
    {AGREEING_CALL("%p", reinterpret_cast<void *>(0x1f0))},
    {AGREEING_CALL("%#x %#X %#010x %#.4x", 255U, 255U, 255U, 255U)},
};

TEST(PrinterFamily, EveryMemberWritesWhatTheCLibraryWrites) {
    for (const AgreeingRow &row : agreeing_rows) {
        SCOPED_TRACE(row.call);
        for (Sides (*run)() : {row.va_list_forms, row.variadic_forms}) {
            const Sides sides = run();
            EXPECT_EQ(sides.qe_memory, sides.c_memory);
            EXPECT_EQ(sides.qe_memory_result, sides.c_memory_result);
            EXPECT_EQ(sides.qe_fd, sides.c_memory);
            EXPECT_EQ(sides.qe_fd_result, sides.c_memory_result);
        }
    }
}

// A NUL from %c is stored like any other byte, and the terminator follows
// the whole output.
TEST(PrinterFamily, MemoryFormsStoreANulInsideTheOutput) {
    char buffer[16];
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(qe_snprintf(buffer, sizeof buffer, "a%cb%-3c|", 0, 0), 7);
    EXPECT_EQ(std::string(buffer, 8), "a\0b\0  |\0"s);
    EXPECT_EQ(buffer[8], 'z');

    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(qe_snprintf(buffer, 3, "a%cb", 0), 3);
    EXPECT_EQ(std::string(buffer, 3), "a\0\0"s);
    EXPECT_EQ(buffer[3], 'z');
}

// Truncation at 0, 1, one short of the length and exactly the length; size 0
// stores nothing, so buf may be null.
TEST(PrinterFamily, MemoryFormsCutAtSizeAndGiveTheWholeLength) {
    const std::string whole = "value 42, 0x2a";
    const std::size_t sizes[] = {0, 1, whole.size(), whole.size() + 1, whole.size() + 5};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::vector<char> buffer(size + 4, 'z');
        EXPECT_EQ(qe_snprintf(size == 0 ? nullptr : buffer.data(), size, "value %d, %#x", 42, 42U),
                  static_cast<int>(whole.size()));
        const std::size_t stored = size == 0 ? 0 : std::min(size - 1, whole.size());
        EXPECT_EQ(std::string(buffer.data(), stored), whole.substr(0, stored));
        if (size > 0) {
            EXPECT_EQ(buffer[stored], '\0');
        }
        EXPECT_EQ(buffer[std::min(stored + 1, size)], 'z');
    }
}

int vdprintf_to(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
int vdprintf_to(int fd, const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    const int result = qe_vdprintf(fd, format, ap);
    va_end(ap);
    return result;
}

TEST(PrinterFamily, ClosedDescriptorFailsWithEbadf) {
    const Pipe p = open_pipe();
    close(p.read_fd);
    close(p.write_fd);
    for (const bool through_va_list : {false, true}) {
        errno = 0;
        const int result = through_va_list ? vdprintf_to(p.write_fd, "%s", "abc")
                                           : qe_dprintf(p.write_fd, "%s", "abc");
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EBADF);
    }
}

// Nothing is held back between calls: each byte is in the pipe as its call returns.
TEST(PrinterFamily, DescriptorFormsHoldNothingBack) {
    const Pipe p = open_pipe();
    EXPECT_EQ(qe_dprintf(p.write_fd, "%d", 7), 1);
    char byte = 0;
    EXPECT_EQ(read(p.read_fd, &byte, 1), 1);
    EXPECT_EQ(byte, '7');
    close(p.write_fd);
    close(p.read_fd);
}

// A null format, which is no literal, is what this test passes on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
TEST(PrinterFamily, NullFormatFailsWithEinval) {
    char buffer[4] = "abc";
    const char *null_format = nullptr;
    const auto [results, out] = qe_test::capture_stdout([&] {
        std::vector<std::pair<int, int>> got;
        const auto note = [&](int result) { got.emplace_back(result, errno); };
        errno = 0;
        note(qe_printf(null_format));
        errno = 0;
        note(qe_dprintf(1, null_format));
        errno = 0;
        note(qe_snprintf(buffer, sizeof buffer, null_format));
        return got;
    });
    for (const auto &[result, error] : results) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, EINVAL);
    }
    EXPECT_EQ(out.bytes, "");
    EXPECT_EQ(buffer[0], '\0');
}
#pragma GCC diagnostic pop

// Four bytes at the very end of a readable page, with no NUL after them: a
// precision lets C's printf take such an array, and the printer must not read
// past what it keeps.
TEST(PrinterFamily, PrecisionBoundsWhatATextWithoutNulReads) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *pages =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char *>(pages) + page, page, PROT_NONE), 0);
    char *name = static_cast<char *>(pages) + page - 4;
    std::memcpy(name, "abcd", 4);

    const auto [result, out] = qe_test::capture_stdout(
        [&] { return qe_printf("[%.4s|%.2s|%-6.4s|%.*s]\n", name, name + 2, name, 3, name + 1); });
    EXPECT_EQ(result, 21);
    EXPECT_EQ(out.bytes, "[abcd|cd|abcd  |bcd]\n");
    char buffer[32];
    EXPECT_EQ(qe_snprintf(buffer, sizeof buffer, "%.4s%.1s", name, name + 3), 5);
    EXPECT_STREQ(buffer, "abcdd");
    ASSERT_EQ(munmap(pages, 2 * page), 0);

    // On the stack, where the sanitizers see a read past the array.
    const char three[3] = {'x', 'y', 'z'};
    EXPECT_EQ(qe_snprintf(buffer, sizeof buffer, "%.2s|%.3s", three, three), 6);
    EXPECT_STREQ(buffer, "xy|xyz");
}

// Each of these words comes to one byte past INT_MAX, through its precision
// and what a flag or a sign adds in front, or to a width beyond the room left:
// found before the text is built, so no block of gigabytes is asked for.
// The compiler knows these lengths too, and says so: its warning is off here.
#pragma GCC diagnostic push
// Only GCC has this one.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
TEST(PrinterFamily, LengthPastIntMaxFailsWithEoverflowBeforeItsTextIsBuilt) {
    const struct {
        const char *what;
        int (*print)();
        int (*store)();
    } rows[] = {
        {"%+.2147483647d of 5", [] { return qe_printf("%+.2147483647d", 5); },
         [] { return qe_snprintf(nullptr, 0, "%+.2147483647d", 5); }},
        {"%#.2147483647x of 5", [] { return qe_printf("%#.2147483647x", 5U); },
         [] { return qe_snprintf(nullptr, 0, "%#.2147483647x", 5U); }},
        {"% .2147483647d of 5", [] { return qe_printf("% .2147483647d", 5); },
         [] { return qe_snprintf(nullptr, 0, "% .2147483647d", 5); }},
        {"%.2147483647d of -5", [] { return qe_printf("%.2147483647d", -5); },
         [] { return qe_snprintf(nullptr, 0, "%.2147483647d", -5); }},
        {"ab%2147483647d of 5", [] { return qe_printf("ab%2147483647d", 5); },
         [] { return qe_snprintf(nullptr, 0, "ab%2147483647d", 5); }},
        {"ab%2147483646.1s of x", [] { return qe_printf("ab%2147483646.1s", "x"); },
         [] { return qe_snprintf(nullptr, 0, "ab%2147483646.1s", "x"); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        for (int (*call)() : {row.print, row.store}) {
            struct Run {
                int result;
                int error;
                std::size_t last_allocation;
            };
            const auto [run, out] = qe_test::capture_stdout([&] {
                errno = 0;
                const int result = call();
                return Run{result, errno, qe_test::last_malloc_size()};
            });
            EXPECT_EQ(run.result, -1);
            EXPECT_EQ(run.error, EOVERFLOW);
            // The largest block asked for is a word's.
            EXPECT_LE(run.last_allocation, qe_word_room + 1);
            const bool prefixed = row.what[0] == 'a' && call == row.print;
            EXPECT_EQ(out.bytes, prefixed ? "ab" : "");
        }
    }
}

#pragma GCC diagnostic pop

} // namespace
