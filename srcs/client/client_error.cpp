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

// How many lines of standard input went whole, after the line's own words;
// where the server has a status page, how many it has printed.
void put_with_lines(const t_link *link, const char *words, std::size_t lines) {
    const bool printed = link->page != nullptr;
    const std::size_t count = printed ? lines_printed(link) : lines;
    put_error("client: %s; %lu line%s %s\n", words, static_cast<unsigned long>(count),
              plural(count), printed ? "printed" : "went whole");
}

// The line or the message that the server has and has not printed.
void name_oldest(const t_link *link, char (&name)[line_room]) {
    const std::size_t line = first_unprinted(link);
    if (line == 0) {
        qe_snprintf(name, sizeof name, "the message");
    } else {
        qe_snprintf(name, sizeof name, "line %lu", static_cast<unsigned long>(line));
    }
}

// For the command line's message, the words alone.
void put_about_oldest(const t_link *link, const char *words) {
    if (link->line == 0) {
        put_error("client: %s\n", words);
    } else {
        put_with_lines(link, words, 0);
    }
}

} // namespace

// A line longer than the room is formatted again into a block of its size;
// when memory runs out for it, its start goes, ended by a newline.
void put_error(const char *format, ...) {
    char room[line_room];
    std::va_list ap;
    va_start(ap, format);
    std::va_list again;
    va_copy(again, ap);
    const int length = qe_vsnprintf(room, sizeof room, format, ap);
    va_end(ap);
    char *whole = nullptr;
    if (length >= static_cast<int>(sizeof room)) {
        const auto size = static_cast<std::size_t>(length) + 1;
        whole = static_cast<char *>(std::malloc(size));
        if (whole != nullptr) {
            qe_vsnprintf(whole, size, format, again);
        } else {
            room[sizeof room - 2] = '\n';
        }
    }
    va_end(again);
    if (whole != nullptr) {
        write_error(whole, static_cast<std::size_t>(length));
    } else if (length >= 0) {
        write_error(room, std::strlen(room));
    }
    std::free(whole);
}

// Also for a zombie, which takes no signal although kill still succeeds.
void put_cannot_signal(int server_pid, int reason) {
    put_error("client: cannot signal process %d: %s\n", server_pid, std::strerror(reason));
}

void put_unreadable_target(int server_pid, const char *file, const char *reason) {
    put_error("client: /proc/%d/%s: %s; nothing sent\n", server_pid, file, reason);
}

void put_lost_check(int server_pid, const char *file, const char *reason) {
    put_error("client: delivery check lost: /proc/%d/%s: %s\n", server_pid, file, reason);
}

// The stall's timings are the pace's; the line names the wait they set.
void put_stall_notice(int server_pid) {
    put_error("client: server %d has taken no signal for 5 seconds; waiting (Ctrl-C ends)\n",
              server_pid);
}

// Its user's queue may be full of other processes' signals, so the server
// is not said to take none.
void put_queue_full_notice(int server_pid) {
    put_error("client: the signal queue of server %d's user has been full for 5 seconds; waiting "
              "(Ctrl-C ends)\n",
              server_pid);
}

void put_lines_interrupted(const t_link *link, std::size_t lines) {
    put_with_lines(link, "interrupted", lines);
}

// A line of standard input that went whole ends the send between lines.
void put_interrupted(const t_link *link, std::size_t arrived, std::size_t total) {
    char words[line_room];
    qe_snprintf(words, sizeof words, "interrupted after %lu of %lu characters",
                static_cast<unsigned long>(arrived), static_cast<unsigned long>(total));
    if (link->line == 0) {
        put_error("client: %s\n", words);
    } else if (arrived == total) {
        put_lines_interrupted(link, link->line);
    } else {
        char of_line[line_room];
        qe_snprintf(of_line, sizeof of_line, "%s of line %lu", words,
                    static_cast<unsigned long>(link->line));
        put_with_lines(link, of_line, link->line - 1);
    }
}

// Nothing of the message went, not even its end: an empty line is then no
// line that went whole.
void put_interrupted_unsent(const t_link *link, std::size_t total) {
    if (link->line != 0 && total == 0) {
        put_lines_interrupted(link, link->line - 1);
    } else {
        put_interrupted(link, 0, total);
    }
}

