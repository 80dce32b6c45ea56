#ifndef ALLOC_FAILURE_HPP
#define ALLOC_FAILURE_HPP

// Injected allocation failure for tests linked with -Wl,--wrap=malloc: every
// malloc call made by the code under test goes through the wrapper.

#include <cstddef>

namespace qe_test {

// The nth call of malloc from now on (1 for the next one) returns null; the
// calls after it succeed again.
void fail_nth_malloc(int n);

// Every call of malloc from now on that asks for at least size bytes returns
// null, until stop_failing_malloc; smaller ones succeed.
void fail_malloc_from_size(std::size_t size);

// Disarms any pending failure.
void stop_failing_malloc();

// True once the armed failure has happened.
bool malloc_failed();

// Calls of malloc since the last fail_nth_malloc, stop_failing_malloc or
// reset_malloc_calls.
int malloc_calls();
void reset_malloc_calls();

// Bytes asked of malloc, failed calls included, over the same calls.
std::size_t malloc_bytes();

// Size asked of the latest malloc call, failed or not.
std::size_t last_malloc_size();

// Runs body with the 1st, 2nd, 3rd ... allocation failing in turn, until a
// run completes without reaching the armed allocation. body receives the
// number of the failing call. Returns how many allocations the run makes.
template <typename Body>
int for_each_malloc_failure(Body body) {
    for (int n = 1;; ++n) {
        fail_nth_malloc(n);
        body(n);
        const bool failed = malloc_failed();
        stop_failing_malloc();
        if (!failed) {
            return n - 1;
        }
    }
}

} // namespace qe_test

#endif
