#include <cstdlib>

#include "libqe.hpp"
#include "velnor.hpp"

t_message message;
t_handover handover;

namespace {

constexpr unsigned int bits_per_character = 7;

// Runs in a handler, which the other handler cannot interrupt (both signals
// are masked while either runs), so the loads and stores need not be one step.
void record_bit(bool one) {
    unsigned int count = message.count_bits.load(std::memory_order_relaxed);
    char character = message.character.load(std::memory_order_relaxed);
    if (one) {
        character = static_cast<char>(character ^ (1 << (bits_per_character - 1 - count)));
    }
    ++count;
    if (count == bits_per_character) {
        const unsigned int head = handover.head.load(std::memory_order_relaxed);
        // A full ring drops the character whole, which keeps the framing of
        // everything after it.
        if (head - handover.tail.load(std::memory_order_acquire) < handover_slots) {
            handover.slots[head % handover_slots].store(character, std::memory_order_relaxed);
            handover.head.store(head + 1, std::memory_order_release);
        }
        count = 0;
        character = 0;
    }
    message.character.store(character, std::memory_order_relaxed);
    message.count_bits.store(count, std::memory_order_relaxed);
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

void finish_message() {
    qe_printf("%s\n", message.text);
    std::free(message.text);
    message.text = qe_strdup("");
}

} // namespace

void sig_handler_1(int sig_num) {
    static_cast<void>(sig_num);
    record_bit(true);
}

void sig_handler_2(int sig_num) {
    static_cast<void>(sig_num);
    record_bit(false);
}

// Runs before the handlers are installed, so nothing can race with it.
void init_message() {
    message.count_bits.store(0);
    message.character.store(0);
    handover.head.store(0);
    handover.tail.store(0);
    message.text = qe_strdup("");
}

void concat_msg() {
    const unsigned int tail = handover.tail.load(std::memory_order_relaxed);
    if (tail == handover.head.load(std::memory_order_acquire)) {
        return;
    }
    const char character = handover.slots[tail % handover_slots].load(std::memory_order_relaxed);
    // The slot is free again as soon as it has been read.
    handover.tail.store(tail + 1, std::memory_order_release);
    if (character != 0) {
        append_character(character);
    } else {
        finish_message();
    }
}
