#include <cstdlib>

#include "libqe.hpp"

char *qe_strjoin(const char *s1, const char *s2) {
    if (s1 == nullptr || s2 == nullptr) {
        return nullptr;
    }
    const std::size_t len1 = qe_strlen(s1);
    const std::size_t len2 = qe_strlen(s2);
    auto *join = static_cast<char *>(std::malloc(len1 + len2 + 1));
    if (join == nullptr) {
        return nullptr;
    }
    qe_memcpy(join, s1, len1);
    qe_memcpy(join + len1, s2, len2);
    join[len1 + len2] = '\0';
    return join;
}
