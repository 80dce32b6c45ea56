#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "client.hpp"
#include "qe_printf.hpp"
#include "whole_write.hpp"

namespace {

// Room for every line but one that quotes a long argument.
constexpr std::size_t line_room = 256;

// SIGPIPE is ignored, so a reader of the error output that has gone costs
// the line and not the send.
void write_error(const char *text, std::size_t length) {
    write_whole(2, text, length);
}

const char *plural(std::size_t count) {
    return count == 1 ? "" : "s";
}

// The stall notices name the wait that the pace sets, in whole seconds.
unsigned long notice_seconds() {
    return static_cast<unsigned long>(pace.stall_notice_ns / ns_per_s);
}

// How many lines of standard input went whole, after the line's own words;
// where the server has a status page, how many it has printed.
void put_with_lines(t_link *link, const char *words, std::size_t lines) {
    const bool printed = link->lock.page != nullptr;
    const std::size_t count = printed ? lines_printed(link) : lines;
    put_error(&link->report, "%s; %lu line%s %s\n", words, static_cast<unsigned long>(count),
              plural(count), printed ? "printed" : "went whole");
}

// The line or the message that the server has and has not printed.
void name_oldest(t_link *link, char (&name)[line_room]) {
    const std::size_t line = first_unprinted(link);
    if (line == 0) {
        qe_snprintf(name, sizeof name, "the message");
    } else {
        qe_snprintf(name, sizeof name, "line %lu", static_cast<unsigned long>(line));
    }
}

// For the command line's message, the words alone.
void put_about_oldest(t_link *link, const char *words) {
    if (link->report.line == 0) {
        put_error(&link->report, "%s\n", words);
    } else {
        put_with_lines(link, words, 0);
    }
}

// The line after "name: " where name is not null. A line longer than the
// room is formatted again into a block of its size; when memory runs out for
// it, its start goes, ended by a newline.
void put_text_list(const char *name, const char *format, std::va_list ap) {
    char room[line_room];
    const int named = name != nullptr ? qe_snprintf(room, sizeof room, "%s: ", name) : 0;
    if (named < 0) {
        return;
    }
    const auto prefix = static_cast<std::size_t>(named);
    std::va_list again;
    va_copy(again, ap);
    char none[1];
    const int rest = prefix < sizeof room
                         ? qe_vsnprintf(room + prefix, sizeof room - prefix, format, ap)
                         : qe_vsnprintf(none, sizeof none, format, ap);
    const std::size_t length = prefix + static_cast<std::size_t>(rest < 0 ? 0 : rest);
    char *whole = nullptr;
    if (rest >= 0 && length >= sizeof room) {
        whole = static_cast<char *>(std::malloc(length + 1));
        if (whole != nullptr) {
            qe_snprintf(whole, length + 1, "%s: ", name != nullptr ? name : "");
            qe_vsnprintf(whole + prefix, length + 1 - prefix, format, again);
        } else {
            room[sizeof room - 2] = '\n';
        }
    }
    va_end(again);
    if (whole != nullptr) {
        write_error(whole, length);
    } else if (rest >= 0) {
        write_error(room, std::strlen(room));
    }
    std::free(whole);
}

} // namespace

void put_text(const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    put_text_list(nullptr, format, ap);
    va_end(ap);
}

// Named as the program was started, which is how its user knows it.
void put_error(t_report *report, const char *format, ...) {
    if (report != nullptr) {
        clear_progress(&report->progress);
    }
    std::va_list ap;
    va_start(ap, format);
    put_text_list(program_invocation_short_name, format, ap);
    va_end(ap);
}

// Also for a zombie, which takes no signal although kill still succeeds.
void put_cannot_signal(t_report *report, int server_pid, int reason) {
    put_error(report, "cannot signal process %d: %s\n", server_pid, std::strerror(reason));
}

void put_unreadable_target(t_report *report, int server_pid, const char *file, const char *reason) {
    put_error(report, "/proc/%d/%s: %s; nothing sent\n", server_pid, file, reason);
}

void put_lost_check(t_report *report, int server_pid, const char *file, const char *reason) {
    put_error(report, "delivery check lost: /proc/%d/%s: %s\n", server_pid, file, reason);
}

