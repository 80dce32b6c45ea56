/*
 * Puts signal values into another process's kernel queue with rt_sigqueueinfo, which takes a whole
 * siginfo_t from the sender. A text is first turned into a list of them, and both wires then share
 * one windowed loop. One deadline, set as that loop starts, covers its waits and retries together.
 * After a false, the values queued before it stay queued, so the receiver may hold part of a
 * message.
 */
#include "queued_sender.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "queued_values.hpp"
#include "server_state.hpp"
#include "velnor.hpp"

namespace queued {

namespace {

using Clock = std::chrono::steady_clock;

bool queue_one(pid_t pid, siginfo_t info, Clock::time_point deadline) {
    auto pause = std::chrono::microseconds(50);
    while (syscall(SYS_rt_sigqueueinfo, pid, info.si_signo, &info) != 0) {
        // Looked at only after a failed try, so each value gets at least one, even past the
        // deadline.
        if (errno != EAGAIN || Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        // Doubles from 50 to 6400 microseconds, then stays at 10,000.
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

siginfo_t info_of(std::uint64_t value) {
    siginfo_t info{};
    info.si_signo = queued_signal;
    // To another process the kernel accepts only negative codes from this call, and SI_QUEUE is
    // one.
    info.si_code = SI_QUEUE;
    info.si_pid = getpid();
    info.si_uid = getuid();
    info.si_value.sival_ptr = reinterpret_cast<void *>(static_cast<std::uintptr_t>(value));
    return info;
}

} // namespace

bool send_infos(pid_t pid, const std::vector<siginfo_t> &infos, int timeout_ms,
                std::size_t in_flight) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (std::size_t i = 0; i < infos.size(); ++i) {
        // With 64 in flight, 130 values wait before indexes 64 and 128 but not after the last, so
        // true means queued, not yet taken. A zero in_flight would divide by zero at the second
        // value.
        if (i != 0 && i % in_flight == 0 && !wait_until_taken(pid, deadline)) {
            return false;
        }
        if (!queue_one(pid, infos[i], deadline)) {
            return false;
        }
    }
    return true;
}

bool send(pid_t pid, const std::vector<std::uint64_t> &values, int timeout_ms,
          std::size_t in_flight) {
    std::vector<siginfo_t> infos;
    infos.reserve(values.size());
    for (const std::uint64_t value : values) {
        infos.push_back(info_of(value));
    }
    return send_infos(pid, infos, timeout_ms, in_flight);
}

bool send_message(pid_t pid, const std::string &text, int timeout_ms, bool with_end, Wire wire) {
    if (wire == Wire::wide) {
        return send_infos(pid, wide_values_of(text, with_end), timeout_ms);
    }
    return send(pid, values_of(text, with_end), timeout_ms);
}

} // namespace queued
