#ifndef PRINTF_ROWS_HPP
#define PRINTF_ROWS_HPP

// A table row is one call, labelled with its own source text, with the exact
// bytes it must write and the result it must return. The row makes the same
// call through every member of the printer's family, each at its own call
// site, so that the compiler checks each format as a caller's would be.

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_failure.hpp"
#include "libqe.hpp"
#include "stdout_capture.hpp"

// Rows that pass, on purpose, formats that C's printf rules refuse or leave
// undefined, to pin the printer's own rules, stand between these two: the
// format check is off for them. Only GCC has -Wformat-overflow.
#ifdef __clang__
#define QE_NO_FORMAT_OVERFLOW
#else
#define QE_NO_FORMAT_OVERFLOW _Pragma("GCC diagnostic ignored \"-Wformat-overflow\"")
#endif
#define QE_ODD_FORMATS_BEGIN                                                                       \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wformat\"")                  \
        _Pragma("GCC diagnostic ignored \"-Wformat-extra-args\"")                                  \
            _Pragma("GCC diagnostic ignored \"-Wformat-zero-length\"") QE_NO_FORMAT_OVERFLOW
#define QE_ODD_FORMATS_END _Pragma("GCC diagnostic pop")

namespace qe_rows {

// The va_list forms, reached from a call of the caller's shape.
__attribute__((format(printf, 2, 3))) inline int vdprintf_of(int fd, const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    const int result = fd == 1 ? qe_vprintf(format, ap) : qe_vdprintf(fd, format, ap);
    va_end(ap);
    return result;
}

__attribute__((format(printf, 3, 4))) inline int vsnprintf_of(char *buf, std::size_t size,
                                                              const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    const int result = qe_vsnprintf(buf, size, format, ap);
    va_end(ap);
    return result;
}

} // namespace qe_rows

#define QE_CALL(...)                                                                               \
#__VA_ARGS__, [] { return qe_printf(__VA_ARGS__); }, qe_rows::Family {                         \
        [](int fd) { return qe_dprintf(fd, __VA_ARGS__); },                                        \
            [](int fd) { return qe_rows::vdprintf_of(fd, __VA_ARGS__); },                          \
            [](char *buf, std::size_t size) { return qe_snprintf(buf, size, __VA_ARGS__); },       \
            [](char *buf, std::size_t size) {                                                      \
                return qe_rows::vsnprintf_of(buf, size, __VA_ARGS__);                              \
            }                                                                                      \
    }

namespace qe_rows {

// The row's call through the other members: to a descriptor (1 for
// qe_vprintf), and into memory.
struct Family {
    int (*dprintf)(int fd);
    int (*vdprintf)(int fd);
    int (*snprintf)(char *buf, std::size_t size);
    int (*vsnprintf)(char *buf, std::size_t size);
};

struct PrintRow {
    const char *call;
    int (*run)();
    Family family;
    std::string bytes;
    int result;
};

inline void *address(std::uintptr_t value) {
    return reinterpret_cast<void *>(value);
}

// The memory forms store what the descriptor forms write, cut to size - 1
// bytes and terminated, touch nothing behind the terminator, and give the
// whole length whatever they store.
inline void expect_stored(int (*call)(char *, std::size_t), const std::string &bytes, int result) {
    constexpr char mark = '\x5a';
    const std::size_t whole = bytes.size();
    for (const std::size_t size : {whole + 1, whole, whole > 0 ? whole - 1 : 0, std::size_t{1}}) {
        if (size == 0) {
            continue;
        }
        SCOPED_TRACE("size " + std::to_string(size));
        std::string buffer(size + 8, mark);
        EXPECT_EQ(call(buffer.data(), size), result);
        const std::size_t stored = whole < size - 1 ? whole : size - 1;
        EXPECT_EQ(buffer.substr(0, stored), bytes.substr(0, stored));
        EXPECT_EQ(buffer[stored], '\0');
        EXPECT_EQ(buffer.substr(stored + 1), std::string(buffer.size() - stored - 1, mark));
    }
    EXPECT_EQ(call(nullptr, 0), result);
}

// One write per byte is part of the contract, so the write count is checked too.
inline void expect_row(const PrintRow &row) {
    SCOPED_TRACE(row.call);
    const auto [result, out] = qe_test::capture_stdout(row.run);
    EXPECT_EQ(out.bytes, row.bytes);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(out.writes, static_cast<int>(out.bytes.size()));
    const Family &f = row.family;
    for (int (*to_fd)(int) : {f.dprintf, f.vdprintf}) {
        const auto [fd_result, fd_out] = qe_test::capture_stdout([&] { return to_fd(1); });
        EXPECT_EQ(fd_out.bytes, row.bytes);
        EXPECT_EQ(fd_result, row.result);
        EXPECT_EQ(fd_out.writes, static_cast<int>(fd_out.bytes.size()));
    }
    for (int (*to_memory)(char *, std::size_t) : {f.snprintf, f.vsnprintf}) {
        expect_stored(to_memory, row.bytes, row.result);
    }
}

// Each allocation of the call fails in turn: the word then fails whole, with
// nothing written, and otherwise the row holds as usual.
inline void expect_row_survives_allocation_failure(const PrintRow &row) {
    SCOPED_TRACE(row.call);
    const int allocations = qe_test::for_each_malloc_failure([&](int n) {
        SCOPED_TRACE(n);
        const auto [result, out] = qe_test::capture_stdout(row.run);
        if (qe_test::malloc_failed()) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(out.bytes, "");
        } else {
            EXPECT_EQ(result, row.result);
            EXPECT_EQ(out.bytes, row.bytes);
        }
    });
    EXPECT_GT(allocations, 0);
}

} // namespace qe_rows

#endif
