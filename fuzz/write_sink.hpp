#ifndef WRITE_SINK_HPP
#define WRITE_SINK_HPP

// Answers the writes on descriptor 1 inside the process, for fuzz targets
// linked with -Wl,--wrap=write: a system call per byte would cap them at a
// few thousand runs a second. Writes on other descriptors go through.

#include <string_view>

namespace write_sink {

// bytes views the sink, so it holds until the next start().
struct Written {
    std::string_view bytes;
    int calls;
};

// From now on, every write on descriptor 1 lands in the sink, whole.
void start();

// Ends the capture and hands over what was written since start().
Written stop();

} // namespace write_sink

#endif
