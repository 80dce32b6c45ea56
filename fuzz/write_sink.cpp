#include "write_sink.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

extern "C" ssize_t __real_write(int fd, const void *buf, std::size_t count);

namespace {

// A fixed block: the sink must not allocate, since a target may be failing
// malloc on purpose while it writes. The targets bound what one call prints.
char sink[1 << 22];
std::size_t used = 0;
int calls = 0;
bool capturing = false;

} // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buf, std::size_t count) {
    if (fd != 1 || !capturing) {
        return __real_write(fd, buf, count);
    }
    if (count > sizeof sink - used) {
        std::fputs("write sink: full\n", stderr);
        std::abort();
    }
    // The printer writes one byte a call: a load checked in line costs less
    // than a call to the sanitizer's memcpy, and checks the same.
    if (count == 1) {
        sink[used] = *static_cast<const char *>(buf);
    } else {
        std::memcpy(sink + used, buf, count);
    }
    used += count;
    ++calls;
    return static_cast<ssize_t>(count);
}

namespace write_sink {

void start() {
    capturing = true;
    used = 0;
    calls = 0;
}

Written stop() {
    capturing = false;
    return {std::string_view(sink, used), calls};
}

} // namespace write_sink
