#include <cstddef>
#include <cstdlib>

#include "client.hpp"
#include "libqe.hpp"

namespace {

// The parts of the progress line that each shorter form keeps, longest form
// first; the percentage is in every one.
struct s_form {
    bool named;
    bool verb;
    bool counts;
    bool unit;
    bool rate;
};
constexpr s_form progress_forms[] = {
    {true, true, true, true, true},     // client: sent 5 of 9 characters, 55%, 3 characters/s
    {true, true, true, true, false},    // client: sent 5 of 9 characters, 55%
    {true, true, true, false, false},   // client: sent 5 of 9, 55%
    {false, false, true, false, false}, // 5 of 9, 55%
    {false, false, false, false, false} // 55%
};
constexpr const char *waiting_forms[] = {
    "client: waiting for another sender to finish",
    "client: waiting for another sender",
    "client: waiting",
    "waiting",
};

// Null when line is null or the join fails, so that a chain of them yields
// the whole line or nothing.
char *append_text_free(char *line, const char *text) {
    char *joined = qe_strjoin(line, text);
    std::free(line);
    return joined;
}

char *append_number_free(char *line, long n) {
    char *digits = qe_itoa(n);
    char *joined = digits != nullptr ? qe_strjoin(line, digits) : nullptr;
    std::free(digits);
    std::free(line);
    return joined;
}

[[nodiscard]] char *progress_line(const s_form &form, long done, long total, long rate) {
    char *line = qe_strdup(form.named ? "client: " : "");
    if (form.verb) {
        line = append_text_free(line, "sent ");
    }
    if (form.counts) {
        line = append_number_free(line, done);
        line = append_text_free(line, " of ");
        line = append_number_free(line, total);
        line = append_text_free(line, form.unit ? " characters, " : ", ");
    }
    line = append_number_free(line, done * 100 / total);
    line = append_text_free(line, "%");
    if (form.rate) {
        line = append_text_free(line, ", ");
        line = append_number_free(line, rate);
        line = append_text_free(line, " characters/s");
    }
    return line;
}

} // namespace

// The longest form that fits in limit columns, or an empty line when none
// does; null when memory runs out.
char *fitted_progress(const t_progress *progress, std::size_t sent, std::int64_t elapsed_ns,
                      std::size_t limit) {
    const long done = static_cast<long>(sent);
    const long total = static_cast<long>(progress->total);
    const long rate = elapsed_ns > 0 ? static_cast<long>(done * ns_per_s / elapsed_ns) : 0;
    for (const s_form &form : progress_forms) {
        char *line = progress_line(form, done, total, rate);
        if (line == nullptr || qe_strlen(line) <= limit) {
            return line;
        }
        std::free(line);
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
