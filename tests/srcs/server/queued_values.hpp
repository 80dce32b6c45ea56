#ifndef QUEUED_VALUES_HPP
#define QUEUED_VALUES_HPP

// The queued values of a message as this project's client sends them: three
// bytes a value, the first value flagged as the message's first, the last as
// its end; an empty message is one value of no bytes with both flags.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "velnor.hpp"

namespace queued {

inline std::vector<std::uint64_t> values_of(const std::string &text, bool with_end = true) {
    std::vector<std::uint64_t> values;
    std::size_t at = 0;
    do {
        const auto count =
            static_cast<unsigned int>(std::min<std::size_t>(queued_bytes_most, text.size() - at));
        const auto *bytes = reinterpret_cast<const unsigned char *>(text.data() + at);
        at += count;
        values.push_back(queued_value(bytes, count, values.empty(), with_end && at == text.size()));
    } while (at < text.size());
    return values;
}

} // namespace queued

#endif
