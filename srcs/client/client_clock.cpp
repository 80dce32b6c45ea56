#include <ctime>
#include <sys/prctl.h>
#include <sys/time.h>

#include "client.hpp"

// The default timer slack stretches a sleep of microseconds to several
// times that.
void sharpen_timers() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * ns_per_s + now.tv_nsec;
}

// A sleep of 10 us wakes about 5 us late, which would cost a third of the
// pace; the clock itself is read in user space.
void spin_until(long until_ns) {
    while (now_ns() < until_ns) {
    }
}

// An interrupt cuts it short, so that its caller sees the signal at once.
void nap(long ns) {
    const timespec span{ns / ns_per_s, ns % ns_per_s};
    nanosleep(&span, nullptr);
}

// SIGALRM, whose handler only cuts a blocking call short, every every_ns
// from now until stop_wakeups.
void start_wakeups(long every_ns) {
    const timeval every{every_ns / ns_per_s, every_ns % ns_per_s / 1'000};
    const itimerval timer{every, every};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void stop_wakeups() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
}
