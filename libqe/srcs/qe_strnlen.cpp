#include "libqe.hpp"

// Reads no byte at or past s + maxlen, so s need not be terminated within them.
std::size_t qe_strnlen(const char *s, std::size_t maxlen) {
    std::size_t len = 0;
    while (len < maxlen && s[len] != '\0') {
        ++len;
    }
    return len;
}
