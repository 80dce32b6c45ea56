// Fuzz target for the server's reception. Each input byte is one step. A byte
// below 0x80 is, by its value modulo 4, a 0 bit or a 1 bit sent without
// information (as by kill), a pass of the main loop, or an allocation failure
// armed for the next step that allocates; so those seeds are written with
// '0', '1', '.' and '#'. A byte from 0x80 is a bit queued with information:
// its bit 0 is the bit, bits 1 to 3 the position that the value bears (7 is
// none), bit 4 the flag of a message's first bit, bit 5 a code other than
// SI_QUEUE, bit 6 a value whose mark is spoiled. The steps drive the real
// handlers, handover ring and main-loop pass in process, with the real signal
// mask standing in for the kernel's; the printed bytes must be what a model
// written from the rules gives, and the ring and the mask must agree at every
// step.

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

constexpr unsigned char with_info = 0x80;
constexpr unsigned char first_flag = 0x10;
constexpr unsigned char other_code = 0x20;
constexpr unsigned char spoiled_mark = 0x40;

// The rules: seven bits a character, most significant first; the character
// 0 ends a message. A bit counts as marked only when queued (SI_QUEUE) with
// the mark and a position from 0 to 6; any other counts as the next bit. A
// marked bit whose position is not the count of bits held drops them; one
// that still disagrees (a position past 0) is dropped itself. A marked first
// bit of a message flags its character: when that character is taken, an
// unfinished text (one not empty, or one lost) ends as a line of its own.
// The print writes the text as it stands and allocates only the next empty
// text; a failed append turns the rest of the message into "(null)", and so
// does a failed empty text, for the message after the print. An armed
// failure waits for the next step that allocates: an append to a text that
// is not already lost, or the empty text after a print.
struct Model {
    unsigned int bits = 0;
    int character = 0;
    std::deque<int> completed;
    std::string text;
    bool text_lost = false;
    bool armed = false;
    std::string printed;

    void bit(bool one) {
        if (one) {
            character |= 1 << (6 - bits);
        }
        if (++bits == 7) {
            completed.push_back(character);
            bits = 0;
            character = 0;
        }
    }

    void framed_bit(bool one, unsigned int position, bool first) {
        if (position != bits) {
            bits = 0;
            character = 0;
        }
        if (position != bits) {
            return;
        }
        if (first) {
            character |= 0x80;
        }
        bit(one);
    }

    void print_line() {
        printed += (text_lost ? "(null)" : text) + "\n";
        text.clear();
        text_lost = armed;
        armed = false;
    }

    void pass() {
        if (completed.empty()) {
            return;
        }
        const int slot = completed.front();
        completed.pop_front();
        if ((slot & 0x80) != 0 && (text_lost || !text.empty())) {
            print_line();
        }
        const char c = static_cast<char>(slot & 0x7f);
        if (c == 0) {
            print_line();
        } else if (!text_lost && armed) {
            armed = false;
            text_lost = true;
            text.clear();
        } else if (!text_lost) {
            text += c;
        }
    }
};

std::string steps_so_far;

// A bit with information as (bit@position), with ^ for a message's first,
// u for a code other than SI_QUEUE and x for a spoiled mark.
std::string shown_step(unsigned char step) {
    std::string out = "(";
    out += (step & 1) != 0 ? '1' : '0';
    out += '@';
    out += static_cast<char>('0' + ((step >> 1) & 7));
    out += (step & first_flag) != 0 ? "^" : "";
    out += (step & other_code) != 0 ? "u" : "";
    out += (step & spoiled_mark) != 0 ? "x" : "";
    return out + ")";
}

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
    void deliver(bool one, siginfo_t *info) {
        if (signals_blocked()) {
            pass();
            if (signals_blocked()) {
                finding("a take left the senders held");
            }
        }
        ucontext_t context{};
        sigprocmask(SIG_BLOCK, nullptr, &context.uc_sigmask);
        const int sig_num = one ? SIGUSR1 : SIGUSR2;
        (one ? sig_handler_1 : sig_handler_2)(sig_num, info, &context);
        sigprocmask(SIG_SETMASK, &context.uc_sigmask, nullptr);
    }

    void bit(bool one) {
        deliver(one, nullptr);
        model.bit(one);
        check_hold();
    }

    void bit_with_info(unsigned char step) {
        const bool one = (step & 1) != 0;
        const unsigned int position = (step >> 1) & 7U;
        const bool first = (step & first_flag) != 0;
        siginfo_t info{};
        info.si_signo = one ? SIGUSR1 : SIGUSR2;
        info.si_code = (step & other_code) != 0 ? SI_USER : SI_QUEUE;
        info.si_value.sival_int =
            static_cast<int>(static_cast<unsigned int>(marked_bit(position, first)) ^
                             ((step & spoiled_mark) != 0 ? 0x100000U : 0U));
        deliver(one, &info);
        if (position < 7 && (step & (other_code | spoiled_mark)) == 0) {
            model.framed_bit(one, position, first);
        } else {
            model.bit(one);
        }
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
        if ((data[i] & with_info) != 0) {
            steps_so_far += shown_step(data[i]);
            harness.bit_with_info(data[i]);
            continue;
        }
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
