#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "libqe.hpp"
#include "server.hpp"

namespace {

// Both signals are held while either handler runs, so one never interrupts
// the other mid-update; SA_RESTART keeps a one-byte write from being cut short;
// SA_SIGINFO hands the handler the mask it returns to, which it may change.
void install_handler(int sig_num, void (*handler)(int, siginfo_t *, void *)) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_mask = carrier_signals();
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(sig_num, &action, nullptr);
}

// Messages that cannot be printed would be lost while their senders report
// success, so the server ends, and later senders find it gone.
int output_failed() {
    const char *reason = std::strerror(errno);
    qe_putstr_fd("server: cannot write to standard output: ", 2);
    qe_putstr_fd(reason, 2);
    qe_putstr_fd("\n", 2);
    return 1;
}

} // namespace

// The record is reset before the handlers exist, so every bit sent once the
// process id is on the output counts.
int main() {
    init_message();
    install_handler(SIGUSR1, sig_handler_1);
    install_handler(SIGUSR2, sig_handler_2);
    // A mask inherited from whoever started the server would hold every sender.
    unblock_carriers();
    // Output past a file size limit then fails with EFBIG, and the server
    // says so, instead of dying silently in the middle of a message.
    signal(SIGXFSZ, SIG_IGN);
    // Made before the process id is out, so that every client finds it.
    make_send_lock();
    if (qe_printf("%d\n", getpid()) < 0) {
        return output_failed();
    }
    t_idle_watch idle{};
    start_idle_watch(&idle);
    while (concat_msg()) {
        rest_when_idle(&idle);
    }
    return output_failed();
}
