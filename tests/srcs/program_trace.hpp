#ifndef PROGRAM_TRACE_HPP
#define PROGRAM_TRACE_HPP

// Halts a program started with Options::traced at an exact point of a send,
// so that a test can kill it there, or stop its receiver: the program runs
// under this process's trace, which sees each of its system calls. Timing
// cannot hit a given bit of a send that paces a bit in microseconds, nor a
// given signal of one that queues them without a pause.

#include <optional>

#include "program_runner.hpp"

namespace runner {

// Waits for the traced program to halt once it has been started, before any
// of its own code runs; false, with the program killed and reaped, when it
// has not within a few seconds.
bool halt_at_start(Started *started);

// Where a halted program is let run to: once sent of the signals counted
// have gone, at the system call that sends the next one, or, given a call,
// at the first call of that number after them (the look at the receiver
// that follows a window of queued signals, say). Counted are sig_num, or
// SIGUSR1 and SIGUSR2 alike where it is 0.
// Given a descriptor in waits_on instead, the call is the first that reads
// it or polls it (as its first entry): a wait for input, whichever call the
// program makes it with.
struct Halt {
    int sig_num = 0;
    int sent = 0;
    std::optional<long> call = std::nullopt;
    std::optional<int> waits_on = std::nullopt;
};

// Lets the halted program run to the halt and halts it there, before that
// call is made: every signal before it has been sent. Signals are counted
// from where the program is halted: at its start, or at a call that sends
// nothing, from which it may be let run to another halt. False when it ends
// first, or has not come so far within timeout_ms.
bool halt_at(Started *started, const Halt &halt, int timeout_ms);

// The same before its signal number bit of SIGUSR1 and SIGUSR2 (0 for its
// first), once for each program.
bool halt_before_bit(Started *started, int bit, int timeout_ms);

// Lets the halted program go on, no longer traced.
bool release(Started *started);

// At the call where halt_at halted the program: sig_num lands just before
// the call is made, as if it had come between the program's last look at
// its signals and the call, and the program goes on, no longer traced: the
// call is skipped, the signal sent, and the call made again once the
// signal is taken. False where this build cannot move a call (it moves them
// on x86-64 only), or when the program has ended.
bool signal_before_call(Started *started, int sig_num);

} // namespace runner

#endif
