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

} // namespace

bool qe_write_byte(char c, int fd) {
    for (;;) {
        const ssize_t written = write(fd, &c, 1);
        if (written == 1) {
            return true;
        }
        if (written == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!would_block(errno) || !wait_until_writable(fd)) {
            return false;
        }
    }
}
