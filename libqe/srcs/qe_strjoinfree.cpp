#include <cstdlib>

#include "libqe.hpp"

// Releases both inputs only once the join exists; on failure they stay the caller's.
char *qe_strjoinfree(char *s1, char *s2) {
    char *join = qe_strjoin(s1, s2);
    if (join == nullptr) {
        return nullptr;
    }
    std::free(s1);
    std::free(s2);
    return join;
}
