#include <cstdlib>

#include "libqe.hpp"

// Callers rely on the zero fill: the block's last byte terminates what they build in it.
void *qe_memalloc(std::size_t size) {
    if (size == 0) {
        return nullptr;
    }
    void *block = std::malloc(size);
    if (block == nullptr) {
        return nullptr;
    }
    return qe_memset(block, 0, size);
}
