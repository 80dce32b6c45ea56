#include <cstdlib>
#include <cstring>

#include "libqe.hpp"

// The magnitude is taken in unsigned arithmetic, so the most negative long
// converts without overflow. Its digits are laid from the last into a local
// array, one division each, so that the text is allocated once at its size;
// the C library's copy is called directly, as a second call costs more than
// these few bytes.
char *qe_itoa(long n) {
    unsigned long rest =
        n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    char reversed[20]; // the digits of a 64-bit magnitude
    int count = 0;
    do {
        reversed[19 - count] = static_cast<char>('0' + rest % 10);
        rest /= 10;
        ++count;
    } while (rest != 0);
    const int sign = n < 0 ? 1 : 0;
    auto *text = static_cast<char *>(std::malloc(static_cast<std::size_t>(sign + count) + 1));
    if (text == nullptr) {
        return nullptr;
    }
    if (sign == 1) {
        text[0] = '-';
    }
    std::memcpy(text + sign, reversed + 20 - count, static_cast<std::size_t>(count));
    text[sign + count] = '\0';
    return text;
}
