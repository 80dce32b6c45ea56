#include "libqe.hpp"

void qe_putnbrendl(int n) {
    qe_putnbrendl_fd(n, 1);
}
