#include <csignal>
#include <unistd.h>

#include "client.hpp"

namespace {

constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t first_interrupt = 0;

// The send loop looks at the signal between characters; a second one changes
// nothing, so the finish it has begun is never cut short.
void record_interrupt(int sig_num) {
    if (first_interrupt == 0) {
        first_interrupt = sig_num;
    }
}

} // namespace

// A signal ignored at the start stays ignored, as a command started with
// nohup or in the background of a script expects. The handler holds off the
// other two, so that the first one is the one recorded; SA_RESTART keeps
// reads and writes whole.
void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = record_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int sig_num : interrupts) {
        sigaddset(&action.sa_mask, sig_num);
    }
    action.sa_flags = SA_RESTART;
    for (const int sig_num : interrupts) {
        struct sigaction before {};
        if (sigaction(sig_num, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
            sigaction(sig_num, &action, nullptr);
        }
    }
}

int recorded_interrupt() {
    return first_interrupt;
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
