#ifndef MONOTONIC_CLOCK_HPP
#define MONOTONIC_CLOCK_HPP

// The one clock both programs pace and time-out by: monotonic, so a change
// of the wall clock never stretches or cuts a wait.

#include <cstdint>
#include <ctime>

constexpr std::int64_t ns_per_s = 1'000'000'000;

inline std::int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * ns_per_s + now.tv_nsec;
}

#endif
