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
// percentage alone.
struct s_form {
    const char *format;
    bool counts;
};
constexpr s_form progress_forms[] = {
    {"client: sent %ld of %ld characters, %ld%%, %ld characters/s", true},
    {"client: sent %ld of %ld characters, %ld%%", true},
    {"client: sent %ld of %ld, %ld%%", true},
    {"%ld of %ld, %ld%%", true},
    {"%ld%%", false},
};
constexpr const char *waiting_forms[] = {
    "client: waiting for another sender to finish",
    "client: waiting for another sender",
    "client: waiting",
    "waiting",
};

// Room for the longest form with four 64-bit numbers.
constexpr std::size_t line_room = 128;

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
        const int length =
            form.counts ? qe_snprintf(line, sizeof line, form.format, done, total, percent, rate)
                        : qe_snprintf(line, sizeof line, form.format, percent);
        if (length >= 0 && static_cast<std::size_t>(length) <= limit) {
            return qe_strdup(line);
        }
    }
    return qe_strdup("");
}

// The longest waiting line that fits in limit columns.
const char *fitted_waiting(std::size_t limit) {
    for (const char *line : waiting_forms) {
        if (qe_strlen(line) <= limit) {
            return line;
        }
    }
    return "";
}
