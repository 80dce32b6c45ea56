// A receiver of the bit protocol, built only for the tests, that takes both
// signals with sigwait in a second thread: neither is caught, both are
// blocked, and a signal sent to the process waits in its shared pending set
// until that thread takes it. It prints what the server prints: its process
// id, then each message on a line of its own. It bears the server's name,
// since the client signals no other program.

#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

void put(const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(1, text.data() + done, text.size() - done);
        if (wrote <= 0) {
            return;
        }
        done += static_cast<std::size_t>(wrote);
    }
}

[[noreturn]] void receive(sigset_t carriers) {
    std::string text;
    int count = 0;
    char character = 0;
    for (;;) {
        int sig_num = 0;
        if (sigwait(&carriers, &sig_num) != 0) {
            continue;
        }
        if (sig_num == SIGUSR1) {
            character = static_cast<char>(character | (1 << (6 - count)));
        }
        if (++count < 7) {
            continue;
        }
        if (character == 0) {
            put(text + "\n");
            text.clear();
        } else {
            text += character;
        }
        count = 0;
        character = 0;
    }
}

} // namespace

// The name and the blocked signals are set before the thread starts, so both
// threads inherit them; the process id is printed only once both threads exist.
int main() {
    prctl(PR_SET_NAME, SERVER_NAME);
    sigset_t carriers;
    sigemptyset(&carriers);
    sigaddset(&carriers, SIGUSR1);
    sigaddset(&carriers, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &carriers, nullptr);
    std::thread receiver(receive, carriers);
    put(std::to_string(getpid()) + "\n");
    receiver.join();
}
