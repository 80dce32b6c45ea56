#include "libqe.hpp"

void qe_putnbrendl_fd(int n, int fd) {
    qe_putnbr_fd(n, fd);
    qe_putchar_fd('\n', fd);
}
