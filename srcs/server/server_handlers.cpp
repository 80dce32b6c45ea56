#include <csignal>

#include "server.hpp"
#include "server_values.hpp"

namespace {

constexpr unsigned int bits_per_character = 7;
// Characters have seven bits; the eighth of the character in progress says
// that it begins a message, as its slot will.
constexpr unsigned char character_begins_message = 0x80;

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
        *character = static_cast<char>(*character | character_begins_message);
    }
    return true;
}

// Sets the bit at its place and hands the character over once it has all
// seven, a terminator with the pid of its last bit's sender. The ring is
// never full here: the handler that filled it held the senders.
void add_bit(bool one, unsigned int *count, char *character, const siginfo_t *info, void *context) {
    if (one) {
        *character = static_cast<char>(*character ^ (1 << (bits_per_character - 1 - *count)));
    }
    if (++*count < bits_per_character) {
        return;
    }
    const auto completed = static_cast<unsigned char>(*character);
    const t_slot begins = (completed & character_begins_message) != 0 ? slot_begins_message : 0;
    const t_slot byte = completed & ~character_begins_message;
    handover_put(begins | (byte != 0 ? byte : info != nullptr ? terminator_slot(info->si_pid) : 0));
    hold_when_short(context);
    *count = 0;
    *character = 0;
}

// Runs in a handler, which no other handler can interrupt (every carrier is
// masked while any runs), so the loads and stores need not be one step.
void record_bit(bool one, const siginfo_t *info, void *context) {
    count_signal();
    unsigned int count = message.count_bits.load(std::memory_order_relaxed);
    char character = message.character.load(std::memory_order_relaxed);
    if (frame_marked_bit(info, &count, &character)) {
        add_bit(one, &count, &character, info, context);
    }
    message.character.store(character, std::memory_order_relaxed);
    message.count_bits.store(count, std::memory_order_relaxed);
}

// A value from a sender of another layout, or made up, is dropped whole,
// never read in part. One that begins a message drops the 7-bit character
// that a vanished sender left half received, and ends an unfinished text by
// the flag of its first slot.
void record_carried(int sig_num, const siginfo_t *info, void *context) {
    t_carried value;
    if (!read_carried(sig_num, info, &value)) {
        return;
    }
    t_slot begins = 0;
    if (value.first) {
        message.count_bits.store(0, std::memory_order_relaxed);
        message.character.store(0, std::memory_order_relaxed);
        begins = slot_begins_message;
    }
    for (unsigned int i = 0; i < value.count; ++i) {
        handover_put(value.bytes[i] | begins);
        begins = 0;
    }
    if (value.end) {
        handover_put(terminator_slot(value.sender) | begins);
    }
    hold_when_short(context);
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

void sig_handler_queued(int sig_num, siginfo_t *info, void *context) {
    count_signal();
    record_carried(sig_num, info, context);
}
