#include <cstdarg>

#include "libqe.hpp"

// The descriptor forms: the one driver, with a descriptor for its sink.

namespace {

int format_to(int fd, const char *format, std::va_list *ap) {
    t_qe_sink sink{false, fd, nullptr, 0};
    return qe_format(&sink, format, ap);
}

// The driver takes the list by address, which a va_list parameter has not.
int format_copy_to(int fd, const char *format, std::va_list ap) {
    std::va_list args;
    va_copy(args, ap);
    const int length = format_to(fd, format, &args);
    va_end(args);
    return length;
}

} // namespace

int qe_vdprintf(int fd, const char *format, std::va_list ap) {
    return format_copy_to(fd, format, ap);
}

int qe_vprintf(const char *format, std::va_list ap) {
    return format_copy_to(1, format, ap);
}

int qe_dprintf(int fd, const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    const int length = format_to(fd, format, &ap);
    va_end(ap);
    return length;
}

int qe_printf(const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    const int length = format_to(1, format, &ap);
    va_end(ap);
    return length;
}
