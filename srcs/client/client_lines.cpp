#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"

namespace {

constexpr std::size_t first_capacity = 4096;

// Room for at least one more byte and the terminator: the line so far moves
// to the block's start, and the block doubles once the line fills it.
bool make_room(t_line_reader *reader) {
    if (reader->start > 0) {
        qe_memmove(reader->block, reader->block + reader->start, reader->end - reader->start);
        reader->end -= reader->start;
        reader->scanned -= reader->start;
        reader->start = 0;
    }
    if (reader->end + 1 < reader->capacity) {
        return true;
    }
    const std::size_t capacity = reader->capacity == 0 ? first_capacity : reader->capacity * 2;
    char *larger = static_cast<char *>(std::malloc(capacity));
    if (larger == nullptr) {
        errno = ENOMEM;
        return false;
    }
    if (reader->end > 0) {
        qe_memcpy(larger, reader->block, reader->end);
    }
    std::free(reader->block);
    reader->block = larger;
    reader->capacity = capacity;
    return true;
}

// The line from start to at, terminated in place of its newline.
e_line take_line(t_line_reader *reader, std::size_t at, t_text *line) {
    reader->block[at] = '\0';
    line->text = reader->block + reader->start;
    line->length = at - reader->start;
    reader->start = at < reader->end ? at + 1 : at;
    reader->scanned = reader->start;
    ++reader->number;
    return e_line::line;
}

// Waits for input, or an interrupt, and reads what came; false with errno
// set when standard input cannot be read. A descriptor shared with another
// reader may have been left without input by the time it is read, or be
// non-blocking: the wait comes again.
bool read_more(t_line_reader *reader) {
    // A poll passes over a negative descriptor and would wait for ever.
    if (reader->fd < 0) {
        errno = EBADF;
        return false;
    }
    pollfd input{reader->fd, POLLIN, 0};
    if (wait_unless_interrupted(&input, 1, -1) < 0) {
        return errno == EINTR;
    }
    const ssize_t got =
        read(reader->fd, reader->block + reader->end, reader->capacity - reader->end - 1);
    if (got < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    if (got == 0) {
        reader->at_end = true;
    }
    reader->end += static_cast<std::size_t>(got);
    return true;
}

} // namespace

// A line is handed out as soon as its newline has been read, so that a pipe
// that is written a line at a time is sent a line at a time; the newline is
// looked for only in what came since the last look. An interrupt ends a wait
// for input at once, whenever it comes, and counts before the end of the
// input, so that a client interrupted as its input ends dies by the signal.
e_line next_line(t_line_reader *reader, t_text *line) {
    for (;;) {
        for (; reader->scanned < reader->end; ++reader->scanned) {
            if (reader->block[reader->scanned] == '\n') {
                return take_line(reader, reader->scanned, line);
            }
        }
        if (recorded_interrupt() != 0) {
            return e_line::interrupted;
        }
        if (reader->at_end) {
            return reader->start < reader->end ? take_line(reader, reader->end, line) : e_line::end;
        }
        if (!make_room(reader) || !read_more(reader)) {
            return e_line::failed;
        }
    }
}

void free_line_reader(t_line_reader *reader) {
    std::free(reader->block);
    reader->block = nullptr;
    reader->capacity = 0;
}
