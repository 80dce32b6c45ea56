#include <cstdarg>

#include "libqe.hpp"

// The descriptor forms: the one driver, with a descriptor for its sink.

int qe_vdprintf(int fd, const char *format, std::va_list ap) {
    t_qe_sink sink{false, fd, nullptr, 0};
    // The driver takes the list by address, which a va_list parameter has not.
    std::va_list args;
    va_copy(args, ap);
    const int length = qe_format(&sink, format, &args);
    va_end(args);
    return length;
}

int qe_dprintf(int fd, const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    const int length = qe_vdprintf(fd, format, ap);
    va_end(ap);
    return length;
}

int qe_vprintf(const char *format, std::va_list ap) {
    return qe_vdprintf(1, format, ap);
}

int qe_printf(const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    const int length = qe_vdprintf(1, format, ap);
    va_end(ap);
    return length;
}
