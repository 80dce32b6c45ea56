#include <cstddef>
#include <cstdint>

#include "client.hpp"
#include "velnor.hpp"

namespace {

// Of the sent bytes of a queued wire, those the server has taken, as its
// page tells; a queued signal may wait in the kernel, so a server without a
// page is taken at the client's word, as the 7-bit wire's watch of each bit
// is.
std::size_t taken_of(const t_link *link, std::size_t sent) {
    if (link->flight.wire == e_wire::seven_bit || link->lock.page == nullptr) {
        return sent;
    }
    const std::uint64_t held = link->lock.page->bytes_held.load(std::memory_order_relaxed);
    return held < sent ? static_cast<std::size_t>(held) : sent;
}

// arrived: how many characters the server has, whole, when the send ends
// where it stands. The server ends the characters that came as a line of
// their own when the next message begins.
e_outcome ended_early(t_link *link, e_outcome outcome, std::size_t arrived, std::size_t total) {
    if (outcome != e_outcome::stalled && outcome != e_outcome::queue_full) {
        return put_if_gone(link, outcome);
    }
    put_interrupted(link, outcome == e_outcome::stalled ? taken_of(link, arrived) : arrived, total);
    if (outcome == e_outcome::stalled && link->flight.wire != e_wire::seven_bit) {
        put_queued_stalled_interrupt(&link->report, link->target.pid, arrived);
    } else if (outcome == e_outcome::stalled) {
        put_stalled_interrupt(&link->report, link->target.pid);
    } else if (arrived > 0) {
        put_queue_full_interrupt(&link->report, link->target.pid);
    }
    return e_outcome::interrupted;
}

// On the 7-bit wire each byte is a character of its own, and end sends the
// terminator after them; on the queued wires the bytes and the end ride in
// one signal.
e_outcome send_piece(t_link *link, const char *bytes, std::size_t count, bool first, bool end) {
    t_target *target = &link->target;
    t_flight *flight = &link->flight;
    t_report *report = &link->report;
    if (flight->wire != e_wire::seven_bit) {
        return send_queued(target, flight, report, bytes, count, first, end);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const e_outcome sent = send_char(target, flight, report, bytes[i], first && i == 0);
        if (sent != e_outcome::done) {
            return sent;
        }
    }
    return end ? send_char(target, flight, report, '\0', first && count == 0) : e_outcome::done;
}

// A UTF-8 character has at most three bytes after its first, which fit
// in a signal of either queued wire.
constexpr std::size_t continuation_most = 3;

// The continuation bytes of the UTF-8 character that sent has cut, so that
// an interrupt ends the text on a character boundary.
std::size_t rest_of_character(t_text msg, std::size_t sent) {
    std::size_t count = 0;
    while (sent + count < msg.length && count < continuation_most &&
           (static_cast<unsigned char>(msg.text[sent + count]) & 0xc0) == 0x80) {
        ++count;
    }
    return count;
}

// The next piece of the message from sent on: a character on the 7-bit
// wire, what one signal carries on a queued wire, or, once interrupted,
// the rest of the character that the interrupt cut, with the end. The
// interrupt is looked at once a piece.
struct s_piece {
    std::size_t count;
    bool end;
    bool interrupted;
};
typedef struct s_piece t_piece;

t_piece next_piece(e_wire wire, t_text msg, std::size_t sent) {
    const std::size_t left = msg.length - sent;
    if (recorded_interrupt() != 0) {
        return {rest_of_character(msg, sent), true, true};
    }
    if (wire != e_wire::seven_bit) {
        const std::size_t most = wire == e_wire::wide ? wide_bytes_most : queued_bytes_most;
        return {left < most ? left : most, left <= most, false};
    }
    return {left != 0 ? 1U : 0U, left == 0, false};
}

// A queued wire is done once the server has taken every signal of it; an
// interrupt that came meanwhile is told with what went.
e_outcome finish(t_link *link, std::size_t sent, std::size_t total) {
    const e_outcome drained = link->flight.wire != e_wire::seven_bit
                                  ? drain_queued(&link->target, &link->flight, &link->report)
                                  : e_outcome::done;
    const e_outcome outcome =
        drained == e_outcome::done ? confirm_delivered(&link->target, &link->report) : drained;
    if (outcome == e_outcome::stalled) {
        // The end is queued: what the server has not taken still comes.
        put_interrupted(link, taken_of(link, sent), total);
        put_queued_rest_interrupt(&link->report, link->target.pid);
        return e_outcome::interrupted;
    }
    if (outcome == e_outcome::done && recorded_interrupt() != 0) {
        put_interrupted(link, sent, total);
        return e_outcome::interrupted;
    }
    return put_if_gone(link, outcome);
}

// The first queued signal could not be had: the 7-bit wire takes over,
// for this message if it can carry it and for the run.
e_outcome fall_back(t_link *link, t_text msg) {
    link->flight.wire = e_wire::seven_bit;
    link->flight.queue_refused = true;
    const std::size_t at = first_unsendable_on(&link->flight, msg);
    if (at != msg.length) {
        put_unsendable(link, at, static_cast<unsigned char>(msg.text[at]));
        return e_outcome::failed;
    }
    return send_message(link, msg);
}

} // namespace

std::size_t first_unsendable_on(const t_flight *flight, t_text msg) {
    return first_unsendable(msg.text, msg.length, flight->wire == e_wire::seven_bit);
}

// An interrupt ends the message on a character boundary with its end, so
// the server prints what came at once; one before anything of the message
// has gone sends nothing, not even an end that the server would print as an
// empty line. One that comes while the server takes no signal ends the send
// where it stands. The progress line is gone before the end, since the
// server may print to the same terminal as soon as that is in.
e_outcome send_message(t_link *link, t_text msg) {
    t_progress *progress = &link->report.progress;
    start_progress(progress, msg.length);
    std::size_t sent = 0;
    for (t_piece piece{0, false, false}; !piece.end; sent += piece.count) {
        piece = next_piece(link->flight.wire, msg, sent);
        if (piece.interrupted && sent == 0) {
            put_interrupted_unsent(link, msg.length);
            return e_outcome::interrupted;
        }
        if (piece.end) {
            clear_progress(progress);
        }
        const e_outcome outcome =
            send_piece(link, msg.text + sent, piece.count, sent == 0, piece.end);
        if (outcome == e_outcome::unqueued) {
            return fall_back(link, msg);
        }
        if (outcome != e_outcome::done) {
            return ended_early(link, outcome, sent, msg.length);
        }
        if (!piece.end) {
            show_progress(progress, sent + piece.count);
        }
    }
    return finish(link, sent, msg.length);
}