// The first byte that the message's wire cannot carry, counted from 1, and
// why; nothing of the message has gone.
void put_unsendable(const t_link *link, std::size_t at, unsigned char value) {
    const unsigned int byte = value;
    char why[line_room];
    if (byte == 0) {
        qe_snprintf(why, sizeof why, "0, which ends a message on every wire");
    } else if (link->queue_refused) {
        qe_snprintf(why, sizeof why,
                    "%u (0x%02x); server %d takes no queued signal now, and the 7-bit wire takes "
                    "7-bit text only",
                    byte, byte, link->server_pid);
    } else if (link->seven_bit_asked) {
        qe_snprintf(why, sizeof why, "%u (0x%02x); the 7-bit wire takes 7-bit text only", byte,
                    byte);
    } else {
        qe_snprintf(why, sizeof why, "%u (0x%02x); server %d takes 7-bit text only", byte, byte,
                    link->server_pid);
    }
    const auto position = static_cast<unsigned long>(at + 1);
    if (link->line == 0) {
        put_error("client: byte %lu of the message is %s; nothing sent\n", position, why);
        return;
    }
    char words[line_room];
    qe_snprintf(words, sizeof words, "byte %lu of line %lu is %s", position,
                static_cast<unsigned long>(link->line), why);
    put_with_lines(link, words, link->line - 1);
}

// Standard input could not be read on, after link->line lines.
e_outcome put_unread_input(const t_link *link, e_line read) {
    if (read == e_line::interrupted) {
        put_lines_interrupted(link, link->line);
        return e_outcome::interrupted;
    }
    char words[line_room];
    qe_snprintf(words, sizeof words, "cannot read standard input: %s", std::strerror(errno));
    put_with_lines(link, words, link->line);
    return e_outcome::failed;
}

// The send ended mid-character: the server drops that character as the next
// message begins, and prints the characters before it as a line of their own.
void put_stalled_interrupt(int server_pid) {
    put_error("client: server %d is stalled; it prints them as the next message begins\n",
              server_pid);
}

// The send ended between two queued signals: those before are the server's.
void put_queue_full_interrupt(int server_pid) {
    put_error("client: the signal queue of server %d's user is full; it prints them as the next "
              "message begins\n",
              server_pid);
}

// The server's reason for good, as its own last line gives it.
void put_output_failed(const t_link *link, int reason) {
    char name[line_room];
    name_oldest(link, name);
    char words[line_room];
    qe_snprintf(words, sizeof words, "server %d cannot print %s: %s", link->server_pid, name,
                std::strerror(reason));
    put_about_oldest(link, words);
}

void put_server_gone(const t_link *link) {
    const int reason =
        link->page != nullptr ? link->page->output_error.load(std::memory_order_acquire) : 0;
    if (reason != 0) {
        put_output_failed(link, reason);
    } else {
        put_cannot_signal(link->server_pid, ESRCH);
    }
}

void put_server_ended_unprinted(const t_link *link) {
    char name[line_room];
    name_oldest(link, name);
    char words[line_room];
    qe_snprintf(words, sizeof words, "server %d took %s and ended without printing it",
                link->server_pid, name);
    put_about_oldest(link, words);
}

// Its text was cut where a first mark of another message came, say.
void put_printed_otherwise(const t_link *link, std::uint64_t length) {
    char name[line_room];
    name_oldest(link, name);
    const t_sent_line &oldest = link->sent.lines[link->sent.oldest];
    char words[line_room];
    qe_snprintf(words, sizeof words, "server %d printed %lu bytes in place of the %lu of %s",
                link->server_pid, static_cast<unsigned long>(length),
                static_cast<unsigned long>(oldest.length), name);
    put_about_oldest(link, words);
}

// The stall's timings are the pace's; the line names the wait they set.
void put_print_stall_notice(int server_pid, const char *output) {
    put_error("client: server %d has taken the message and not printed it for 5 seconds; its "
              "output is %s; waiting (Ctrl-C ends)\n",
              server_pid, output);
}

void put_held_interrupt(const t_link *link, std::uint64_t bytes_held) {
    const t_sent_lines &sent = link->sent;
    const t_sent_line &oldest = sent.lines[sent.oldest];
    char name[line_room];
    name_oldest(link, name);
    char words[line_room];
    if (sent.count > 1) {
        const t_sent_line &newest = sent.lines[(sent.oldest + sent.count - 1) % sent_lines_most];
        qe_snprintf(words, sizeof words, "interrupted; server %d holds lines %lu to %lu unprinted",
                    link->server_pid, static_cast<unsigned long>(oldest.line),
                    static_cast<unsigned long>(newest.line));
    } else if (bytes_held > 0 && bytes_held <= oldest.length) {
        qe_snprintf(words, sizeof words, "interrupted; server %d holds %lu bytes of %s unprinted",
                    link->server_pid, static_cast<unsigned long>(bytes_held), name);
    } else {
        qe_snprintf(words, sizeof words, "interrupted; server %d holds %s unprinted",
                    link->server_pid, name);
    }
    put_about_oldest(link, words);
}

void put_lines_unseen(const t_link *link) {
    char name[line_room];
    name_oldest(link, name);
    char words[line_room];
    qe_snprintf(words, sizeof words,
                "server %d printed more lines than its page keeps between two looks; whether %s "
                "is among them is unknown",
                link->server_pid, name);
    put_about_oldest(link, words);
}
