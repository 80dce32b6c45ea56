#include "libqe.hpp"

// Plus stage (reduced: passes the print on).
char *qe_plus(const char *s, char *print, const char *type) {
    static_cast<void>(s);
    static_cast<void>(type);
    return print;
}

// Sharp stage (reduced: passes the print on).
char *qe_sharp(const char *s, char *print, const char *type) {
    static_cast<void>(s);
    static_cast<void>(type);
    return print;
}

// Sharp-again stage (reduced: passes the print on).
char *qe_sharp_again(const char *s, char *print, const char *type) {
    static_cast<void>(s);
    static_cast<void>(type);
    return print;
}

// Space stage (reduced: passes the print on).
char *qe_space(const char *s, char *print, const char *type, int *size) {
    static_cast<void>(s);
    static_cast<void>(type);
    static_cast<void>(size);
    return print;
}
