#include <csignal>

#include "server.hpp"

namespace {

constexpr unsigned int bits_per_character = 7;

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
    handover_put(*character);
    hold_when_short(context);
    *count = 0;
    *character = 0;
}

// Runs in a handler, which the other handler cannot interrupt (both signals
// are masked while either runs), so the loads and stores need not be one step.
void record_bit(bool one, const siginfo_t *info, void *context) {
    count_signal();
    unsigned int count = message.count_bits.load(std::memory_order_relaxed);
    char character = message.character.load(std::memory_order_relaxed);
    if (frame_marked_bit(info, &count, &character)) {
        add_bit(one, &count, &character, context);
    }
    message.character.store(character, std::memory_order_relaxed);
    message.count_bits.store(count, std::memory_order_relaxed);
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
