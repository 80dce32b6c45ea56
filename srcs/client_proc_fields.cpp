#include "client.hpp"

namespace {

// Field 31 of stat, counted from the state, field 3.
constexpr int pending_after_state = 31 - 3;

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

// The command name in parentheses may hold blanks and parentheses of its
// own, so the fields are counted from the last ')'.
bool stat_state_and_pending(const char *stat, char *state, unsigned long *pending) {
    const char *close = nullptr;
    for (const char *c = stat; *c != '\0'; ++c) {
        if (*c == ')') {
            close = c;
        }
    }
    if (close == nullptr || close[1] != ' ' || close[2] == '\0') {
        return false;
    }
    const char *field = close + 2;
    *state = *field;
    for (int skipped = 0; skipped < pending_after_state; ++skipped) {
        while (*field != ' ' && *field != '\0') {
            ++field;
        }
        if (*field == '\0') {
            return false;
        }
        ++field;
    }
    if (*field < '0' || *field > '9') {
        return false;
    }
    *pending = 0;
    for (; *field >= '0' && *field <= '9'; ++field) {
        *pending = *pending * 10 + static_cast<unsigned long>(*field - '0');
    }
    return true;
}

// A zombie has ended but is not yet reaped: a signal to it succeeds and
// vanishes.
bool is_gone_state(char state) {
    return state == 'Z' || state == 'X';
}
