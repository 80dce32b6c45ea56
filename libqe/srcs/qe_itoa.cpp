#include <cstdlib>

#include "libqe.hpp"

// n is never negated, so the most negative long converts without overflow.
char *qe_itoa(long n) {
    int count = n < 0 ? 2 : 1;
    for (long quotient = n / 10; quotient != 0; quotient /= 10) {
        ++count;
    }
    auto *text = static_cast<char *>(std::malloc(static_cast<std::size_t>(count) + 1));
    if (text == nullptr) {
        return nullptr;
    }
    text[count] = '\0';
    const long last = n % 10;
    text[count - 1] = static_cast<char>('0' + (last < 0 ? -last : last));
    long rest = n / 10;
    if (rest < 0) {
        rest = -rest;
    }
    for (int i = count - 2; rest != 0; --i) {
        text[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    if (n < 0) {
        text[0] = '-';
    }
    return text;
}
