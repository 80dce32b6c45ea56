#ifndef WRITE_SINK_HPP
#define WRITE_SINK_HPP

// Answers the writes on descriptor 1 inside the process, for fuzz targets
// linked with -Wl,--wrap=write: a system call per byte would cap them at a
// few thousand runs a second. Writes on other descriptors go through.

#include <string>

namespace write_sink {

struct Written {
    std::string bytes;
    int calls;
};

// From now on, every write on descriptor 1 lands in the sink, whole.
void start();

// Ends the capture and hands over what was written since start().
Written stop();

} // namespace write_sink

#endif
