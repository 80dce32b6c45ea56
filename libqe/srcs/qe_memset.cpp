/*
 * Fills memory one byte at a time.
 */
#include "libqe.hpp"

void *qe_memset(void *b, int c, std::size_t len) {
    auto *bytes = static_cast<unsigned char *>(b);
    for (std::size_t i = 0; i < len; ++i) {
        // The cast wraps modulo 256: -1 stores 255, 256 stores 0.
        bytes[i] = static_cast<unsigned char>(c);
    }
    return b;
}
