#include "libqe.hpp"
#include "qe_write_byte.hpp"

// Nothing after a refused byte is tried, so that the caller knows exactly
// what went out: every byte before it.
ssize_t qe_putstr_fd(const char *s, int fd) {
    const std::size_t length = qe_strlen(s);
    return qe_write_bytes(s, length, fd) ? static_cast<ssize_t>(length) : -1;
}
