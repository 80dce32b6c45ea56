#include "server_values.hpp"

#include <cstdint>

namespace {

void read_queued(const siginfo_t *info, t_carried *value) {
    const auto bits =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr));
    value->count = queued_count(bits);
    for (unsigned int i = 0; i < value->count; ++i) {
        value->bytes[i] = queued_byte(bits, i);
    }
    value->first = (bits & queued_first_of_message) != 0;
    value->end = (bits & queued_end_of_message) != 0;
}

void read_wide(const siginfo_t *info, t_carried *value) {
    const std::uint32_t framing = wide_framing_of(info);
    value->count = wide_count(framing);
    for (unsigned int i = 0; i < value->count; ++i) {
        value->bytes[i] = wide_payload_byte(info, i);
    }
    value->first = (framing & wide_first_of_message) != 0;
    value->end = (framing & wide_end_of_message) != 0;
}

} // namespace

bool read_carried(int sig_num, const siginfo_t *info, t_carried *value) {
    if (info == nullptr || info->si_code != SI_QUEUE) {
        return false;
    }
    if (sig_num == queued_signal &&
        is_queued_value(static_cast<std::uint64_t>(
            reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr)))) {
        read_queued(info, value);
    } else if (sig_num == wide_signal && is_wide_value(info)) {
        read_wide(info, value);
    } else {
        return false;
    }
    value->sender = info->si_pid;
    return true;
}
