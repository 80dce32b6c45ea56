#include "libqe.hpp"

std::size_t qe_strlen(const char *str) {
    std::size_t len = 0;
    while (str[len] != '\0') {
        ++len;
    }
    return len;
}
