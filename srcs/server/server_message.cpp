#include <csignal>
#include <cstdlib>
#include <ucontext.h>

#include "libqe.hpp"
#include "server.hpp"

t_message message;
t_handover handover;

namespace {

constexpr unsigned int bits_per_character = 7;

// The kernel restores the interrupted mask from the context when the handler
// returns, so both signals stay blocked until the main loop lifts them, and
// the next bit waits, pending, with its sender. sigaddset is safe in a handler.
void hold_senders(void *context) {
    auto *interrupted = static_cast<ucontext_t *>(context);
    sigaddset(&interrupted->uc_sigmask, SIGUSR1);
    sigaddset(&interrupted->uc_sigmask, SIGUSR2);
    handover.senders_held.store(true, std::memory_order_release);
}

// A sender that vanished between two bits left the bits it sent of its
// character, and a bit at another place than the next belongs to a
// character whose start never came: either way the held bits are dropped,
// and a bit that still does not fit with that, never shifted into place.
// False when the bit is dropped.
bool frame_marked_bit(const siginfo_t *info, unsigned int *count, char *character) {
    if (info == nullptr || info->si_code != SI_QUEUE || !is_marked_bit(info->si_value.sival_int)) {
        return true;
    }
    const int value = info->si_value.sival_int;
    const unsigned int position = marked_position(value);
    if (position != *count) {
        *count = 0;
        *character = 0;
        if (position != 0) {
            return false;
        }
    }
    if (marks_first_of_message(value)) {
        *character = static_cast<char>(*character | begins_message);
    }
    return true;
}

// Sets the bit at its place and hands the character over once it has all
// seven. The ring is never full here: the handler that filled it held the
// senders.
void add_bit(bool one, unsigned int *count, char *character, void *context) {
    if (one) {
        *character = static_cast<char>(*character ^ (1 << (bits_per_character - 1 - *count)));
    }
    if (++*count < bits_per_character) {
        return;
    }
    const unsigned int head = handover.head.load(std::memory_order_relaxed);
    handover.slots[head % handover_slots].store(*character, std::memory_order_relaxed);
    handover.head.store(head + 1, std::memory_order_release);
    if (head + 1 - handover.tail.load(std::memory_order_acquire) == handover_slots) {
        hold_senders(context);
    }
    *count = 0;
    *character = 0;
}

// Runs in a handler, which the other handler cannot interrupt (both signals
// are masked while either runs), so the loads and stores need not be one step.
void record_bit(bool one, const siginfo_t *info, void *context) {
    handover.bits.store(handover.bits.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
    unsigned int count = message.count_bits.load(std::memory_order_relaxed);
    char character = message.character.load(std::memory_order_relaxed);
    if (frame_marked_bit(info, &count, &character)) {
        add_bit(one, &count, &character, context);
    }
    message.character.store(character, std::memory_order_relaxed);
    message.count_bits.store(count, std::memory_order_relaxed);
}

// While the senders are held both signals are blocked, so no handler runs
// during this. A handler that ran after the take may have filled the ring
// again; then they stay held until the next take. The flag is cleared first,
// since a pending bit is taken the moment the signals are unblocked.
void release_senders() {
    if (!handover.senders_held.load(std::memory_order_acquire)) {
        return;
    }
    const unsigned int waiting = handover.head.load(std::memory_order_relaxed) -
                                 handover.tail.load(std::memory_order_relaxed);
    if (waiting == handover_slots) {
        return;
    }
    handover.senders_held.store(false, std::memory_order_relaxed);
    unblock_carriers();
}

// Both pieces are released whether or not the join succeeds, so a failed
// join leaks nothing; the text then stays null until the terminator.
void append_character(char character) {
    if (message.text == nullptr) {
        return;
    }
    const char single[2] = {character, '\0'};
    char *piece = qe_strdup(single);
    char *joined = qe_strjoinfree(message.text, piece);
    if (joined == nullptr) {
        std::free(message.text);
        std::free(piece);
    }
    message.text = joined;
}

// The text is written as it stands, without a copy that memory could refuse;
// a text lost to memory shows as "(null)". An output that fails for good
// would lose every message, so the text is left as it is and the caller ends
// the server.
bool finish_message() {
    const char *shown = message.text != nullptr ? message.text : "(null)";
    if (qe_putstr_fd(shown, 1) < 0 || qe_putstr_fd("\n", 1) < 0) {
        return false;
    }
    std::free(message.text);
    message.text = qe_strdup("");
    return true;
}

// A message whose sender vanished ends where the next one begins, as a line
// of its own; nothing had begun when the text is empty.
bool end_unfinished_message() {
    if (message.text != nullptr && message.text[0] == '\0') {
        return true;
    }
    return finish_message();
}

} // namespace

void sig_handler_1(int sig_num, siginfo_t *info, void *context) {
    static_cast<void>(sig_num);
    record_bit(true, info, context);
}

void sig_handler_2(int sig_num, siginfo_t *info, void *context) {
    static_cast<void>(sig_num);
    record_bit(false, info, context);
}

sigset_t carrier_signals() {
    sigset_t carriers;
    sigemptyset(&carriers);
    sigaddset(&carriers, SIGUSR1);
    sigaddset(&carriers, SIGUSR2);
    return carriers;
}

void unblock_carriers() {
    const sigset_t carriers = carrier_signals();
    sigprocmask(SIG_UNBLOCK, &carriers, nullptr);
}

// Runs before the handlers are installed, so nothing can race with it.
void init_message() {
    message.count_bits.store(0);
    message.character.store(0);
    handover.head.store(0);
    handover.tail.store(0);
    handover.senders_held.store(false);
    handover.bits.store(0);
    message.text = qe_strdup("");
}

bool concat_msg() {
    const unsigned int tail = handover.tail.load(std::memory_order_relaxed);
    if (tail == handover.head.load(std::memory_order_acquire)) {
        return true;
    }
    const auto slot = static_cast<unsigned char>(
        handover.slots[tail % handover_slots].load(std::memory_order_relaxed));
    // The slot is free again as soon as it has been read, so held senders
    // go on while this character is appended or its message printed.
    handover.tail.store(tail + 1, std::memory_order_release);
    release_senders();
    if ((slot & begins_message) != 0 && !end_unfinished_message()) {
        return false;
    }
    const auto character = static_cast<char>(slot & ~begins_message);
    if (character == 0) {
        return finish_message();
    }
    append_character(character);
    return true;
}
