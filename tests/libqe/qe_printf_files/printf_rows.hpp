#ifndef PRINTF_ROWS_HPP
#define PRINTF_ROWS_HPP

// A table row is one qe_printf call, labelled with its own source text, with
// the exact bytes it must write and the result it must return.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "alloc_failure.hpp"
#include "libqe.hpp"
#include "stdout_capture.hpp"

#define QE_CALL(...) #__VA_ARGS__, [] { return qe_printf(__VA_ARGS__); }

namespace qe_rows {

struct PrintRow {
    const char *call;
    int (*run)();
    std::string bytes;
    int result;
};

inline void *address(std::uintptr_t value) {
    return reinterpret_cast<void *>(value);
}

// One write per byte is part of the contract, so the write count is checked too.
inline void expect_row(const PrintRow &row) {
    SCOPED_TRACE(row.call);
    const auto [result, out] = qe_test::capture_stdout(row.run);
    EXPECT_EQ(out.bytes, row.bytes);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(out.writes, static_cast<int>(out.bytes.size()));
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
