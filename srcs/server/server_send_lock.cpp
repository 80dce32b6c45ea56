#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "server.hpp"

// Senders that reach the server through different /proc mounts or pid
// namespaces see different inodes for every file of its /proc folder, so a
// lock on one of them would not exclude the others. An anonymous file that
// the server holds open is one inode however it is reached through
// /proc/<pid>/fd, and only those who may open that folder reach it. It is
// never locked here and never closed: it goes with the process. It stays off
// descriptors 0 to 2, which a parent may have left closed, so that no output
// ever lands in it. Without it clients lock the fd folder itself.
void make_send_lock() {
    const int made = memfd_create(send_lock_name, MFD_CLOEXEC);
    if (made < 0 || made > STDERR_FILENO) {
        return;
    }
    fcntl(made, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(made);
}
