#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"

namespace {

constexpr std::size_t first_capacity = 1024;

[[nodiscard]] char *proc_path(int pid, const char *name) {
    char *digits = qe_itoa(pid);
    char *dir = qe_strjoin("/proc/", digits);
    char *dir_slash = qe_strjoin(dir, "/");
    char *path = qe_strjoin(dir_slash, name);
    std::free(digits);
    std::free(dir);
    std::free(dir_slash);
    if (path == nullptr) {
        errno = ENOMEM;
    }
    return path;
}

} // namespace

// -1 with errno set when it cannot be opened.
int open_proc_file(int pid, const char *name) {
    char *path = proc_path(pid, name);
    const int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    std::free(path);
    return fd;
}

// The owner of /proc/<pid>/<name>, "" naming the process's own folder; false
// with errno set when it cannot be told.
bool proc_file_owner(int pid, const char *name, uid_t *owner) {
    char *path = proc_path(pid, name);
    struct stat info {};
    const bool told = path != nullptr && stat(path, &info) == 0;
    std::free(path);
    *owner = info.st_uid;
    return told;
}

// A /proc of another pid namespace shows other processes under the same
// numbers, so the client would check one process and signal another.
bool is_own_proc() {
    char self[32] = {};
    const ssize_t length = readlink("/proc/self", self, sizeof self - 1);
    return length > 0 && qe_atoi(self) == getpid();
}

// One read from the start gives one consistent picture; a read that fills
// the block may have been cut short, so it is made again with twice the room.
// False with errno set when the file cannot be read.
bool read_proc_file(int fd, t_proc_text *into) {
    for (;;) {
        if (into->capacity == 0) {
            into->text = static_cast<char *>(std::malloc(first_capacity));
            if (into->text == nullptr) {
                errno = ENOMEM;
                return false;
            }
            into->capacity = first_capacity;
        }
        const ssize_t got = pread(fd, into->text, into->capacity - 1, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        const std::size_t length = static_cast<std::size_t>(got);
        if (length < into->capacity - 1) {
            into->text[length] = '\0';
            return true;
        }
        char *larger = static_cast<char *>(std::malloc(into->capacity * 2));
        if (larger == nullptr) {
            errno = ENOMEM;
            return false;
        }
        std::free(into->text);
        into->text = larger;
        into->capacity *= 2;
    }
}

void free_proc_text(t_proc_text *text) {
    std::free(text->text);
    text->text = nullptr;
    text->capacity = 0;
}
