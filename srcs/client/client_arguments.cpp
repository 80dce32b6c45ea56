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
    std::int64_t value = 0;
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

// An argument that begins with '-' and no digit.
bool is_option(const char *arg) {
    return arg[0] == '-' && arg[1] != '\0' && !is_digit(arg[1]);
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

// Options come before the process id, so that every message, "-" or
// "--help" among them, is sent as it stands; "--" ends them. A process id
// never begins with '-', but "-5" is refused as one, as it always was.
t_request read_request(int ac, char **av) {
    t_request request{};
    int at = 1;
    for (; at < ac && is_option(av[at]); ++at) {
        const char *option = av[at];
        if (qe_strcmp(option, "--") == 0) {
            ++at;
            break;
        }
        if (qe_strcmp(option, "--stdin") == 0) {
            request.from_stdin = true;
        } else if (qe_strcmp(option, "--seven-bit") == 0) {
            request.seven_bit = true;
        } else {
            request.kind = qe_strcmp(option, "--help") == 0      ? e_request::help
                           : qe_strcmp(option, "--version") == 0 ? e_request::version
                                                                 : e_request::unknown_option;
            request.option = option;
            return request;
        }
    }
    const int left = ac - at;
    if (left != (request.from_stdin ? 1 : 2)) {
        request.kind = e_request::usage;
        return request;
    }
    request.kind = e_request::send;
    request.pid_text = av[at];
    request.message = request.from_stdin ? nullptr : av[at + 1];
    return request;
}

// A byte 0 ends a message on either wire, and the 7-bit wire would change a
// byte from 128 up, or take it for a terminator that splits the message.
std::size_t first_unsendable(const char *text, std::size_t length, bool seven_bit) {
    for (std::size_t at = 0; at < length; ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == 0 || (seven_bit && byte > 127)) {
            return at;
        }
    }
    return length;
}
