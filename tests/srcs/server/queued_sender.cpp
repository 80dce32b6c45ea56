#include "queued_sender.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "queued_values.hpp"
#include "server_state.hpp"
#include "velnor.hpp"

namespace queued {

namespace {

using Clock = std::chrono::steady_clock;

bool queue_one(pid_t pid, std::uint64_t value, Clock::time_point deadline) {
    sigval carried{};
    carried.sival_ptr = reinterpret_cast<void *>(static_cast<std::uintptr_t>(value));
    auto pause = std::chrono::microseconds(50);
    while (sigqueue(pid, queued_signal, carried) != 0) {
        if (errno != EAGAIN || Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10'000));
    }
    return true;
}

bool wait_until_taken(pid_t pid, Clock::time_point deadline) {
    while (server_state::queued_pending(pid)) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

} // namespace

bool send(pid_t pid, const std::vector<std::uint64_t> &values, int timeout_ms,
          std::size_t in_flight) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0 && i % in_flight == 0 && !wait_until_taken(pid, deadline)) {
            return false;
        }
        if (!queue_one(pid, values[i], deadline)) {
            return false;
        }
    }
    return true;
}

bool send_message(pid_t pid, const std::string &text, int timeout_ms, bool with_end) {
    return send(pid, values_of(text, with_end), timeout_ms);
}

} // namespace queued
