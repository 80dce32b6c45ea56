#include "qe_write_byte.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// A hang-up or an error on fd also ends the wait: the next write then fails
// with its reason.
bool wait_until_writable(int fd) {
    pollfd watched{fd, POLLOUT, 0};
    while (poll(&watched, 1, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Goes on from a write of the byte that gave written, until the byte is
// written or refused for good.
bool finish_byte(const char *byte, int fd, ssize_t written) {
    for (;;) {
        if (written == 1) {
            return true;
        }
        // Nothing written and no error: a reason of its own, as stdio gives,
        // in place of whatever errno held from before.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        if (errno != EINTR && (!would_block(errno) || !wait_until_writable(fd))) {
            return false;
        }
        written = write(fd, byte, 1);
    }
}

} // namespace

bool qe_write_byte(char c, int fd) {
    return finish_byte(&c, fd, write(fd, &c, 1));
}

// The bytes are written from where they lie; only a byte that did not go
// through at once takes the slow path.
bool qe_write_bytes(const char *bytes, std::size_t count, int fd) {
    for (std::size_t i = 0; i < count; ++i) {
        const ssize_t written = write(fd, bytes + i, 1);
        if (written != 1 && !finish_byte(bytes + i, fd, written)) {
            return false;
        }
    }
    return true;
}
