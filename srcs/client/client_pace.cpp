#include <ctime>
#include <sys/prctl.h>
#include <sys/time.h>

#include "client.hpp"

void sharpen_timers() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

// A sleep of 10 us wakes about 5 us late, which would cost a third of the
// pace; the clock itself is read in user space.
void spin_until(std::int64_t until_ns) {
    while (now_ns() < until_ns) {
    }
}

// An interrupt already recorded has been seen by the caller, which may
// still wait a while (for a signal to be taken, say): the nap is not cut
// short for it.
void nap(std::int64_t ns) {
    if (recorded_interrupt() == 0) {
        wait_unless_interrupted(nullptr, 0, ns);
        return;
    }
    const timespec span{static_cast<time_t>(ns / ns_per_s), static_cast<long>(ns % ns_per_s)};
    nanosleep(&span, nullptr);
}

void start_wakeups(std::int64_t every_ns) {
    const timeval every{static_cast<time_t>(every_ns / ns_per_s),
                        static_cast<suseconds_t>(every_ns % ns_per_s / 1'000)};
    const itimerval timer{every, every};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void stop_wakeups() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
}

// The longest nap whose wait has lasted long enough; none while the wait
// still spins.
void go_on_waiting(t_link *link, std::int64_t waited_ns) {
    if (waited_ns >= pace.stall_notice_ns && !link->stall_told) {
        clear_progress(&link->progress);
        put_stall_notice(link->server_pid);
        link->stall_told = true;
    }
    std::int64_t nap_ns = 0;
    for (const t_nap &step : pace.naps) {
        if (waited_ns >= step.after_ns) {
            nap_ns = step.nap_ns;
        }
    }
    if (nap_ns > 0) {
        nap(nap_ns);
    }
}
