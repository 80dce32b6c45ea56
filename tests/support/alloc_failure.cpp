/*
 * Counts the calls and bytes asked of malloc, and returns null with ENOMEM when an armed countdown
 * or size limit applies. Disarming keeps the failed flag, which only arming clears, so a test can
 * ask about it afterwards.
 */
#include "alloc_failure.hpp"

#include <cerrno>
#include <cstddef>

extern "C" void *__real_malloc(std::size_t size);

namespace {

int countdown = 0;
// 0 when no size fails.
std::size_t failing_size = 0;
bool failed = false;
int calls = 0;
std::size_t bytes = 0;
std::size_t last_size = 0;

} // namespace

extern "C" void *__wrap_malloc(std::size_t size) {
    ++calls;
    bytes += size;
    last_size = size;
    // Armed with 2, the first call lowers countdown to 1 and succeeds; the second reaches 0 and
    // fails. It then stays 0, so later calls pass.
    if ((countdown > 0 && --countdown == 0) || (failing_size != 0 && size >= failing_size)) {
        failed = true;
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}

namespace qe_test {

void fail_nth_malloc(int n) {
    countdown = n;
    failed = false;
    calls = 0;
    bytes = 0;
}

void fail_malloc_from_size(std::size_t size) {
    failing_size = size;
    failed = false;
    calls = 0;
    bytes = 0;
}

void stop_failing_malloc() {
    countdown = 0;
    failing_size = 0;
    calls = 0;
    bytes = 0;
}

bool malloc_failed() {
    return failed;
}

int malloc_calls() {
    return calls;
}

void reset_malloc_calls() {
    calls = 0;
    bytes = 0;
}

std::size_t malloc_bytes() {
    return bytes;
}

std::size_t last_malloc_size() {
    return last_size;
}

} // namespace qe_test
