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

// Its bit in a signal mask line of the status file.
constexpr unsigned long bit_of(int sig_num) {
    return 1UL << (sig_num - 1);
}

} // namespace

bool senders_held(pid_t pid) {
    constexpr unsigned long both = bit_of(SIGUSR1) | bit_of(SIGUSR2);
    const std::optional<unsigned long> mask = runner::status_mask(pid, "SigBlk");
    return mask && ((*mask & both) == both || (*mask & bit_of(queued_signal)) != 0);
}

bool queued_held(pid_t pid) {
    const std::optional<unsigned long> mask = runner::status_mask(pid, "SigBlk");
    return mask && (*mask & bit_of(queued_signal)) != 0;
}

bool queued_pending(pid_t pid) {
    const std::optional<unsigned long> process = runner::status_mask(pid, "ShdPnd");
    const std::optional<unsigned long> thread = runner::status_mask(pid, "SigPnd");
    return ((process.value_or(0) | thread.value_or(0)) & bit_of(queued_signal)) != 0;
}

bool catches(pid_t pid, int sig_num) {
    const std::optional<unsigned long> mask = runner::status_mask(pid, "SigCgt");
    return mask && (*mask & bit_of(sig_num)) != 0;
}

// The file starts with the number of the system call the thread waits in.
bool sleeps_for_a_bit(pid_t pid) {
    const std::optional<std::string> text = proc_text(pid, "syscall");
    if (!text) {
        return false;
    }
    std::istringstream fields(*text);
    long number = -1;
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
    for (int field = 3; field < 14; ++field) {
        fields >> skipped;
    }
    long user = 0;
    long system = 0;
    if (!(fields >> user >> system)) {
        return std::nullopt;
    }
    return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
}

bool wait_until_held(pid_t pid, int timeout_ms) {
    return wait_until(pid, senders_held, timeout_ms);
}

bool wait_until_queued_held(pid_t pid, int timeout_ms) {
    return wait_until(pid, queued_held, timeout_ms);
}

bool wait_until_asleep(pid_t pid, int timeout_ms) {
    return wait_until(pid, sleeps_for_a_bit, timeout_ms);
}

} // namespace server_state
