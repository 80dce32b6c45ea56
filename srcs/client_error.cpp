#include <cstdlib>
#include <unistd.h>

#include "client.hpp"
#include "libqe.hpp"

// Nothing useful is left to do when the error output itself fails.
void put_error(const char *text) {
    const ssize_t ignored = write(2, text, qe_strlen(text));
    static_cast<void>(ignored);
}

void put_error_number(long n) {
    char *digits = qe_itoa(n);
    if (digits != nullptr) {
        put_error(digits);
    }
    std::free(digits);
}
