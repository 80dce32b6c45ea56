#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>

#include "client.hpp"

namespace {

// Every signal whose default action ends the client and that a user, a
// resource limit or a timer of its own may send; SIGALRM is the client's own
// wake-up instead.
constexpr int interrupts[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT,
                              SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

volatile std::sig_atomic_t first_interrupt = 0;

// The send loop looks at the signal between characters; a second one changes
// nothing, so the finish it has begun is never cut short.
void record_interrupt(int sig_num) {
    if (first_interrupt == 0) {
        first_interrupt = sig_num;
    }
}

void wake_up(int sig_num) {
    static_cast<void>(sig_num);
}

} // namespace

// A signal ignored at the start stays ignored, as a command started with
// nohup or in the background of a script expects. The handler holds off the
// others, so that the first one is the one recorded. Without SA_RESTART an
// interrupt or a wake-up cuts a blocking call short, the wait for the lock
// among them. A reader of the error output that has gone costs a line, not
// the client, so SIGPIPE is ignored.
void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = record_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int sig_num : interrupts) {
        sigaddset(&action.sa_mask, sig_num);
    }
    for (const int sig_num : interrupts) {
        struct sigaction before {};
        if (sigaction(sig_num, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
            sigaction(sig_num, &action, nullptr);
        }
    }
    struct sigaction wake {};
    wake.sa_handler = wake_up;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGALRM, &wake, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int recorded_interrupt() {
    return first_interrupt;
}

// Between a look at the flag and a blocking call an interrupt would run its
// handler in vain and leave the call to wait on: with the interrupts held
// off from the look to the call, and let in by the call itself, one that
// comes in between is taken inside the wait and ends it. Outside the waits
// they stay open, so that the send loop's look at the flag costs no call.
int wait_unless_interrupted(pollfd *fds, nfds_t count, std::int64_t timeout_ns) {
    sigset_t held;
    sigemptyset(&held);
    for (const int sig_num : interrupts) {
        sigaddset(&held, sig_num);
    }
    sigset_t let_in;
    sigprocmask(SIG_BLOCK, &held, &let_in);
    int ready = -1;
    int reason = EINTR;
    if (first_interrupt == 0) {
        const timespec span{static_cast<time_t>(timeout_ns / ns_per_s),
                            static_cast<long>(timeout_ns % ns_per_s)};
        ready = ppoll(fds, count, timeout_ns < 0 ? nullptr : &span, &let_in);
        reason = errno;
    }
    sigprocmask(SIG_SETMASK, &let_in, nullptr);
    errno = reason;
    return ready;
}

// Dying by the signal itself tells a shell what ended the client (130 for
// Ctrl-C), as it would have without the handler.
void end_by_signal(int sig_num) {
    signal(sig_num, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig_num);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig_num);
    _exit(128 + sig_num);
}
