#include <cstdlib>
#include <cstring>

#include "libqe.hpp"

// The digits are laid from the last into a local array, one division each,
// so that the text is allocated once at its size.
char *qe_utoa(unsigned long n) {
    char reversed[20]; // the digits of a 64-bit value
    int count = 0;
    do {
        reversed[19 - count] = static_cast<char>('0' + n % 10);
        n /= 10;
        ++count;
    } while (n != 0);
    auto *text = static_cast<char *>(std::malloc(static_cast<std::size_t>(count) + 1));
    if (text == nullptr) {
        return nullptr;
    }
    std::memcpy(text, reversed + 20 - count, static_cast<std::size_t>(count));
    text[count] = '\0';
    return text;
}
