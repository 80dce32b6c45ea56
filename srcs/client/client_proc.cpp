#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"
#include "qe_printf.hpp"

namespace {

constexpr std::size_t first_capacity = 1024;

// Room for the longest process id and the longest name asked for.
constexpr std::size_t path_room = 64;

// "" names the process's own folder.
void proc_path(char (&path)[path_room], int pid, const char *name) {
    qe_snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
}

// Fields of stat: the state, the task's flags and its pending signals.
constexpr int state_field = 3;
constexpr int flags_field = 9;
constexpr int pending_field = 31;
// The kernel's flag of a task that has begun to exit: from then on, signals
// sent to it vanish and its pending ones may be dropped, yet its state reads
// as running until it is a zombie.
constexpr std::uint64_t exiting_flag = 0x4;

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool starts_with(const char *text, const char *prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (*text != *prefix) {
            return false;
        }
    }
    return true;
}

// The value of the line "name:", past its blanks; null when there is none.
// Lines start after a newline: the command name on the first line has its
// own newlines escaped, so no line can be forged from it.
const char *status_value(const char *status, const char *name) {
    for (const char *line = status; *line != '\0'; ++line) {
        if (line != status && line[-1] != '\n') {
            continue;
        }
        if (!starts_with(line, name)) {
            continue;
        }
        const char *colon = line + qe_strlen(name);
        if (*colon != ':') {
            continue;
        }
        const char *value = colon + 1;
        while (*value == ' ' || *value == '\t') {
            ++value;
        }
        return value;
    }
    return nullptr;
}

// Null when no digit begins the text, else just past the digits.
const char *read_decimal(const char *digits, std::uint64_t *value) {
    if (*digits < '0' || *digits > '9') {
        return nullptr;
    }
    *value = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
        *value = *value * 10 + static_cast<std::uint64_t>(*digits - '0');
    }
    return digits;
}

// The blank-separated field after from.
const char *next_field(const char *from) {
    while (*from != ' ' && *from != '\0') {
        ++from;
    }
    return *from == ' ' ? from + 1 : nullptr;
}

// Walks from field at to field number; null when there are fewer fields.
const char *skip_fields(const char *field, int at, int number) {
    for (; field != nullptr && at < number; ++at) {
        field = next_field(field);
    }
    return field;
}

// The command name in parentheses may hold blanks and parentheses of its
// own, so the fields are counted from the last ')'. Null when there is none.
const char *stat_state(const char *stat) {
    const char *close = nullptr;
    for (const char *c = stat; *c != '\0'; ++c) {
        if (*c == ')') {
            close = c;
        }
    }
    if (close == nullptr || close[1] != ' ' || close[2] == '\0') {
        return nullptr;
    }
    return close + 2;
}

} // namespace

// -1 with errno set when it cannot be opened.
int open_proc_file(int pid, const char *name) {
    char path[path_room];
    proc_path(path, pid, name);
    return open(path, O_RDONLY | O_CLOEXEC);
}

// The owner of /proc/<pid>/<name>, "" naming the process's own folder; false
// with errno set when it cannot be told.
bool proc_file_owner(int pid, const char *name, uid_t *owner) {
    char path[path_room];
    proc_path(path, pid, name);
    struct stat info {};
    const bool told = stat(path, &info) == 0;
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

bool status_hex(const char *status, const char *name, std::uint64_t *value) {
    const char *digits = status_value(status, name);
    if (digits == nullptr || hex_value(*digits) < 0) {
        return false;
    }
    *value = 0;
    for (; hex_value(*digits) >= 0; ++digits) {
        *value = (*value << 4) | static_cast<std::uint64_t>(hex_value(*digits));
    }
    return true;
}

bool status_decimal(const char *status, const char *name, long *value) {
    const char *digits = status_value(status, name);
    std::uint64_t read = 0;
    if (digits == nullptr || read_decimal(digits, &read) == nullptr) {
        return false;
    }
    *value = static_cast<long>(read);
    return true;
}

bool status_state(const char *status, char *state) {
    const char *letter = status_value(status, "State");
    if (letter == nullptr || *letter == '\0') {
        return false;
    }
    *state = *letter;
    return true;
}

// A task that has begun to exit reads as gone. The fields are walked once,
// since this runs for every signal.
bool stat_state_and_pending(const char *stat, char *state, std::uint64_t *pending) {
    const char *letter = stat_state(stat);
    const char *flags_at = skip_fields(letter, state_field, flags_field);
    std::uint64_t flags = 0;
    if (flags_at == nullptr || read_decimal(flags_at, &flags) == nullptr) {
        return false;
    }
    const char *pending_at = skip_fields(flags_at, flags_field, pending_field);
    if (pending_at == nullptr || read_decimal(pending_at, pending) == nullptr) {
        return false;
    }
    *state = (flags & exiting_flag) != 0 ? 'X' : *letter;
    return true;
}

// A zombie has ended but is not yet reaped: a signal to it succeeds and
// vanishes.
bool is_gone_state(char state) {
    return state == 'Z' || state == 'X';
}

// The limit is the server's user's, whoever reads it, and the file may be
// read by every user.
bool pending_signals_limit(int pid, t_proc_text *file, unsigned long *limit) {
    const int fd = open_proc_file(pid, "limits");
    const bool read = fd >= 0 && read_proc_file(fd, file);
    if (fd >= 0) {
        close(fd);
    }
    if (!read) {
        return false;
    }
    constexpr const char name[] = "Max pending signals";
    const char *line = file->text;
    while (line != nullptr && !starts_with(line, name)) {
        line = qe_strchr(line, '\n');
        line = line != nullptr ? line + 1 : nullptr;
    }
    if (line == nullptr) {
        return false;
    }
    const char *soft = line + sizeof name - 1;
    while (*soft == ' ') {
        ++soft;
    }
    if (starts_with(soft, "unlimited")) {
        *limit = ULONG_MAX;
        return true;
    }
    std::uint64_t value = 0;
    if (read_decimal(soft, &value) == nullptr) {
        return false;
    }
    *limit = static_cast<unsigned long>(value);
    return true;
}
