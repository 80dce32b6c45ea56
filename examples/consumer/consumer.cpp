#include <cstdlib>

#include "libqe.hpp"
#include "qe_printf.hpp"

int main() {
    char *name = qe_strjoin("lib", "qe");
    // The version text and its parts come from the library's own header.
    const int written =
        qe_printf("%s %s (%d.%d.%d): %d items, %#06x in hex, [%-5s|%5.3d]\n", name, LIBQE_VERSION,
                  LIBQE_VERSION_MAJOR, LIBQE_VERSION_MINOR, LIBQE_VERSION_PATCH, 42, 42, "left", 7);
    std::free(name);
    qe_printf("%d bytes\n", written);
    return written < 0 ? 1 : 0;
}
