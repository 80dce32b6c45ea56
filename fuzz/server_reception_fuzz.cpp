// Fuzz target for the server's reception. Each input byte is one step. A byte
// below 0x80, but for 's' and 'w', is, by its value modulo 4, a 0 bit or a 1
// bit sent without information (as by kill), a pass of the main loop, or an
// allocation failure armed for the next step that allocates; so those seeds
// are written with '0', '1', '.' and '#'. 's' is the idle sleep: with the
// ring empty, the handler takes the oldest value of the lowest queued
// carrier waiting, as the kernel gives it there. A byte from 0x80 to 0xdf is
// a bit queued with information: its bit 0 is the bit, bits 1 to 3 the
// position that the value bears (7 is none), bit 4 the flag of a message's
// first bit, bit 5 a code other than SI_QUEUE, bit 6 a value whose mark is
// spoiled. A byte from 0xe0 is a value of the queued wire: bits 0 and 1 its
// count of bytes, which the next input bytes give as they are (a 0 among
// them spoils it), bit 2 the first-of-message flag, bit 3 the end flag, bit
// 4 a spoiled value, whose kind the input byte after those gives (see
// spoil()). 'w' is a value of the wide wire, whose framing the next byte
// gives: bits 0 to 4 its count (past 28 spoils it), bit 5 the first flag,
// bit 6 the end flag, bit 7 a spoiled value, whose kind the byte after its
// bytes gives (see spoil_wide()). Values are queued to the process for
// real, the carriers blocked as in the server, and taken by the main loop's
// own wait or the sleep's handler. The steps drive the real handlers,
// handover ring and main-loop pass in process, with the real signal mask
// standing in for the kernel's; the printed bytes must be what a model
// written from the rules gives, and the ring and the mask must agree at
// every step.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

#include "alloc_failure.hpp"
#include "server.hpp"
#include "shown_bytes.hpp"
#include "write_sink.hpp"

namespace {

constexpr unsigned char with_info = 0x80;
constexpr unsigned char first_flag = 0x10;
constexpr unsigned char other_code = 0x20;
constexpr unsigned char spoiled_mark = 0x40;
constexpr unsigned char queued_step = 0xe0;
constexpr unsigned char queued_first = 0x04;
constexpr unsigned char queued_end = 0x08;
constexpr unsigned char queued_spoiled = 0x10;
constexpr unsigned char sleep_step = 's';
constexpr unsigned char wide_step = 'w';
constexpr unsigned char wide_first = 0x20;
constexpr unsigned char wide_end = 0x40;
constexpr unsigned char wide_spoiled = 0x80;

// A slot of the model: a byte and, above it, the flag that it begins a
// message.
constexpr int begins = 0x100;

// The rules. The 7-bit wire: seven bits a character, most significant first;
// the character 0 ends a message. A bit counts as marked only when queued
// (SI_QUEUE) with the mark and a position from 0 to 6; any other counts as
// the next bit. A marked bit whose position is not the count of bits held
// drops them; one that still disagrees (a position past 0) is dropped itself.
// A marked first bit of a message flags its character. The queued wire: a
// value queued (SI_QUEUE) with the mark in its high 32 bits, bits 28 to 31
// clear, a count of 1 to 3 (or 0 with the end flag), that many bytes none 0
// from the lowest up and nothing above them, hands over its bytes, then a
// terminator on the end flag; its first flag drops a half-received 7-bit
// character and flags its first slot. The wide wire: a value queued
// (SI_QUEUE) whose framing bears the mark 0x7e51c3 in its high 24 bits, the
// spare bit 7 clear, a count of 1 to 28 (or 0 with the end flag, bit 6), and
// that many payload bytes none 0, then only zeros; bit 5 is its first flag.
// Any other value is dropped whole. Values wait in the kernel's queue, the
// queued wire's before the wide one's, each in the order sent; the idle
// sleep's handler, with the ring empty, puts the oldest into the ring as
// slots. A pass takes every slot waiting, in runs: a run ends where a message ends
// or begins. A flagged slot first ends an unfinished text (one not empty, or
// one lost) as a line of its own. A run is copied (an allocation) when the
// text is not lost or the run begins a message; it then becomes the text if
// none is made yet, or is pushed on the text's pieces, the top two joined
// (an allocation each) while the lower is at most twice the upper. The print
// joins the pieces left, top first, writes the text as it stands ("(null)"
// for a lost one) and allocates the next empty text; when that fails,
// nothing is lost: the next run becomes the text. A failed copy or join
// loses the rest of the message. An armed failure waits for the next
// allocation.
struct Model {
    unsigned int bits = 0;
    int character = 0;
    std::deque<int> completed;
    std::string text;
    // The lengths of the text's pieces, the bottom one first.
    std::vector<std::size_t> pieces{0};
    bool made = true;
    bool lost = false;
    bool armed = false;
    std::string printed;

