/*
 * Answers questions about a running process from what the kernel shows of it: the signals it
 * blocks, has pending or catches, the system call it waits in, and its processor time. Each
 * question is a single look, which may be out of date by the time it returns. The wait functions
 * repeat one such look through a shared polling loop until it holds or the time runs out.
 */
#include "server_state.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "program_runner.hpp"
#include "velnor.hpp"

namespace server_state {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> proc_text(pid_t pid, const char *file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks before it checks the clock, so a timeout of 0 still gets one look. A state that comes and
// goes within the 2 ms pause can be missed.
bool wait_until(pid_t pid, bool (*reached)(pid_t), int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reached(pid)) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

bool senders_held(pid_t pid) {
    constexpr unsigned long both = runner::mask_bit(SIGUSR1) | runner::mask_bit(SIGUSR2);
    const std::optional<unsigned long> mask = runner::status_mask(pid, "SigBlk");
    // One blocked signal of the two is not enough, and an unreadable mask counts as not held.
    return mask && (*mask & both) == both;
}

bool queued_pending(pid_t pid) {
    return runner::any_pending(pid,
                               runner::mask_bit(queued_signal) | runner::mask_bit(wide_signal));
}

bool catches(pid_t pid, int sig_num) {
    const std::optional<unsigned long> mask = runner::status_mask(pid, "SigCgt");
    return mask && (*mask & runner::mask_bit(sig_num)) != 0;
}

// The file starts with the number of the system call the thread waits in.
bool sleeps_for_a_bit(pid_t pid) {
    const std::optional<std::string> text = proc_text(pid, "syscall");
    if (!text) {
        return false;
    }
    std::istringstream fields(*text);
    long number = -1;
    // A thread that is not blocked shows the word "running" here, so the extraction fails and the
    // answer is false.
    return fields >> number && number == SYS_rt_sigsuspend;
}

// utime and stime are fields 14 and 15; the name, field 2, may hold blanks
// and parentheses, so the count starts after its last parenthesis.
std::optional<long> processor_time_ms(pid_t pid) {
    const std::optional<std::string> text = proc_text(pid, "stat");
    if (!text) {
        return std::nullopt;
    }
    const std::size_t name_end = text->rfind(')');
    if (name_end == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text->substr(name_end + 1));
    std::string skipped;
    // The text now begins at field 3, so eleven fields are skipped.
    for (int field = 3; field < 14; ++field) {
        fields >> skipped;
    }
    long user = 0;
    long system = 0;
    if (!(fields >> user >> system)) {
        return std::nullopt;
    }
    // Multiplying first keeps the fraction: at 100 ticks a second, 7 ticks give 70 ms, not 0.
    return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
}

bool wait_until_held(pid_t pid, int timeout_ms) {
    return wait_until(pid, senders_held, timeout_ms);
}

bool wait_until_queued_pending(pid_t pid, int timeout_ms) {
    return wait_until(pid, queued_pending, timeout_ms);
}

bool wait_until_asleep(pid_t pid, int timeout_ms) {
    return wait_until(pid, sleeps_for_a_bit, timeout_ms);
}

} // namespace server_state
