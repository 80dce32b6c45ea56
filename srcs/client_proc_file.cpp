#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"

namespace {

constexpr std::size_t first_capacity = 1024;

} // namespace

// -1 with errno set when it cannot be opened.
int open_proc_file(int pid, const char *name) {
    char *digits = qe_itoa(pid);
    char *dir = qe_strjoin("/proc/", digits);
    char *dir_slash = qe_strjoin(dir, "/");
    char *path = qe_strjoin(dir_slash, name);
    std::free(digits);
    std::free(dir);
    std::free(dir_slash);
    if (path == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    std::free(path);
    return fd;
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
