#include <unistd.h>

#include "libqe.hpp"

// A failed or short write is neither reported nor repeated.
void qe_putchar_fd(char c, int fd) {
    [[maybe_unused]] const ssize_t written = write(fd, &c, 1);
}
