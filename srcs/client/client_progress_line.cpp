#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "client.hpp"
#include "libqe.hpp"
#include "qe_printf.hpp"

namespace {

// The progress line's forms, longest first, each one call of the printer;
// the percentage is in every one. A form with counts takes the characters
// sent, the total, the percentage and the rate, in that order (the printer
// reads no more arguments than its format names); the last takes the
// percentage alone. A named form begins with the program's name.
struct s_form {
    const char *format;
    bool counts;
    bool named;
};
constexpr s_form progress_forms[] = {
    {"sent %ld of %ld characters, %ld%%, %ld characters/s", true, true},
    {"sent %ld of %ld characters, %ld%%", true, true},
    {"sent %ld of %ld, %ld%%", true, true},
    {"%ld of %ld, %ld%%", true, false},
    {"%ld%%", false, false},
};
struct s_waiting_form {
    const char *text;
    bool named;
};
constexpr s_waiting_form waiting_forms[] = {
    {"waiting for another sender to finish", true},
    {"waiting for another sender", true},
    {"waiting", true},
    {"waiting", false},
};

// Room for the longest form with four 64-bit numbers, after the longest
// name a file may have.
constexpr std::size_t line_room = 512;

// "name: " for a named form; false when it leaves no room.
bool put_name(char (&line)[line_room], bool named, std::size_t *length) {
    const int put =
        named ? qe_snprintf(line, sizeof line, "%s: ", program_invocation_short_name) : 0;
    *length = static_cast<std::size_t>(put);
    return put >= 0 && *length < sizeof line;
}

} // namespace

// The longest form that fits in limit columns, or an empty line when none
// does; null when memory runs out.
char *fitted_progress(const t_progress *progress, std::size_t sent, std::int64_t elapsed_ns,
                      std::size_t limit) {
    const long done = static_cast<long>(sent);
    const long total = static_cast<long>(progress->total);
    const long percent = done * 100 / total;
    const long rate = elapsed_ns > 0 ? static_cast<long>(done * ns_per_s / elapsed_ns) : 0;
    char line[line_room];
    for (const s_form &form : progress_forms) {
        std::size_t name = 0;
        if (!put_name(line, form.named, &name)) {
            continue;
        }
        char *rest = line + name;
        const std::size_t room = sizeof line - name;
        const int length = form.counts
                               ? qe_snprintf(rest, room, form.format, done, total, percent, rate)
                               : qe_snprintf(rest, room, form.format, percent);
        if (length >= 0 && static_cast<std::size_t>(length) < room &&
            name + static_cast<std::size_t>(length) <= limit) {
            return qe_strdup(line);
        }
    }
    return qe_strdup("");
}

char *fitted_waiting(std::size_t limit) {
    char line[line_room];
    for (const s_waiting_form &form : waiting_forms) {
        std::size_t name = 0;
        if (put_name(line, form.named, &name) && name + qe_strlen(form.text) <= limit) {
            const int length = qe_snprintf(line + name, sizeof line - name, "%s", form.text);
            if (length >= 0 && static_cast<std::size_t>(length) < sizeof line - name) {
                return qe_strdup(line);
            }
        }
    }
    return qe_strdup("");
}
