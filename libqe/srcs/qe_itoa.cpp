#include "libqe.hpp"
#include "qe_digits.hpp"

// The magnitude is taken in unsigned arithmetic, so the most negative long
// converts without overflow.
char *qe_itoa(long n) {
    const unsigned long magnitude =
        n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    char text[21]; // a sign and the digits of a 64-bit magnitude
    char *end = text + sizeof text;
    char *first = qe_lay_digits(magnitude, "0123456789", 10, end);
    if (n < 0) {
        *--first = '-';
    }
    return qe_number_text(first, end);
}
