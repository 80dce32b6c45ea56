#include "program_trace.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <thread>

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

// The stop at a system call, told from a signal by the bit that
// PTRACE_O_TRACESYSGOOD adds.
constexpr int syscall_stop = SIGTRAP | 0x80;

void *as_data(long value) {
    return reinterpret_cast<void *>(static_cast<std::intptr_t>(value));
}

// Waits for the next stop of the traced program; false when it ended, which
// reaps it, or when none came before deadline.
bool next_stop(Started *started, Clock::time_point deadline, int *status) {
    for (;;) {
        const pid_t done = waitpid(started->pid, status, WNOHANG);
        if (done == started->pid) {
            if (WIFSTOPPED(*status)) {
                return true;
            }
            started->pid = -1;
            return false;
        }
        if (done < 0 || Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// The signal that a call sends, 0 for a call that sends none.
long signal_sent(const __ptrace_syscall_info &call) {
    switch (call.entry.nr) {
    case SYS_kill:
    case SYS_rt_sigqueueinfo:
    case SYS_pidfd_send_signal:
        return static_cast<long>(call.entry.args[1]);
    case SYS_tgkill:
    case SYS_rt_tgsigqueueinfo:
        return static_cast<long>(call.entry.args[2]);
    default:
        return 0;
    }
}

// A read of fd, or a poll whose first entry is fd; the entry's descriptor
// is the first int of the program's array.
bool reads_or_polls(pid_t pid, const __ptrace_syscall_info &call, int fd) {
    const auto &args = call.entry.args;
    switch (call.entry.nr) {
    case SYS_read:
    case SYS_readv:
        return static_cast<int>(args[0]) == fd;
    case SYS_ppoll:
#ifdef SYS_poll
    case SYS_poll:
#endif
    {
        if (args[1] == 0) {
            return false;
        }
        errno = 0;
        const long word =
            ptrace(PTRACE_PEEKDATA, pid, as_data(static_cast<long>(args[0])), nullptr);
        int entry[sizeof word / sizeof(int)];
        std::memcpy(entry, &word, sizeof entry);
        return errno == 0 && entry[0] == fd;
    }
    default:
        return false;
    }
}

bool is_at_call(pid_t pid, const Halt &halt, const __ptrace_syscall_info &call, bool sending) {
    if (halt.waits_on) {
        return reads_or_polls(pid, call, *halt.waits_on);
    }
    return halt.call ? static_cast<long>(call.entry.nr) == *halt.call : sending;
}

bool is_counted(const Halt &halt, long sig_num) {
    if (halt.sig_num != 0) {
        return sig_num == halt.sig_num;
    }
    return sig_num == SIGUSR1 || sig_num == SIGUSR2;
}

} // namespace

bool halt_at_start(Started *started) {
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The exec stops a program that asked for the trace with SIGTRAP.
    if (next_stop(started, deadline, &status) && WSTOPSIG(status) == SIGTRAP &&
        ptrace(PTRACE_SETOPTIONS, started->pid, nullptr,
               as_data(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) == 0) {
        return true;
    }
    if (started->pid > 0) {
        kill(started->pid, SIGKILL);
        waitpid(started->pid, nullptr, 0);
        started->pid = -1;
    }
    return false;
}

bool halt_at(Started *started, const Halt &halt, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int sent = 0;
    bool sending = false;
    int passed_on = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, started->pid, nullptr, as_data(passed_on)) != 0) {
            return false;
        }
        passed_on = 0;
        int status = 0;
        if (!next_stop(started, deadline, &status)) {
            return false;
        }
        // A signal that comes to the program stops it first; it goes on to it.
        if (WSTOPSIG(status) != syscall_stop) {
            passed_on = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info call{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, started->pid, as_data(sizeof call), &call) <= 0) {
            return false;
        }
        if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
            sending = is_counted(halt, signal_sent(call));
            if (sent == halt.sent && is_at_call(started->pid, halt, call, sending)) {
                return true;
            }
        } else if (call.op == PTRACE_SYSCALL_INFO_EXIT) {
            // A refused send is tried again, or the program gives up.
            if (sending && call.exit.rval == 0) {
                ++sent;
            }
            sending = false;
        }
    }
}

bool halt_before_bit(Started *started, int bit, int timeout_ms) {
    return halt_at(started, {.sig_num = 0, .sent = bit, .call = std::nullopt}, timeout_ms);
}

bool release(Started *started) {
    return ptrace(PTRACE_DETACH, started->pid, nullptr, nullptr) == 0;
}

#if defined(__x86_64__)
// The call is skipped (no call has the number -1), and at its exit the
// program is put back on the call's instruction (two bytes), its number
// where the instruction reads it. The signal is taken on the way back to
// the program, before that instruction, unless the program has it blocked.
bool signal_before_call(Started *started, int sig_num) {
    user_regs_struct at_call{};
    if (ptrace(PTRACE_GETREGS, started->pid, nullptr, &at_call) != 0) {
        return false;
    }
    user_regs_struct skipped = at_call;
    skipped.orig_rax = static_cast<unsigned long long>(-1);
    int status = 0;
    if (ptrace(PTRACE_SETREGS, started->pid, nullptr, &skipped) != 0 ||
        ptrace(PTRACE_SYSCALL, started->pid, nullptr, nullptr) != 0 ||
        !next_stop(started, Clock::now() + std::chrono::seconds(10), &status) ||
        WSTOPSIG(status) != syscall_stop) {
        return false;
    }
    user_regs_struct again = at_call;
    again.rax = at_call.orig_rax;
    again.orig_rax = static_cast<unsigned long long>(-1);
    again.rip -= 2;
    return ptrace(PTRACE_SETREGS, started->pid, nullptr, &again) == 0 &&
           kill(started->pid, sig_num) == 0 && release(started);
}
#else
bool signal_before_call(Started *started, int sig_num) {
    static_cast<void>(started);
    static_cast<void>(sig_num);
    return false;
}
#endif

} // namespace runner
