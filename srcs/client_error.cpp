#include <cstdlib>
#include <cstring>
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

// Also for a zombie, which takes no signal although kill still succeeds.
void put_cannot_signal(int server_pid, int reason) {
    put_error("client: cannot signal process ");
    put_error_number(server_pid);
    put_error(": ");
    put_error(std::strerror(reason));
    put_error("\n");
}

void put_lost_check(int server_pid, const char *file, const char *reason) {
    put_error("client: lost the delivery check of server ");
    put_error_number(server_pid);
    put_error(": cannot read /proc/");
    put_error_number(server_pid);
    put_error("/");
    put_error(file);
    put_error(": ");
    put_error(reason);
    put_error("\n");
}
