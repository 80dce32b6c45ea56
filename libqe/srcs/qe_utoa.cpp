#include "libqe.hpp"
#include "qe_digits.hpp"

// The digits are laid into a local array, so that the text is allocated once
// at its length.
char *qe_utoa(unsigned long n) {
    char text[20]; // the digits of a 64-bit value
    char *end = text + sizeof text;
    return qe_number_text(qe_lay_digits(n, qe_decimal_digits, 10, end), end);
}
