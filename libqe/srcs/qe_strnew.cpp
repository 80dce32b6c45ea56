#include "libqe.hpp"

// An empty text with room for size characters; it stays terminated whatever is written
// into those. A size whose terminator would not fit wraps to 0 and gives null.
char *qe_strnew(std::size_t size) {
    return static_cast<char *>(qe_memalloc(size + 1));
}
