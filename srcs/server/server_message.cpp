#include <cstdint>
#include <cstdlib>

#include "libqe.hpp"
#include "server.hpp"

t_message message;

namespace {

// The characters from tail on up to the next slot that ends a message or
// begins one, or up to head: one run, joined to the text at once.
unsigned int run_length(unsigned int tail, unsigned int head) {
    unsigned int length = 0;
    while (tail + length != head) {
        const t_slot slot = handover_slot(tail + length);
        if ((slot & slot_byte_mask) == 0 || (length != 0 && (slot & slot_begins_message) != 0)) {
            break;
        }
        ++length;
    }
    return length;
}

// Made before the run's slots are freed; null when memory ran out.
char *copy_run(unsigned int tail, unsigned int length) {
    char *piece = qe_strnew(length);
    if (piece == nullptr) {
        return nullptr;
    }
    for (unsigned int i = 0; i < length; ++i) {
        piece[i] = static_cast<char>(handover_slot(tail + i) & slot_byte_mask);
    }
    return piece;
}

void lose_text() {
    std::free(message.text);
    message.text = nullptr;
    message.text_lost = true;
}

} // namespace

// A text that could not be made yet is the run itself. Both pieces are
// released whether or not the join succeeds, so a failed join leaks nothing;
// the rest of the message is then dropped until its terminator.
void append_run(char *piece) {
    if (message.text_lost) {
        std::free(piece);
        return;
    }
    if (piece == nullptr) {
        lose_text();
        return;
    }
    if (message.text == nullptr) {
        message.text = piece;
        return;
    }
    char *joined = qe_strjoinfree(message.text, piece);
    if (joined == nullptr) {
        std::free(piece);
        lose_text();
        return;
    }
    message.text = joined;
}

// The text is written as it stands, without a copy that memory could refuse;
// a text lost to memory shows as "(null)". An output that fails for good
// would lose every message, so the text is left as it is and the caller ends
// the server. The next text, should memory refuse it, is made later.
bool finish_message(pid_t sender) {
    static_cast<void>(sender);
    const char *shown = message.text_lost ? "(null)" : message.text;
    if ((shown != nullptr && qe_putstr_fd(shown, 1) < 0) || qe_putstr_fd("\n", 1) < 0) {
        return false;
    }
    std::free(message.text);
    message.text = qe_strdup("");
    message.text_lost = false;
    return true;
}

// A message whose sender vanished ends where the next one begins, as a line
// of its own; nothing had begun when the text is empty or not made yet.
bool end_unfinished_message() {
    if (!message.text_lost && (message.text == nullptr || message.text[0] == '\0')) {
        return true;
    }
    return finish_message(0);
}

namespace {

// One run of characters, or a terminator, from tail on. A run is copied
// only when it may be kept: into a text not lost, or one that it begins.
// The slots are free again as soon as they have been read, so held senders
// go on while the run is joined or its message printed.
bool take_run(unsigned int tail, unsigned int head) {
    const t_slot first = handover_slot(tail);
    const bool begins = (first & slot_begins_message) != 0;
    const unsigned int length = run_length(tail, head);
    char *piece = length != 0 && (!message.text_lost || begins) ? copy_run(tail, length) : nullptr;
    handover_take(length != 0 ? length : 1);
    if (begins && !end_unfinished_message()) {
        std::free(piece);
        return false;
    }
    if (length == 0) {
        return finish_message(slot_sender(first));
    }
    append_run(piece);
    return true;
}

} // namespace

// Runs before the handlers are installed, so nothing can race with it.
void init_message() {
    message.count_bits.store(0);
    message.character.store(0);
    init_handover();
    message.text = qe_strdup("");
    message.text_lost = false;
}

// Takes every character that the ring holds, and joins each run of them at
// once: a message that comes fast costs a join a pass, not a join a
// character, each of which copies the text so far. On the 7-bit wire a pass
// mostly finds one character.
bool concat_msg() {
    const unsigned int head = handover_head();
    while (handover_tail() != head) {
        if (!take_run(handover_tail(), head)) {
            return false;
        }
    }
    return true;
}
