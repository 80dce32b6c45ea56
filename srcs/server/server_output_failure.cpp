#include <cerrno>
#include <cstddef>
#include <cstring>
#include <unistd.h>

#include "libqe.hpp"
#include "server.hpp"

namespace {

void write_whole(const char *bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(2, bytes, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

} // namespace

// Built whole and written at once, so that no other program's output lands
// inside the line on a shared terminal. Should the printer fail, the line
// goes without its reason.
int report_output_failure() {
    static constexpr char bare[] = "server: cannot write to standard output\n";
    char line[256];
    const int length = qe_snprintf(
        line, sizeof line, "server: cannot write to standard output: %s\n", std::strerror(errno));
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof line) {
        write_whole(bare, sizeof bare - 1);
    } else {
        write_whole(line, static_cast<std::size_t>(length));
    }
    return 1;
}
