#include <cstdarg>

#include "libqe.hpp"

// The memory forms: the one driver, with buf for its sink.

namespace {

int format_into(char *buf, std::size_t size, const char *format, std::va_list *ap) {
    t_qe_sink sink{true, -1, buf, size > 0 ? size - 1 : 0};
    const int length = qe_format(&sink, format, ap);
    if (size > 0) {
        *sink.buffer = '\0';
    }
    return length;
}

} // namespace

int qe_vsnprintf(char *buf, std::size_t size, const char *format, std::va_list ap) {
    // The driver takes the list by address, which a va_list parameter has not.
    std::va_list args;
    va_copy(args, ap);
    const int length = format_into(buf, size, format, &args);
    va_end(args);
    return length;
}

int qe_snprintf(char *buf, std::size_t size, const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    const int length = format_into(buf, size, format, &ap);
    va_end(ap);
    return length;
}
