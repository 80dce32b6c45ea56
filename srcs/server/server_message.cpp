#include <cstdint>
#include <cstdlib>

#include "libqe.hpp"
#include "server.hpp"
#include "status_page.hpp"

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

std::size_t top_length() {
    return message.above[message.pieces_above - 1].length;
}

std::size_t below_top_length() {
    return message.pieces_above > 1 ? message.above[message.pieces_above - 2].length
                                    : message.text_length;
}

// Joins the top piece into the one below it; false, both kept, when memory
// refuses the join.
bool join_top() {
    t_text_piece &top = message.above[message.pieces_above - 1];
    char **lower = &message.text;
    std::size_t *lower_length = &message.text_length;
    if (message.pieces_above > 1) {
        lower = &message.above[message.pieces_above - 2].bytes;
        lower_length = &message.above[message.pieces_above - 2].length;
    }
    char *joined = qe_strjoinfree(*lower, top.bytes);
    if (joined == nullptr) {
        return false;
    }
    *lower = joined;
    *lower_length += top.length;
    top = t_text_piece{nullptr, 0};
    --message.pieces_above;
    return true;
}

bool join_all_pieces() {
    while (message.pieces_above != 0) {
        if (!join_top()) {
            return false;
        }
    }
    return true;
}

void lose_text() {
    release_text();
    message.text_lost = true;
}

std::size_t held_bytes() {
    std::size_t held = message.text_length;
    for (unsigned int i = 0; i < message.pieces_above; ++i) {
        held += message.above[i].length;
    }
    return held;
}

// ended says, for the line's record, how it came to end. The pieces are
// joined once and the text written as it stands, with no copy of the
// printer's; a text lost to memory, at that join too, shows as "(null)". An
// output that fails for good would lose every message, so the text is left
// as it is and the caller ends the server. The next text, should memory
// refuse it, is made later.
bool write_line(std::uint32_t ended, pid_t sender) {
    if (!message.text_lost && !join_all_pieces()) {
        lose_text();
    }
    static constexpr char lost[] = "(null)";
    const char *shown = message.text_lost ? lost : message.text;
    if ((shown != nullptr && qe_putstr_fd(shown, 1) < 0) || qe_putstr_fd("\n", 1) < 0) {
        return false;
    }
    publish_line(ended, sender, message.text_lost ? sizeof lost - 1 : message.text_length);
    release_text();
    message.text = qe_strdup("");
    message.text_lost = false;
    return true;
}

} // namespace

void release_text() {
    std::free(message.text);
    message.text = nullptr;
    message.text_length = 0;
    for (unsigned int i = 0; i < message.pieces_above; ++i) {
        std::free(message.above[i].bytes);
        message.above[i] = t_text_piece{nullptr, 0};
    }
    message.pieces_above = 0;
}

// A text that could not be made yet is the run itself. Joined while the
// lower is at most twice the upper, each piece stays more than twice the one
// above it, and a byte is copied again only into a piece half as long again
// as its own. A join that fails loses the message, every piece released;
// the rest of it is then dropped until its terminator.
void append_run(char *piece) {
    if (message.text_lost) {
        std::free(piece);
        return;
    }
    if (piece == nullptr) {
        lose_text();
        publish_bytes_held(0);
        return;
    }
    const std::size_t length = qe_strlen(piece);
    if (message.text == nullptr) {
        message.text = piece;
        message.text_length = length;
    } else {
        message.above[message.pieces_above++] = t_text_piece{piece, length};
        while (message.pieces_above != 0 && below_top_length() <= 2 * top_length()) {
            if (!join_top()) {
                lose_text();
                break;
            }
        }
    }
    publish_bytes_held(held_bytes());
}

bool finish_message(pid_t sender) {
    return write_line(line_terminated, sender);
}

// A message whose sender vanished ends where the next one begins, as a line
// of its own; nothing had begun when the text is empty or not made yet.
bool end_unfinished_message() {
    if (!message.text_lost && message.text_length == 0 && message.pieces_above == 0) {
        return true;
    }
    return write_line(line_cut, 0);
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
    message.text_length = 0;
    message.pieces_above = 0;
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
