/*
 * Zeroes a block through qe_memset, so n of 0 writes nothing.
 */
#include "libqe.hpp"

void qe_bzero(void *s, std::size_t n) {
    qe_memset(s, 0, n);
}
