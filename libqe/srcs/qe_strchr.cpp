#include "libqe.hpp"

// The terminator takes part in the search: c == 0 finds the end of s.
char *qe_strchr(const char *s, int c) {
    for (;; ++s) {
        if (static_cast<signed char>(*s) == c) {
            return const_cast<char *>(s);
        }
        if (*s == '\0') {
            return nullptr;
        }
    }
}
