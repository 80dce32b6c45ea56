#include <cstdlib>

#include "libqe.hpp"

char *qe_strdup(const char *src) {
    const std::size_t len = qe_strlen(src);
    auto *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy == nullptr) {
        return nullptr;
    }
    return static_cast<char *>(qe_memcpy(copy, src, len + 1));
}
