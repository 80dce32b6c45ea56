#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"

namespace {

enum class e_look { seen, altered, lost };

// Room for /proc/<pid>/fd/1 and for what its link reads.
constexpr std::size_t path_room = 64;
constexpr std::size_t output_room = 4096;

std::size_t ring_capacity(const t_link *link) {
    return link->page_records < sent_lines_most ? link->page_records : sent_lines_most;
}

void drop_oldest(t_sent_lines *sent) {
    sent->oldest = (sent->oldest + 1) % sent_lines_most;
    --sent->count;
    ++sent->printed;
}

// A terminated line from this client (or from a sender the server could not
// name) is the oldest line's when it is at least as long; it cannot be an
// earlier line's, since those were all seen.
bool is_oldest(const t_link *link, const t_sent_lines *sent, std::uint64_t number,
               const t_seen_record &seen) {
    const t_sent_line &oldest = sent->lines[sent->oldest];
    return number > oldest.floor && seen.ended == line_terminated &&
           (seen.sender == link->self || seen.sender == 0);
}

// The records written since the last look, matched in order with the lines
// sent: the server prints lines in the order it took their ends, and other
// senders' lines come between. A record overwritten before it was seen
// leaves the client unable to tell (lost); one of this client's own that is
// shorter was printed otherwise (altered, its length given): cut, or lost.
e_look look_at_records(const t_link *link, t_sent_lines *sent, std::uint64_t *length) {
    const std::uint64_t written = page_lines_written(link);
    while (sent->count > 0 && sent->next_number <= written) {
        if (written - sent->next_number >= link->page_records) {
            return e_look::lost;
        }
        t_seen_record seen{};
        if (!read_line_record(link, sent->next_number, &seen)) {
            // Being rewritten: the next look reads it again.
            return e_look::seen;
        }
        if (is_oldest(link, sent, sent->next_number, seen)) {
            // Longer: text sent before it without a first mark (by hand, or
            // unmarked where the kernel keeps no information) joined it.
            if (seen.length >= sent->lines[sent->oldest].length) {
                drop_oldest(sent);
            } else if (seen.sender == link->self) {
                *length = seen.length;
                return e_look::altered;
            }
        }
        ++sent->next_number;
    }
    return e_look::seen;
}

// The pidfd turns readable once the process has ended; without one, a
// signal 0 that fails tells it, and so does a zombie's state.
bool server_ended(t_link *link) {
    if (link->pidfd >= 0) {
        pollfd ended{link->pidfd, POLLIN, 0};
        return poll(&ended, 1, 0) > 0;
    }
    char state = 0;
    return signal_server(link, 0) != 0 ||
           (read_proc_file(link->status_fd, &link->file) && status_state(link->file.text, &state) &&
            is_gone_state(state));
}

void put_stall(t_link *link) {
    char path[path_room];
    qe_snprintf(path, sizeof path, "/proc/%d/fd/1", link->server_pid);
    char output[output_room];
    const ssize_t length = readlink(path, output, sizeof output - 1);
    if (length <= 0) {
        qe_snprintf(output, sizeof output, "an output the client cannot see");
    } else {
        output[length] = '\0';
    }
    clear_progress(&link->progress);
    put_print_stall_notice(link->server_pid, output);
}

// The wait: a futex wait on changes, which the server bumps and wakes every
// waiter on after each line and on an output failure, so that the client
// ends as soon as its line is out; a ppoll on the pidfd would see only the
// server's end. Its timeout bounds the rest: a server that ended (the
// pidfd, looked at once a turn) and an interrupt that came between the look
// at the flag and the wait are seen within it.
void wait_for_change(const t_link *link, std::uint32_t seen) {
    const timespec timeout{static_cast<time_t>(pace.print_look_ns / ns_per_s),
                           static_cast<long>(pace.print_look_ns % ns_per_s)};
    syscall(SYS_futex, &link->page->changes, FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

// Until no more than keep lines sent are unseen: failed once the server can
// print them no more, interrupted with the lines it holds told.
e_outcome settle(t_link *link, std::size_t keep) {
    const std::int64_t since_ns = now_ns();
    bool told = false;
    for (;;) {
        const std::uint32_t changes = link->page->changes.load(std::memory_order_acquire);
        const int reason = link->page->output_error.load(std::memory_order_acquire);
        const bool ended = server_ended(link);
        std::uint64_t length = 0;
        const e_look look = look_at_records(link, &link->sent, &length);
        if (look != e_look::seen) {
            clear_progress(&link->progress);
            if (look == e_look::altered) {
                put_printed_otherwise(link, length);
            } else {
                put_lines_unseen(link);
            }
            return e_outcome::failed;
        }
        if (link->sent.count <= keep) {
            return e_outcome::done;
        }
        if (reason != 0 || ended) {
            clear_progress(&link->progress);
            if (reason != 0) {
                put_output_failed(link, reason);
            } else {
                put_server_ended_unprinted(link);
            }
            return e_outcome::failed;
        }
        if (recorded_interrupt() != 0) {
            clear_progress(&link->progress);
            const bool counted = link->wire != e_wire::seven_bit && link->sent.count == 1;
            put_held_interrupt(
                link, counted ? link->page->bytes_held.load(std::memory_order_relaxed) : 0);
            return e_outcome::interrupted;
        }
        if (!told && now_ns() - since_ns >= pace.stall_notice_ns) {
            put_stall(link);
            told = true;
        }
        wait_for_change(link, changes);
    }
}

} // namespace

// The lines go on while earlier ones print.
e_outcome note_sent(t_link *link, std::size_t length, std::uint64_t floor) {
    if (link->page == nullptr) {
        return e_outcome::done;
    }
    t_sent_lines *sent = &link->sent;
    if (sent->count == 0) {
        sent->next_number = floor + 1;
    }
    sent->lines[(sent->oldest + sent->count) % sent_lines_most] = {link->line, length, floor};
    ++sent->count;
    return e_outcome::done;
}

// Before a line is sent, so that the lines unseen never pass the page's
// records, which the next line would begin to overwrite.
e_outcome make_room_for_line(t_link *link) {
    if (link->page == nullptr || link->sent.count < ring_capacity(link)) {
        return e_outcome::done;
    }
    return settle(link, ring_capacity(link) - 1);
}

e_outcome wait_until_printed(t_link *link) {
    return link->page == nullptr || link->sent.count == 0 ? e_outcome::done : settle(link, 0);
}

// Looks on a copy, so that a line about the lines can count them without
// changing what is waited for.
std::size_t lines_printed(const t_link *link) {
    if (link->page == nullptr) {
        return 0;
    }
    t_sent_lines sent = link->sent;
    std::uint64_t length = 0;
    look_at_records(link, &sent, &length);
    return sent.printed;
}

std::size_t first_unprinted(const t_link *link) {
    t_sent_lines sent = link->sent;
    std::uint64_t length = 0;
    if (link->page != nullptr) {
        look_at_records(link, &sent, &length);
    }
    return sent.count > 0 ? sent.lines[sent.oldest].line : link->line;
}
