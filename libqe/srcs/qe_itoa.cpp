#include "libqe.hpp"
#include "qe_digits.hpp"

// The text is laid into a local array, so that it is allocated once at its
// length.
char *qe_itoa(long n) {
    char text[qe_long_text_room];
    char *end = text + sizeof text;
    return qe_number_text(qe_lay_decimal(n, end), end);
}
