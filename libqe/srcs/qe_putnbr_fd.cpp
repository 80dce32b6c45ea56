#include "libqe.hpp"

// Widened before the negation, so that -2147483648 is written whole.
void qe_putnbr_fd(int n, int fd) {
    long value = n;
    if (value < 0) {
        qe_putchar_fd('-', fd);
        value = -value;
    }
    if (value > 9) {
        qe_putnbr_fd(static_cast<int>(value / 10), fd);
    }
    qe_putchar_fd(static_cast<char>('0' + value % 10), fd);
}
