#include <csignal>
#include <unistd.h>

#include "libqe.hpp"
#include "server.hpp"

namespace {

// Every carrier is held while any handler runs, so one never interrupts
// another mid-update; SA_RESTART keeps a one-byte write from being cut short;
// SA_SIGINFO hands the handler the mask it returns to, which it may change.
void install_handler(int sig_num, void (*handler)(int, siginfo_t *, void *)) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_mask = carrier_signals();
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(sig_num, &action, nullptr);
}

// The wide signal is blocked for its self-test; a wire that fails it is not
// offered, and its signal is left as for a server without it.
void settle_wide_wire() {
    if (!handover.wide_wire) {
        return;
    }
    settle_carriers();
    if (wide_self_test_passes()) {
        return;
    }
    handover.wide_wire = false;
    sigset_t wide;
    sigemptyset(&wide);
    sigaddset(&wide, wide_signal);
    sigprocmask(SIG_UNBLOCK, &wide, nullptr);
}

} // namespace

// The record is reset before the handlers exist, so every bit sent once the
// process id is on the output counts. Messages that cannot be printed would
// be lost while their senders report success, so the server ends once its
// output fails, and later senders find it gone.
int main() {
    init_message();
    settle_wide_wire();
    install_handler(SIGUSR1, sig_handler_1);
    install_handler(SIGUSR2, sig_handler_2);
    if (handover.queued_wire) {
        install_handler(queued_signal, sig_handler_queued);
    }
    if (handover.wide_wire) {
        install_handler(wide_signal, sig_handler_queued);
    }
    // A mask inherited from whoever started the server would hold every
    // sender.
    settle_carriers();
    // Output past a file size limit then fails with EFBIG, and the server
    // says so, instead of dying silently in the middle of a message.
    signal(SIGXFSZ, SIG_IGN);
    // Made before the process id is out, so that every client finds it.
    make_status_page();
    if (qe_printf("%d\n", getpid()) < 0) {
        return report_output_failure();
    }
    t_idle_watch idle{};
    start_idle_watch(&idle);
    while (concat_msg() && take_queued_values()) {
        rest_when_idle(&idle);
    }
    return report_output_failure();
}
