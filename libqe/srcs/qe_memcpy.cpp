#include "libqe.hpp"

// The areas must not overlap, which lets the copy run in any order.
void *qe_memcpy(void *__restrict dst, const void *__restrict src, std::size_t len) {
    auto *to = static_cast<unsigned char *>(dst);
    const auto *from = static_cast<const unsigned char *>(src);
    for (std::size_t i = 0; i < len; ++i) {
        to[i] = from[i];
    }
    return dst;
}
