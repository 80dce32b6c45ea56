#include <cstdlib>

#include "libqe.hpp"

char *qe_utoa(unsigned long n) {
    int count = 1;
    for (unsigned long quotient = n / 10; quotient != 0; quotient /= 10) {
        ++count;
    }
    auto *text = static_cast<char *>(std::malloc(static_cast<std::size_t>(count) + 1));
    if (text == nullptr) {
        return nullptr;
    }
    text[count] = '\0';
    for (int i = count - 1; i >= 0; --i) {
        text[i] = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    return text;
}
