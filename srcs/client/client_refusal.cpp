#include "client.hpp"

// A file that cannot be read may have gone with its process; otherwise the
// client can neither tell a server nor watch the send, so it sends nothing.
e_outcome refuse_unreadable(t_link *link, const char *file, const char *reason) {
    const int gone = signal_server(link, 0);
    if (gone != 0) {
        put_cannot_signal(link->server_pid, gone);
    } else {
        put_unreadable_target(link->server_pid, file, reason);
    }
    return e_outcome::failed;
}
