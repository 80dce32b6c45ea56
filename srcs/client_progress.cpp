#include <cstddef>
#include <cstdlib>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"

namespace {

constexpr long progress_after_ns = ns_per_s;
constexpr long progress_every_ns = ns_per_s / 4;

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

char *progress_line(const t_progress *progress, std::size_t sent, long elapsed_ns) {
    const long done = static_cast<long>(sent);
    const long total = static_cast<long>(progress->total);
    char *line = qe_strdup("client: sent ");
    line = append_number_free(line, done);
    line = append_text_free(line, " of ");
    line = append_number_free(line, total);
    line = append_text_free(line, " characters, ");
    line = append_number_free(line, done * 100 / total);
    line = append_text_free(line, "%, ");
    line = append_number_free(line, done * ns_per_s / elapsed_ns);
    return append_text_free(line, " characters/s");
}

void put_blanks(std::size_t count) {
    char blanks[32];
    qe_memset(blanks, ' ', sizeof blanks);
    while (count > 0) {
        const std::size_t part = count < sizeof blanks ? count : sizeof blanks;
        const ssize_t ignored = write(2, blanks, part);
        static_cast<void>(ignored);
        count -= part;
    }
}

// Takes the refresh when one is due, so that the caller builds a line only then.
bool due(t_progress *progress, long now) {
    if (!progress->on_terminal || now < progress->next_ns) {
        return false;
    }
    progress->next_ns = now + progress_every_ns;
    return true;
}

void put_line(t_progress *progress, const char *line) {
    const std::size_t length = qe_strlen(line);
    put_error("\r");
    put_error(line);
    // A shorter line leaves the tail of the longer one behind it.
    if (length < progress->shown_length) {
        put_blanks(progress->shown_length - length);
    } else {
        progress->shown_length = length;
    }
}

} // namespace

// How long a send takes depends on the server and the load as much as on the
// length, so the line only appears once a send has run for a second and is
// not done yet.
void start_progress(t_progress *progress, std::size_t total) {
    progress->on_terminal = isatty(2) == 1;
    progress->started_ns = now_ns();
    progress->next_ns = progress->started_ns + progress_after_ns;
    progress->total = total;
    progress->shown_length = 0;
}

void show_progress(t_progress *progress, std::size_t sent) {
    const long now = now_ns();
    if (!due(progress, now)) {
        return;
    }
    char *line = progress_line(progress, sent, now - progress->started_ns);
    if (line != nullptr) {
        put_line(progress, line);
    }
    std::free(line);
}

void show_waiting(t_progress *progress) {
    if (due(progress, now_ns())) {
        put_line(progress, "client: waiting for another sender to finish");
    }
}

// Blanks rather than a terminal control sequence, which not every terminal
// knows; the cursor ends where the line began.
void clear_progress(t_progress *progress) {
    if (progress->shown_length == 0) {
        return;
    }
    put_error("\r");
    put_blanks(progress->shown_length);
    put_error("\r");
    progress->shown_length = 0;
}
