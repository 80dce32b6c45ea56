#include <ctime>
#include <sys/prctl.h>
#include <sys/time.h>

#include "client.hpp"

void sharpen_timers() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

// A sleep of 10 us wakes about 5 us late, which would cost a third of the
// pace; the clock itself is read in user space.
void spin_until(long until_ns) {
    while (now_ns() < until_ns) {
    }
}

void nap(long ns) {
    const timespec span{ns / ns_per_s, ns % ns_per_s};
    nanosleep(&span, nullptr);
}

void start_wakeups(long every_ns) {
    const timeval every{every_ns / ns_per_s, every_ns % ns_per_s / 1'000};
    const itimerval timer{every, every};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void stop_wakeups() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
}

// The longest nap whose wait has lasted long enough; none while the wait
// still spins.
void go_on_waiting(t_link *link, long waited_ns) {
    if (waited_ns >= pace.stall_notice_ns && !link->stall_told) {
        clear_progress(&link->progress);
        put_stall_notice(link->server_pid);
        link->stall_told = true;
    }
    long nap_ns = 0;
    for (const t_nap &step : pace.naps) {
        if (waited_ns >= step.after_ns) {
            nap_ns = step.nap_ns;
        }
    }
    if (nap_ns > 0) {
        nap(nap_ns);
    }
}
