#include <cstdlib>

#include "libqe.hpp"

namespace {

// Both the prefix copy and print are released when the join cannot be made.
[[nodiscard]] char *prepend(const char *prefix, char *print) {
    char *copy = qe_strdup(prefix);
    if (copy == nullptr) {
        std::free(print);
        return nullptr;
    }
    char *joined = qe_concat_free(copy, print);
    if (joined == nullptr) {
        std::free(copy);
        std::free(print);
    }
    return joined;
}

bool has_hex_prefix(const char *print, const char *type) {
    return qe_strchrset(type, "xX") != nullptr && print[0] == '0' &&
           (print[1] == 'x' || print[1] == 'X');
}

// The width's digits are gone by now, so zero fill is read off the text: with no
// precision a value's digits never begin with '0' unless they are "0" alone, so
// a leading '0' with more digits behind it can only be fill.
bool is_zero_filled(const char *s, const char *print, const char *type) {
    if (qe_strchr(s, '.') != nullptr || qe_strchr(s, '-') != nullptr) {
        return false;
    }
    const char *digits = has_hex_prefix(print, type) ? print + 2 : print;
    return digits[0] == '0' && digits[1] != '\0';
}

} // namespace

char *qe_plus(const char *s, char *print, const char *type) {
    if (print == nullptr) {
        return nullptr;
    }
    if (qe_strchrset(type, "di") != nullptr && qe_strchr(s, '+') != nullptr &&
        qe_strchr(print, '-') == nullptr) {
        return prepend("+", print);
    }
    return print;
}

char *qe_sharp(const char *s, char *print, const char *type) {
    if (print == nullptr || qe_strchr(s, '#') == nullptr) {
        return print;
    }
    if (qe_strchr(type, 'x') != nullptr) {
        return prepend("0x", print);
    }
    if (qe_strchr(type, 'X') != nullptr) {
        return prepend("0X", print);
    }
    return print;
}

// Zero fill went in front of the prefix ("000xff"); its 'x' goes back to position 1.
char *qe_sharp_again(const char *s, char *print, const char *type) {
    if (print == nullptr || qe_strchr(s, '#') == nullptr || print[0] != '0' || print[1] != '0' ||
        qe_strchrset(type, "xX") == nullptr) {
        return print;
    }
    char *letter = qe_strchrset("xX", print);
    if (letter != nullptr) {
        print[1] = *letter;
        *letter = '0';
    }
    return print;
}

char *qe_space(const char *s, char *print, const char *type, int *size) {
    if (print == nullptr) {
        return nullptr;
    }
    if (print[0] == ' ' || qe_strchr(s, ' ') == nullptr || qe_strchrset(type, "diuxX") == nullptr ||
        print[0] == '-' || print[0] == '+') {
        return print;
    }
    if (is_zero_filled(s, print, type)) {
        // The space takes a fill zero's place; a "0x" prefix stays whole.
        if (has_hex_prefix(print, type)) {
            qe_memmove(print + 1, print, 2);
        }
        print[0] = ' ';
        return print;
    }
    print = prepend(" ", print);
    if (print == nullptr) {
        return nullptr;
    }
    *size += 1;
    // A left-aligned field gives up one trailing fill space; the blank just put
    // in front of an empty value is no fill.
    if (qe_strchr(s, '-') != nullptr && *size > 1 && print[*size - 1] == ' ') {
        *size -= 1;
    }
    return print;
}
