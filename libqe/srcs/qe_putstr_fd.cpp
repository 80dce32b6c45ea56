#include "libqe.hpp"
#include "qe_write_byte.hpp"

// Nothing after a refused byte is tried, so that the caller knows exactly
// what went out: every byte before it.
int qe_putstr_fd(const char *s, int fd) {
    int written = 0;
    for (; s[written] != '\0'; ++written) {
        if (!qe_write_byte(s[written], fd)) {
            return -1;
        }
    }
    return written;
}