void put_stall_notice(t_report *report, int server_pid) {
    put_error(report, "server %d has taken no signal for %lu second%s; waiting (Ctrl-C ends)\n",
              server_pid, notice_seconds(), plural(notice_seconds()));
}

// Its user's queue may be full of other processes' signals, so the server
// is not said to take none.
void put_queue_full_notice(t_report *report, int server_pid) {
    put_error(report,
              "the signal queue of server %d's user has been full for %lu second%s; waiting "
              "(Ctrl-C ends)\n",
              server_pid, notice_seconds(), plural(notice_seconds()));
}

void put_lines_interrupted(t_link *link, std::size_t lines) {
    put_with_lines(link, "interrupted", lines);
}

// A line of standard input that went whole ends the send between lines.
void put_interrupted(t_link *link, std::size_t arrived, std::size_t total) {
    char words[line_room];
    qe_snprintf(words, sizeof words, "interrupted after %lu of %lu characters",
                static_cast<unsigned long>(arrived), static_cast<unsigned long>(total));
    if (link->report.line == 0) {
        put_error(&link->report, "%s\n", words);
    } else if (arrived == total) {
        put_lines_interrupted(link, link->report.line);
    } else {
        char of_line[line_room];
        qe_snprintf(of_line, sizeof of_line, "%s of line %lu", words,
                    static_cast<unsigned long>(link->report.line));
        put_with_lines(link, of_line, link->report.line - 1);
    }
}

// Nothing of the message went, not even its end: an empty line is then no
// line that went whole.
void put_interrupted_unsent(t_link *link, std::size_t total) {
    if (link->report.line != 0 && total == 0) {
        put_lines_interrupted(link, link->report.line - 1);
    } else {
        put_interrupted(link, 0, total);
    }
}

// The first byte that the message's wire cannot carry, counted from 1, and
// why; nothing of the message has gone.
void put_unsendable(t_link *link, std::size_t at, unsigned char value) {
    const unsigned int byte = value;
    char why[line_room];
    if (byte == 0) {
        qe_snprintf(why, sizeof why, "0, which ends a message on every wire");
    } else if (link->flight.queue_refused) {
        qe_snprintf(why, sizeof why,
                    "%u (0x%02x); server %d takes no queued signal now, and the 7-bit wire takes "
                    "7-bit text only",
                    byte, byte, link->target.pid);
    } else if (link->flight.seven_bit_asked) {
        qe_snprintf(why, sizeof why, "%u (0x%02x); the 7-bit wire takes 7-bit text only", byte,
                    byte);
    } else {
        qe_snprintf(why, sizeof why, "%u (0x%02x); server %d takes 7-bit text only", byte, byte,
                    link->target.pid);
    }
    const auto position = static_cast<unsigned long>(at + 1);
    if (link->report.line == 0) {
        put_error(&link->report, "byte %lu of the message is %s; nothing sent\n", position, why);
        return;
    }
    char words[line_room];
    qe_snprintf(words, sizeof words, "byte %lu of line %lu is %s", position,
                static_cast<unsigned long>(link->report.line), why);
    put_with_lines(link, words, link->report.line - 1);
}

// Standard input could not be read on, after link->report.line lines.
e_outcome put_unread_input(t_link *link, e_line read) {
    if (read == e_line::interrupted) {
        put_lines_interrupted(link, link->report.line);
        return e_outcome::interrupted;
    }
    char words[line_room];
    qe_snprintf(words, sizeof words, "cannot read standard input: %s", std::strerror(errno));
    put_with_lines(link, words, link->report.line);
    return e_outcome::failed;
}

// The send ended mid-character: the server drops that character as the next
// message begins, and prints the characters before it as a line of their own.
void put_stalled_interrupt(t_report *report, int server_pid) {
    put_error(report, "server %d is stalled; it prints them as the next message begins\n",
              server_pid);
}

// The send ended between two queued signals: those before are the server's.
// The kernel keeps what the server has not taken; it takes it, and prints
// the line, when it goes on.
void put_queued_rest_interrupt(t_report *report, int server_pid) {
    put_error(report,
              "server %d is stalled; the rest waits in its signal queue with the end, and it "
              "prints the message when it goes on\n",
              server_pid);
}

