#include <cstdlib>

#include "libqe.hpp"

// Puts str1 in front of str2, releasing both once the new text exists.
char *qe_concat_free(char *str1, char *str2) {
    const std::size_t len1 = qe_strlen(str1);
    const std::size_t len2 = qe_strlen(str2);
    auto *concat = static_cast<char *>(qe_memalloc(len1 + len2 + 1));
    if (concat == nullptr) {
        return nullptr;
    }
    qe_memcpy(concat, str1, len1);
    qe_memcpy(concat + len1, str2, len2);
    std::free(str1);
    std::free(str2);
    return concat;
}
