#include <cstdlib>

#include "libqe.hpp"

// Precision stage (reduced: no precision handling yet).
char *qe_precision(char *s, char *print, const char *type) {
    static_cast<void>(s);
    static_cast<void>(type);
    return print;
}

// Width stage (reduced: sets size from the print alone).
char *qe_width(char *s, char *print, int *size, const char *type) {
    static_cast<void>(s);
    if (print == nullptr) {
        return nullptr;
    }
    const int zero = (print[0] == '\0' && qe_strchr(type, 'c') != nullptr) ? 1 : 0;
    *size = static_cast<int>(qe_strlen(print)) + zero;
    return print;
}

// The fixed chain of flag stages; a null print passes through every later step.
char *qe_flag_transform(char *s, char *print, const char *type, int *size) {
    print = qe_precision(s, print, type);
    print = qe_plus(s, print, type);
    print = qe_sharp(s, print, type);
    if (print != nullptr && qe_strchr(type, 'p') != nullptr) {
        char *prefix = qe_strdup("0x");
        char *prefixed = prefix == nullptr ? nullptr : qe_concat_free(prefix, print);
        if (prefixed == nullptr) {
            std::free(prefix);
            std::free(print);
        }
        print = prefixed;
    }
    print = qe_width(s, print, size, type);
    print = qe_sharp_again(s, print, type);
    return qe_space(s, print, type, size);
}
