#include "libqe.hpp"

void *qe_memmove(void *dst, const void *src, std::size_t len) {
    auto *to = static_cast<unsigned char *>(dst);
    const auto *from = static_cast<const unsigned char *>(src);
    if (to == from) {
        return dst;
    }
    if (from < to) {
        // Copy from the end so that an overlapping source is read before it is overwritten.
        while (len > 0) {
            --len;
            to[len] = from[len];
        }
        return dst;
    }
    for (std::size_t i = 0; i < len; ++i) {
        to[i] = from[i];
    }
    return dst;
}
