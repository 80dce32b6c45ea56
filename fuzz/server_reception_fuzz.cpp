// Fuzz target for the server's reception. Each input byte is one step, by its
// value modulo 4: a 0 bit, a 1 bit, a pass of the main loop, or an allocation
// failure armed for the next append or print. So the seeds are written with
// '0', '1', '.' and '#'. The steps drive the real handlers, handover ring and
// main-loop pass in process, with the real signal mask standing in for the
// kernel's; the printed bytes must be what a model written from the rules
// gives, and the ring and the mask must agree at every step.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <ucontext.h>

#include "alloc_failure.hpp"
#include "server.hpp"
#include "shown_bytes.hpp"
#include "write_sink.hpp"

namespace {

// The rules: seven bits a character, most significant first; the character
// 0 ends a message; a failed append turns the rest of that message into
// "(null)"; a print that cannot allocate writes nothing, since the printer
// fails on its first word; the next message starts clean. An armed failure
// waits for the next step that allocates: an append to a text that is not
// already lost, or a print.
struct Model {
    unsigned int bits = 0;
    int character = 0;
    std::deque<char> completed;
    std::string text;
    bool text_lost = false;
    bool armed = false;
    std::string printed;

    void bit(bool one) {
        if (one) {
            character |= 1 << (6 - bits);
        }
        if (++bits == 7) {
            completed.push_back(static_cast<char>(character));
            bits = 0;
            character = 0;
        }
    }

    void pass() {
        if (completed.empty()) {
            return;
        }
        const char c = completed.front();
        completed.pop_front();
        if (c != 0) {
            if (!text_lost && armed) {
                armed = false;
                text_lost = true;
            } else if (!text_lost) {
                text += c;
            }
            return;
        }
        if (armed) {
            armed = false;
        } else {
            printed += (text_lost ? "(null)" : text) + "\n";
        }
        text.clear();
        text_lost = false;
    }
};

std::string steps_so_far;

[[noreturn]] void finding(const std::string &what) {
    std::fprintf(stderr, "server reception finding: %s\n  steps %s\n", what.c_str(),
                 shown(steps_so_far).c_str());
    std::abort();
}

unsigned int waiting() {
    return handover.head.load() - handover.tail.load();
}

bool held(const sigset_t &mask) {
    const bool one = sigismember(&mask, SIGUSR1) == 1;
    if (one != (sigismember(&mask, SIGUSR2) == 1)) {
        finding("one of the two signals blocked without the other");
    }
    return one;
}

bool signals_blocked() {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return held(mask);
}

// The senders are held exactly while the ring is full.
void check_hold() {
    if (signals_blocked() != (waiting() == handover_slots)) {
        finding("signals " + std::string(signals_blocked() ? "blocked" : "unblocked") + " with " +
                std::to_string(waiting()) + " of " + std::to_string(handover_slots) +
                " slots waiting");
    }
}

struct Harness {
    Model model;
    bool armed = false;

    void pass() {
        if (armed) {
            qe_test::fail_nth_malloc(1);
        }
        concat_msg();
        if (armed && qe_test::malloc_failed()) {
            armed = false;
        }
        qe_test::stop_failing_malloc();
        model.pass();
        if (armed != model.armed) {
            finding(armed ? "an allocation was expected and none came"
                          : "an allocation came where none was expected");
        }
        check_hold();
    }

    // The kernel delivers no blocked signal: the bit waits with its sender
    // until a take has made room. The handler then runs with a context whose
    // mask is restored when it returns.
    void bit(bool one) {
        if (signals_blocked()) {
            pass();
            if (signals_blocked()) {
                finding("a take left the senders held");
            }
        }
        ucontext_t context{};
        sigprocmask(SIG_BLOCK, nullptr, &context.uc_sigmask);
        const int sig_num = one ? SIGUSR1 : SIGUSR2;
        (one ? sig_handler_1 : sig_handler_2)(sig_num, nullptr, &context);
        sigprocmask(SIG_SETMASK, &context.uc_sigmask, nullptr);
        model.bit(one);
        check_hold();
    }

    void arm() {
        armed = true;
        model.armed = true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    unblock_carriers();
    init_message();
    Harness harness;
    steps_so_far.clear();
    write_sink::start();
    for (std::size_t i = 0; i < size; ++i) {
        steps_so_far += "01.#"[data[i] % 4];
        switch (data[i] % 4) {
        case 0:
        case 1:
            harness.bit(data[i] % 4 == 1);
            break;
        case 2:
            harness.pass();
            break;
        default:
            harness.arm();
            break;
        }
    }
    while (waiting() != 0) {
        harness.pass();
    }
    const write_sink::Written written = write_sink::stop();
    if (written.bytes != harness.model.printed) {
        finding("printed " + shown(written.bytes) + ", the rules give " +
                shown(harness.model.printed));
    }
    if (static_cast<std::size_t>(written.calls) != written.bytes.size()) {
        finding(std::to_string(written.calls) + " write calls for " +
                std::to_string(written.bytes.size()) + " bytes");
    }
    std::free(message.text);
    message.text = nullptr;
    return 0;
}
