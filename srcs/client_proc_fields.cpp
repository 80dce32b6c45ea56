#include "client.hpp"

namespace {

// Fields of stat: the state, the task's flags and its pending signals.
constexpr int state_field = 3;
constexpr int flags_field = 9;
constexpr int pending_field = 31;
// The kernel's flag of a task that has begun to exit: from then on, signals
// sent to it vanish and its pending ones may be dropped, yet its state reads
// as running until it is a zombie.
constexpr unsigned long exiting_flag = 0x4;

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
        const char *colon = line;
        for (const char *n = name; *n != '\0'; ++n) {
            ++colon;
        }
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

} // namespace

bool status_hex(const char *status, const char *name, unsigned long *value) {
    const char *digits = status_value(status, name);
    if (digits == nullptr || hex_value(*digits) < 0) {
        return false;
    }
    *value = 0;
    for (; hex_value(*digits) >= 0; ++digits) {
        *value = (*value << 4) | static_cast<unsigned long>(hex_value(*digits));
    }
    return true;
}

bool status_decimal(const char *status, const char *name, long *value) {
    const char *digits = status_value(status, name);
    if (digits == nullptr || *digits < '0' || *digits > '9') {
        return false;
    }
    *value = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
        *value = *value * 10 + (*digits - '0');
    }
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

namespace {

// The command name in parentheses may hold blanks and parentheses of its
// own, so the fields are counted from the last ')'. Null when there are
// fewer fields.
const char *stat_field(const char *stat, int number) {
    const char *close = nullptr;
    for (const char *c = stat; *c != '\0'; ++c) {
        if (*c == ')') {
            close = c;
        }
    }
    if (close == nullptr || close[1] != ' ' || close[2] == '\0') {
        return nullptr;
    }
    const char *field = close + 2;
    for (int at = state_field; at < number; ++at) {
        while (*field != ' ' && *field != '\0') {
            ++field;
        }
        if (*field == '\0') {
            return nullptr;
        }
        ++field;
    }
    return field;
}

bool stat_decimal(const char *stat, int number, unsigned long *value) {
    const char *field = stat_field(stat, number);
    if (field == nullptr || *field < '0' || *field > '9') {
        return false;
    }
    *value = 0;
    for (; *field >= '0' && *field <= '9'; ++field) {
        *value = *value * 10 + static_cast<unsigned long>(*field - '0');
    }
    return true;
}

} // namespace

// A task that has begun to exit reads as gone.
bool stat_state_and_pending(const char *stat, char *state, unsigned long *pending) {
    const char *letter = stat_field(stat, state_field);
    unsigned long flags = 0;
    if (letter == nullptr || !stat_decimal(stat, flags_field, &flags) ||
        !stat_decimal(stat, pending_field, pending)) {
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
