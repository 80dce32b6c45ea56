#ifndef WHOLE_WRITE_HPP
#define WHOLE_WRITE_HPP

// The write of a line that both programs make whole before it goes, so that
// no other program's output lands inside it on a shared terminal.

#include <cerrno>
#include <cstddef>
#include <unistd.h>

// Nothing useful is left to do when the output itself fails: the caller has
// no other place to say so, and goes on or ends as it would have.
inline void write_whole(int fd, const char *bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t wrote = write(fd, bytes, length);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        bytes += wrote;
        length -= static_cast<std::size_t>(wrote);
    }
}

#endif