// Taken once the server goes on, they are a text without its end, which
// the next message's start ends.
void put_queued_stalled_interrupt(t_report *report, int server_pid, std::size_t queued) {
    put_error(report,
              "server %d is stalled; the %lu characters queued for it print as a line of their "
              "own when the next message begins\n",
              server_pid, static_cast<unsigned long>(queued));
}

void put_queue_full_interrupt(t_report *report, int server_pid) {
    put_error(report,
              "the signal queue of server %d's user is full; it prints them as the next "
              "message begins\n",
              server_pid);
}

// The server's reason for good, as its own last line gives it.
void put_output_failed(t_link *link, int reason) {
    char name[line_room];
    name_oldest(link, name);
    char words[line_room];
    qe_snprintf(words, sizeof words, "server %d cannot print %s: %s", link->target.pid, name,
                std::strerror(reason));
    put_about_oldest(link, words);
}

void put_server_gone(t_link *link) {
    const int reason = link->lock.page != nullptr
                           ? link->lock.page->output_error.load(std::memory_order_acquire)
                           : 0;
    if (reason != 0) {
        put_output_failed(link, reason);
    } else {
        put_cannot_signal(&link->report, link->target.pid, ESRCH);
    }
}

e_outcome put_if_gone(t_link *link, e_outcome outcome) {
    if (outcome != e_outcome::gone) {
        return outcome;
    }
    put_server_gone(link);
    return e_outcome::failed;
}

void put_server_ended_unprinted(t_link *link) {
    char name[line_room];
    name_oldest(link, name);
    char words[line_room];
    qe_snprintf(words, sizeof words, "server %d took %s and ended without printing it",
                link->target.pid, name);
    put_about_oldest(link, words);
}

// Its text was cut where a first mark of another message came, say.
void put_printed_otherwise(t_link *link, std::uint64_t length) {
    char name[line_room];
    name_oldest(link, name);
    const t_sent_line &oldest = link->sent.lines[link->sent.oldest];
    char words[line_room];
    qe_snprintf(words, sizeof words, "server %d printed %lu bytes in place of the %lu of %s",
                link->target.pid, static_cast<unsigned long>(length),
                static_cast<unsigned long>(oldest.length), name);
    put_about_oldest(link, words);
}

void put_print_stall_notice(t_report *report, int server_pid, const char *output) {
    put_error(report,
              "server %d has taken the message and not printed it for %lu second%s; its "
              "output is %s; waiting (Ctrl-C ends)\n",
              server_pid, notice_seconds(), plural(notice_seconds()), output);
}

void put_held_interrupt(t_link *link, std::uint64_t bytes_held) {
    const t_sent_lines &sent = link->sent;
    const t_sent_line &oldest = sent.lines[sent.oldest];
    char name[line_room];
    name_oldest(link, name);
    char words[line_room];
    if (sent.count > 1) {
        const t_sent_line &newest = sent.lines[(sent.oldest + sent.count - 1) % sent_lines_most];
        qe_snprintf(words, sizeof words, "interrupted; server %d holds lines %lu to %lu unprinted",
                    link->target.pid, static_cast<unsigned long>(oldest.line),
                    static_cast<unsigned long>(newest.line));
    } else if (bytes_held > 0 && bytes_held <= oldest.length) {
        qe_snprintf(words, sizeof words, "interrupted; server %d holds %lu bytes of %s unprinted",
                    link->target.pid, static_cast<unsigned long>(bytes_held), name);
    } else {
        qe_snprintf(words, sizeof words, "interrupted; server %d holds %s unprinted",
                    link->target.pid, name);
    }
    put_about_oldest(link, words);
}

void put_lines_unseen(t_link *link) {
    char name[line_room];
    name_oldest(link, name);
    char words[line_room];
    qe_snprintf(words, sizeof words,
                "server %d printed more lines than its page keeps between two looks; whether %s "
                "is among them is unknown",
                link->target.pid, name);
    put_about_oldest(link, words);
}
