#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"

namespace {

constexpr std::size_t no_limit = SIZE_MAX;

// Read at every refresh, since the window may change size during a send. A
// line that reaches the last column makes some terminals wrap at once, so
// that column stays free. A width of 0 means the terminal does not know it.
std::size_t free_columns() {
    winsize size{};
    if (ioctl(2, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return no_limit;
    }
    return static_cast<std::size_t>(size.ws_col) - 1;
}

// A client in the background, or stopped and continued there, leaves the
// terminal to the job in the foreground; a line it showed before then is no
// longer its own to clear. A terminal that is not this session's has no
// foreground to yield to.
bool owns_terminal(t_progress *progress) {
    const pid_t foreground = tcgetpgrp(2);
    if (foreground < 0 || foreground == getpgrp()) {
        return true;
    }
    progress->shown_length = 0;
    return false;
}

// Takes the refresh when one is due, so that the caller builds a line only then.
bool due(t_progress *progress, std::int64_t now) {
    if (!progress->on_terminal || now < progress->next_ns) {
        return false;
    }
    progress->next_ns = now + pace.progress_every_ns;
    return owns_terminal(progress);
}

// Blanks over what is left of a longer line, but never past limit: after the
// window has narrowed, blanks beyond it would wrap onto a row of their own.
void put_line(t_progress *progress, const char *line, std::size_t limit) {
    const std::size_t length = qe_strlen(line);
    const std::size_t covered = progress->shown_length < limit ? progress->shown_length : limit;
    const int blanks = length < covered ? static_cast<int>(covered - length) : 0;
    put_text("\r%s%*s", line, blanks, "");
    if (length > progress->shown_length) {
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
    progress->next_ns = progress->started_ns + pace.progress_after_ns;
    progress->total = total;
    progress->shown_length = 0;
}

void show_progress(t_progress *progress, std::size_t sent) {
    const std::int64_t now = now_ns();
    if (!due(progress, now)) {
        return;
    }
    const std::size_t limit = free_columns();
    char *line = fitted_progress(progress, sent, now - progress->started_ns, limit);
    if (line != nullptr) {
        put_line(progress, line, limit);
    }
    std::free(line);
}

void show_waiting(t_progress *progress) {
    if (due(progress, now_ns())) {
        const std::size_t limit = free_columns();
        char *line = fitted_waiting(limit);
        if (line != nullptr) {
            put_line(progress, line, limit);
        }
        std::free(line);
    }
}

// Blanks rather than a terminal control sequence, which not every terminal
// knows; the cursor ends where the line began.
void clear_progress(t_progress *progress) {
    if (progress->shown_length == 0 || !owns_terminal(progress)) {
        return;
    }
    const std::size_t limit = free_columns();
    const std::size_t blanks = progress->shown_length < limit ? progress->shown_length : limit;
    put_text("\r%*s\r", static_cast<int>(blanks), "");
    progress->shown_length = 0;
}
