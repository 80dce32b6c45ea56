#include "libqe.hpp"

// The order of set decides which character wins; the result points into set.
char *qe_strchrset(const char *s, const char *set) {
    for (; *set != '\0'; ++set) {
        if (qe_strchr(s, *set) != nullptr) {
            return const_cast<char *>(set);
        }
    }
    return nullptr;
}
