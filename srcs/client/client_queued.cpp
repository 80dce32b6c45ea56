#include <cerrno>
#include <cstdint>

#include "client.hpp"
#include "velnor.hpp"

namespace {

int queue_one(const t_link *link, const unsigned char *bytes, unsigned int count, bool first,
              bool end) {
    if (link->wire == e_wire::wide) {
        return signal_wide(link, bytes, count, first, end);
    }
    return signal_queued(link, queued_value(bytes, count, first, end));
}

// Read once, at the first full queue of the run: most sends never meet one.
e_queue_limit queue_limit(t_link *link) {
    if (link->queue_limit == e_queue_limit::unknown) {
        unsigned long limit = 0;
        link->queue_limit = !pending_signals_limit(link->server_pid, &link->file, &limit)
                                ? e_queue_limit::unread
                            : limit == 0 ? e_queue_limit::zero
                                         : e_queue_limit::above_zero;
    }
    return link->queue_limit;
}

// Whether a full queue at the first signal of the run means that none will
// ever fit: a limit of 0 says so at once. Above 0 the queue frees up as
// others' signals are taken, however long that takes; where the limit
// cannot be read, a queue that has stayed full for a while is taken for
// one of 0.
bool never_fits(t_link *link, std::int64_t waited_ns) {
    switch (queue_limit(link)) {
    case e_queue_limit::zero:
        return true;
    case e_queue_limit::above_zero:
        return false;
    default:
        return waited_ns >= pace.fall_back_ns;
    }
}

// The receiving user's queue is shared by all of that user's processes, so
// a full one frees up as others' signals are taken: the client backs off and
// tries again, and drops no byte. Only at the first signal of the run does a
// queue that can hold none, or a kernel that takes no queued information,
// send the message over the 7-bit wire instead.
e_outcome queue_signal(t_link *link, const unsigned char *bytes, unsigned int count, bool first,
                       bool end) {
    const std::int64_t since_ns = now_ns();
    std::int64_t back_off_ns = pace.back_off_first_ns;
    for (;;) {
        const int refused = queue_one(link, bytes, count, first, end);
        if (refused == 0) {
            link->queued_proven = true;
            link->last_sent_ns = now_ns();
            ++link->in_flight;
            return e_outcome::done;
        }
        const bool first_of_run = !link->queued_proven;
        if (first_of_run && (refused == EPERM || refused == EINVAL)) {
            return e_outcome::unqueued;
        }
        if (refused != EAGAIN) {
            clear_progress(&link->progress);
            put_cannot_signal(link->server_pid, refused);
            return e_outcome::failed;
        }
        if (first_of_run && never_fits(link, now_ns() - since_ns)) {
            return e_outcome::unqueued;
        }
        if (recorded_interrupt() != 0) {
            return e_outcome::queue_full;
        }
        // A queue that stays full holds the send as a server that takes no
        // signal does, and is told once the same way.
        if (!link->stall_told && now_ns() - since_ns >= pace.stall_notice_ns) {
            clear_progress(&link->progress);
            put_queue_full_notice(link->server_pid);
            link->stall_told = true;
        }
        nap(back_off_ns);
        back_off_ns =
            back_off_ns * 2 < pace.back_off_most_ns ? back_off_ns * 2 : pace.back_off_most_ns;
    }
}

} // namespace

int queued_wire_signal(e_wire wire) {
    return wire == e_wire::wide ? wide_signal : queued_signal;
}

// A queued signal is never merged with another and keeps its order, so the
// client need not wait for each; it waits after every window, so that it
// never holds more of the user's queue than that, and a server that has
// stopped taking them is seen.
e_outcome send_queued(t_link *link, const char *bytes, std::size_t count, bool first, bool end) {
    if (link->in_flight == pace.window) {
        const e_outcome drained = drain_queued(link);
        if (drained != e_outcome::done) {
            return drained;
        }
    }
    const auto *octets = reinterpret_cast<const unsigned char *>(bytes);
    return queue_signal(link, octets, static_cast<unsigned int>(count), first, end);
}

e_outcome drain_queued(t_link *link) {
    link->in_flight = 0;
    return wait_until_taken(link, e_watch::either, signal_bit(queued_wire_signal(link->wire)),
                            link->last_sent_ns);
}
