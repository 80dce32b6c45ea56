#ifndef QUEUED_VALUES_HPP
#define QUEUED_VALUES_HPP

// The queued and wide values of a message as this project's client sends
// them: three or 28 bytes a value, the first value flagged as the message's
// first, the last as its end; an empty message is one value of no bytes with
// both flags.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>
#include <unistd.h>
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

// The information of a wide value as a sender queues it.
inline siginfo_t wide_value(const std::string &bytes, bool first, bool end, int code = SI_QUEUE) {
    siginfo_t info{};
    info.si_signo = wide_signal;
    info.si_code = code;
    info.si_pid = getpid();
    info.si_uid = getuid();
    put_wide_value(&info, reinterpret_cast<const unsigned char *>(bytes.data()),
                   static_cast<unsigned int>(bytes.size()), first, end);
    return info;
}

inline std::vector<siginfo_t> wide_values_of(const std::string &text, bool with_end = true) {
    std::vector<siginfo_t> values;
    std::size_t at = 0;
    do {
        const std::string bytes = text.substr(at, wide_bytes_most);
        at += bytes.size();
        values.push_back(wide_value(bytes, values.empty(), with_end && at == text.size()));
    } while (at < text.size());
    return values;
}

} // namespace queued

#endif
