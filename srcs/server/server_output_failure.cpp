#include <cerrno>
#include <cstddef>
#include <cstring>

#include "libqe.hpp"
#include "server.hpp"
#include "whole_write.hpp"

// Built whole and written at once, so that no other program's output lands
// inside the line on a shared terminal; it names the program as it was
// started (velnor-server where it is installed). Should the printer fail,
// the line goes without its reason.
int report_output_failure() {
    static constexpr char bare[] = ": cannot write to standard output\n";
    const int reason = errno;
    // Told to the clients first, since the server ends right after the line.
    publish_output_error(reason);
    const char *name = program_invocation_short_name;
    char line[256];
    const int length = qe_snprintf(line, sizeof line, "%s: cannot write to standard output: %s\n",
                                   name, std::strerror(reason));
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof line) {
        write_whole(2, name, qe_strlen(name));
        write_whole(2, bare, sizeof bare - 1);
    } else {
        write_whole(2, line, static_cast<std::size_t>(length));
    }
    return 1;
}