    void bit(bool one) {
        if (one) {
            character |= 1 << (6 - bits);
        }
        if (++bits == 7) {
            completed.push_back((character & 0x7f) | ((character & 0x80) != 0 ? begins : 0));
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

    static bool well_formed(std::uint64_t value) {
        if ((value >> 32) != 0x7e51a5c3U || ((value >> 28) & 0xf) != 0) {
            return false;
        }
        const unsigned int count = (value >> 24) & 3;
        const bool end = ((value >> 27) & 1) != 0;
        if (count == 0 && !end) {
            return false;
        }
        for (unsigned int i = 0; i < 3; ++i) {
            const unsigned int byte = (value >> (8 * i)) & 0xff;
            if ((i < count) != (byte != 0)) {
                return false;
            }
        }
        return true;
    }

    // A value as the rules read it, of either wire.
    struct Value {
        bool well;
        std::string bytes;
        bool first;
        bool end;
    };
    // The kernel's queues of the queued and the wide signals.
    std::deque<Value> waiting[2];
    std::string gathered;

    static Value queued_value_of(std::uint64_t value, bool is_queued) {
        Value read{is_queued && well_formed(value), "", ((value >> 26) & 1) != 0,
                   ((value >> 27) & 1) != 0};
        for (unsigned int i = 0; i < ((value >> 24) & 3); ++i) {
            read.bytes += static_cast<char>((value >> (8 * i)) & 0xff);
        }
        return read;
    }

    static Value wide_value_of(std::uint32_t framing, const unsigned char *payload,
                               bool is_queued) {
        const unsigned int count = framing & 0x1f;
        const bool end = (framing & 0x40) != 0;
        bool well = is_queued && (framing >> 8) == 0x7e51c3U && (framing & 0x80) == 0 &&
                    count <= 28 && (count != 0 || end);
        for (unsigned int i = 0; i < 28; ++i) {
            well = well && (payload[i] != 0) == (i < count);
        }
        return {well, std::string(reinterpret_cast<const char *>(payload), count < 28 ? count : 28),
                (framing & 0x20) != 0, end};
    }

    // The idle sleep's handler.
    void handler(const Value &value) {
        if (!value.well) {
            return;
        }
        int flag = 0;
        if (value.first) {
            bits = 0;
            character = 0;
            flag = begins;
        }
        for (const char byte : value.bytes) {
            completed.push_back(static_cast<unsigned char>(byte) | flag);
            flag = 0;
        }
        if (value.end) {
            completed.push_back(flag);
        }
    }

    void sleep() {
        if (!completed.empty()) {
            return;
        }
        for (std::deque<Value> &queue : waiting) {
            if (!queue.empty()) {
                handler(queue.front());
                queue.pop_front();
                return;
            }
        }
    }

    bool allocate() {
        if (armed) {
            armed = false;
            return false;
        }
        return true;
    }

    void lose() {
        text.clear();
        pieces.clear();
        lost = true;
        made = false;
    }

    // Joins the top two pieces; false, the text lost, when memory refuses.
    bool join_top() {
        if (!allocate()) {
            lose();
            return false;
        }
        pieces[pieces.size() - 2] += pieces.back();
        pieces.pop_back();
        return true;
    }

    // A run copied into a text not lost.
    void append(const std::string &run) {
        if (!made) {
            made = true;
            text = run;
            pieces = {run.size()};
            return;
        }
        text += run;
        pieces.push_back(run.size());
        while (pieces.size() > 1 && pieces[pieces.size() - 2] <= 2 * pieces.back()) {
            if (!join_top()) {
                return;
            }
        }
    }

    void print_line() {
        while (!lost && pieces.size() > 1) {
            join_top();
        }
        printed += (lost ? "(null)" : text) + "\n";
        text.clear();
        lost = false;
        made = allocate();
        pieces = made ? std::vector<std::size_t>{0} : std::vector<std::size_t>{};
    }

    // The bytes the main loop took itself, joined as one run.
    void join_gathered() {
        if (gathered.empty()) {
            return;
        }
        if (!lost) {
            if (!allocate()) {
                lose();
            } else {
                append(gathered);
            }
        }
        gathered.clear();
    }

    void take_value(const Value &value) {
        if (!value.well) {
            return;
        }
        if (value.first) {
            join_gathered();
            bits = 0;
            character = 0;
            if (lost || !text.empty()) {
                print_line();
            }
        }
        gathered += value.bytes;
        if (value.end) {
            join_gathered();
            print_line();
        }
    }

    void pass() {
        take_ring();
        for (std::deque<Value> &queue : waiting) {
            while (!queue.empty()) {
                take_value(queue.front());
                queue.pop_front();
            }
        }
        join_gathered();
    }

    void take_ring() {
        while (!completed.empty()) {
            const int first = completed.front();
            const bool flagged = (first & begins) != 0;
            std::string run;
            while (!completed.empty() && (completed.front() & 0xff) != 0 &&
                   (run.empty() || (completed.front() & begins) == 0)) {
                run += static_cast<char>(completed.front() & 0xff);
                completed.pop_front();
            }
            const bool copied = !run.empty() && (!lost || flagged);
            const bool copy_made = copied && allocate();
            if (run.empty()) {
                completed.pop_front();
            }
            if (flagged && (lost || !text.empty())) {
                print_line();
            }
            if (run.empty()) {
                print_line();
            } else if (lost) {
                continue;
            } else if (!copy_made) {
                lose();
            } else {
                append(run);
            }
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

sigset_t mask_now() {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

bool bits_blocked() {
    const sigset_t mask = mask_now();
    const bool one = sigismember(&mask, SIGUSR1) == 1;
    if (one != (sigismember(&mask, SIGUSR2) == 1)) {
        finding("one of the two signals blocked without the other");
    }
    return one;
}

bool queued_blocked() {
    const sigset_t mask = mask_now();
    return sigismember(&mask, queued_signal) == 1 && sigismember(&mask, wide_signal) == 1;
}

bool any_value_waits() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, queued_signal) == 1 || sigismember(&pending, wide_signal) == 1;
}

// The bits are held exactly while the ring is full; the queued carriers stay
// blocked outside the idle sleep.
void check_hold() {
    const unsigned int free_slots = handover_slots - waiting();
    if (bits_blocked() != (free_slots == 0) || !queued_blocked()) {
        finding(std::string("bits ") + (bits_blocked() ? "blocked" : "unblocked") +
                ", queued carriers " + (queued_blocked() ? "blocked" : "not both blocked") +
                " with " + std::to_string(waiting()) + " of " + std::to_string(handover_slots) +
                " slots waiting");
    }
}

// A value of the wide wire: its framing and payload as the step and the
// bytes after it give them, the information's code, and the bytes sent.
struct Wide {
    std::uint32_t framing;
    unsigned char payload[28];
    int code;
    std::string shown;
};

// The kinds of spoiled value, by the spoiling byte modulo 8: another code
// (by kill, by tgkill), another mark, the spare bit set, a byte past the
// count, a count past 28, a 0 within the count, no mark.
void spoil_wide(Wide *wide, unsigned char how) {
    const unsigned int count = wide->framing & 0x1f;
    const unsigned int shown_count = count < 28 ? count : 28;
    switch (how % 8) {
    case 0:
        wide->code = SI_USER;
        wide->shown += "u";
        break;
    case 1:
        wide->code = SI_TKILL;
        wide->shown += "t";
        break;
    case 2:
        wide->framing ^= 1U << (8 + (how >> 3) % 24);
        wide->shown += "m";
        break;
    case 3:
        wide->framing |= 0x80;
        wide->shown += "s";
        break;
    case 4:
        if (shown_count < 28) {
            wide->payload[shown_count] = static_cast<unsigned char>((how >> 3) | 1);
        }
        wide->shown += "p";
        break;
    case 5:
        wide->framing = (wide->framing & ~0x1fU) | (29 + (how >> 3) % 3);
        wide->shown += "c";
        break;
    case 6:
        if (shown_count > 0) {
            wide->payload[(how >> 3) % shown_count] = 0;
        }
        wide->shown += "z";
        break;
    default:
        wide->framing &= 0xff;
        wide->shown += "0";
        break;
    }
}

// Shown as [w<count>, ^ for the first flag, $ for the end, :"<bytes>", and
// for a spoiled value ! and its kind: u, t, m, s, p, c, z or 0 as in
// spoil_wide()].
Wide read_wide(const std::uint8_t *data, std::size_t size, std::size_t *at) {
    const unsigned char step = *at < size ? data[(*at)++] : 0;
    const unsigned int count = step & 0x1fU;
    Wide wide{0x7e51c300U | (step & (wide_first | wide_end)) | count, {}, SI_QUEUE, "[w"};
    const unsigned int given = count < 28 ? count : 28;
    for (unsigned int i = 0; i < given; ++i) {
        wide.payload[i] = *at < size ? data[(*at)++] : 0;
    }
    wide.shown += std::to_string(count) + ((step & wide_first) != 0 ? "^" : "") +
                  ((step & wide_end) != 0 ? "$" : "") + ":\"" +
                  std::string(reinterpret_cast<const char *>(wide.payload), given) + "\"";
    if ((step & wide_spoiled) != 0) {
        wide.shown += "!";
        spoil_wide(&wide, *at < size ? data[(*at)++] : 0);
    }
    return wide;
}

// A value of the queued wire as its step and the bytes after it give it, and
// the information it comes with.
struct Queued {
    std::uint64_t value;
    int code;
    bool has_info;
    std::string shown;
};

// The kinds of spoiled value, by the spoiling byte modulo 8: another code
// (by kill, by tgkill), no information, another mark, a spare bit set, a
// byte past the count, a low half from the input under the mark, no mark.
void spoil(Queued *queued, unsigned char how, const std::uint8_t *data, std::size_t size,
           std::size_t *at) {
    const unsigned int count = (queued->value >> 24) & 3;
    switch (how % 8) {
    case 0:
        queued->code = SI_USER;
        queued->shown += "u";
        break;
    case 1:
        queued->code = SI_TKILL;
        queued->shown += "t";
        break;
    case 2:
        queued->has_info = false;
        queued->shown += "n";
        break;
    case 3:
        queued->value ^= 1ULL << (32 + (how >> 3) % 32);
        queued->shown += "m";
        break;
    case 4:
        queued->value |= 1ULL << (28 + (how >> 3) % 4);
        queued->shown += "s";
        break;
    case 5:
        if (count < 3) {
            queued->value |= static_cast<std::uint64_t>((how >> 3) | 1) << (8 * count);
        }
        queued->shown += "p";
        break;
    case 6: {
        std::uint64_t low = 0;
        for (int i = 0; i < 4 && *at < size; ++i) {
            low |= static_cast<std::uint64_t>(data[(*at)++]) << (8 * i);
        }
        queued->value = (queued->value & ~0xffffffffULL) | low;
        queued->shown += "l";
        break;
    }
    default:
        queued->value &= 0xffffffffULL;
        queued->shown += "0";
        break;
    }
}

// Shown as [q<count>, ^ for the first flag, $ for the end, :"<bytes>", and
// for a spoiled value ! and its kind: u, t, n, m, s, p, l or 0 as in spoil()].
Queued read_queued(unsigned char step, const std::uint8_t *data, std::size_t size,
                   std::size_t *at) {
    const unsigned int count = step & 3U;
    unsigned char bytes[3] = {0, 0, 0};
    Queued queued{0, SI_QUEUE, true, "[q"};
    for (unsigned int i = 0; i < count; ++i) {
        bytes[i] = *at < size ? data[(*at)++] : 0;
    }
    queued.value = queued_value(bytes, count, (step & queued_first) != 0, (step & queued_end) != 0);
    // The count goes in as given, so a 0 among the bytes spoils the value.
    queued.shown += std::to_string(count) + ((step & queued_first) != 0 ? "^" : "") +
                    ((step & queued_end) != 0 ? "$" : "") + ":\"" +
                    std::string(reinterpret_cast<const char *>(bytes), count) + "\"";
    if ((step & queued_spoiled) != 0) {
        queued.shown += "!";
        spoil(&queued, *at < size ? data[(*at)++] : 0, data, size, at);
    }
    return queued;
}

struct Harness {
    Model model;
    bool armed = false;

    void pass() {
        if (armed) {
            qe_test::fail_nth_malloc(1);
        }
        if (concat_msg()) {
            take_queued_values();
        }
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

    // The kernel delivers no blocked signal: it waits with its sender until a
    // take has made room. The handler then runs with a context whose mask is
    // restored when it returns.
    void raise(int sig_num, bool (*blocked)(), void (*handler)(int, siginfo_t *, void *),
               siginfo_t *info) {
        if (blocked()) {
            pass();
            if (blocked()) {
                finding("a take left a signal held");
            }
        }
        ucontext_t context{};
        context.uc_sigmask = mask_now();
        handler(sig_num, info, &context);
        sigprocmask(SIG_SETMASK, &context.uc_sigmask, nullptr);
    }

    void deliver(bool one, siginfo_t *info) {
        raise(one ? SIGUSR1 : SIGUSR2, bits_blocked, one ? sig_handler_1 : sig_handler_2, info);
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

    void run_handler(int sig_num, siginfo_t *info) {
        ucontext_t context{};
        context.uc_sigmask = mask_now();
        sig_handler_queued(sig_num, info, &context);
        sigprocmask(SIG_SETMASK, &context.uc_sigmask, nullptr);
    }

    // Queued for real, as a sender queues it; to this thread, since the
    // fuzzer's other threads do not block the carriers.
    void queue(siginfo_t *info) {
        info->si_pid = getpid();
        info->si_uid = getuid();
        if (syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), info->si_signo, info) != 0) {
            finding("a value could not be queued");
        }
    }

    void deliver_queued(const Queued &queued) {
        siginfo_t info{};
        info.si_signo = queued_signal;
        info.si_code = queued.code;
        info.si_value.sival_ptr =
            reinterpret_cast<void *>(static_cast<std::uintptr_t>(queued.value));
        if (!queued.has_info) {
            // A handler called without the information, as the idle sleep
            // runs it, drops it.
            run_handler(queued_signal, nullptr);
        } else {
            queue(&info);
            model.waiting[0].push_back(
                Model::queued_value_of(queued.value, queued.code == SI_QUEUE));
        }
        check_hold();
    }

    void deliver_wide(const Wide &wide) {
        siginfo_t info{};
        info.si_signo = wide_signal;
        info.si_code = wide.code;
        auto *at = reinterpret_cast<unsigned char *>(&info);
        std::memcpy(at + 4, &wide.framing, sizeof wide.framing);
        std::memcpy(at + 12, wide.payload, 4);
        std::memcpy(at + 24, wide.payload + 4, 24);
        queue(&info);
        model.waiting[1].push_back(
            Model::wide_value_of(wide.framing, wide.payload, wide.code == SI_QUEUE));
        check_hold();
    }

    // The idle sleep, entered only with the ring empty, opens the carriers:
    // the kernel hands the handler the oldest value of the lowest one.
    void sleep() {
        if (waiting() != model.completed.size()) {
            finding(std::to_string(waiting()) + " slots waiting, the rules give " +
                    std::to_string(model.completed.size()));
        }
        if (waiting() == 0) {
            const sigset_t carriers = queued_carriers();
            const timespec no_wait{};
            siginfo_t info;
            const int sig_num = sigtimedwait(&carriers, &info, &no_wait);
            if (sig_num > 0) {
                run_handler(sig_num, &info);
            }
        }
        model.sleep();
        check_hold();
    }

    void arm() {
        armed = true;
        model.armed = true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    init_message();
    settle_carriers();
    Harness harness;
    steps_so_far.clear();
    write_sink::start();
    for (std::size_t i = 0; i < size;) {
        const unsigned char step = data[i++];
        if (step >= queued_step) {
            const Queued queued = read_queued(step, data, size, &i);
            steps_so_far += queued.shown + "]";
            harness.deliver_queued(queued);
            continue;
        }
        if ((step & with_info) != 0) {
            steps_so_far += shown_step(step);
            harness.bit_with_info(step);
            continue;
        }
        if (step == wide_step) {
            const Wide wide = read_wide(data, size, &i);
            steps_so_far += wide.shown + "]";
            harness.deliver_wide(wide);
            continue;
        }
        if (step == sleep_step) {
            steps_so_far += "s";
            harness.sleep();
            continue;
        }
        steps_so_far += "01.#"[step % 4];
        switch (step % 4) {
        case 0:
        case 1:
            harness.bit(step % 4 == 1);
            break;
        case 2:
            harness.pass();
            break;
        default:
            harness.arm();
            break;
        }
    }
    while (waiting() != 0 || any_value_waits()) {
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
    release_text();
    return 0;
}
