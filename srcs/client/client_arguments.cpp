#include <climits>

#include "client.hpp"
#include "libqe.hpp"

namespace {

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// qe_atoi wraps values beyond an int, so the digits are bounded before it
// reads them: "4294967297" must not become process 1. Only white space may
// follow them (a pid read from a file ends in a newline): "1.5" or "$A $B"
// must not signal some other process.
bool denotes_one_int(const char *text) {
    while (is_blank(*text)) {
        ++text;
    }
    if (*text == '+') {
        ++text;
    }
    if (!is_digit(*text)) {
        return false;
    }
    long value = 0;
    for (; is_digit(*text); ++text) {
        value = value * 10 + (*text - '0');
        if (value > INT_MAX) {
            return false;
        }
    }
    while (is_blank(*text)) {
        ++text;
    }
    return *text == '\0';
}

} // namespace

// The process id, or 0 when the text denotes none from 1 to INT_MAX.
int parse_pid(const char *text) {
    if (!denotes_one_int(text)) {
        return 0;
    }
    const int pid = qe_atoi(text);
    return pid > 0 ? pid : 0;
}

// The wire carries seven bits, and a byte of 128 or more would arrive changed,
// or as a terminator that splits the message.
bool is_seven_bit_text(const char *msg) {
    for (; *msg != '\0'; ++msg) {
        if (static_cast<unsigned char>(*msg) > 127) {
            return false;
        }
    }
    return true;
}
