#include "libqe.hpp"
#include "qe_write_byte.hpp"

// A byte is only lost when fd refuses it for good, which the caller of a
// void writer cannot be told.
void qe_putchar_fd(char c, int fd) {
    static_cast<void>(qe_write_byte(c, fd));
}
