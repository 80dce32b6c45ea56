#include <cstdint>
#include <cstdlib>

#include "libqe.hpp"
#include "server.hpp"

t_message message;

namespace {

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

// Runs before the handlers are installed, so nothing can race with it.
void init_message() {
    message.count_bits.store(0);
    message.character.store(0);
    init_handover();
    message.text = qe_strdup("");
}

bool concat_msg() {
    const unsigned int tail = handover_tail();
    if (tail == handover_head()) {
        return true;
    }
    const std::uint16_t slot = handover_slot(tail);
    // The slot is free again as soon as it has been read, so held senders
    // go on while this character is appended or its message printed.
    handover_take(1);
    if ((slot & slot_begins_message) != 0 && !end_unfinished_message()) {
        return false;
    }
    const auto character = static_cast<char>(slot & slot_byte_mask);
    if (character == 0) {
        return finish_message();
    }
    append_character(character);
    return true;
}
