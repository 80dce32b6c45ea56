#ifndef PROGRAM_TRACE_HPP
#define PROGRAM_TRACE_HPP

// Halts a program started with Options::traced at an exact point of a send,
// so that a test can kill it there, or stop its receiver: the program runs
// under this process's trace, which sees each of its system calls. Timing
// cannot hit a given bit of a send that paces a bit in microseconds.

#include "program_runner.hpp"

namespace runner {

// Waits for the traced program to halt once it has been started, before any
// of its own code runs; false, with the program killed and reaped, when it
// has not within a few seconds.
bool halt_at_start(Started *started);

// Lets the halted program run until it is about to send its signal number
// bit of SIGUSR1 and SIGUSR2 (0 for its first) and halts it there, before
// that signal goes: every signal before it has been sent. Once for each
// program; false when it ends first, or has not come so far within
// timeout_ms.
bool halt_before_bit(Started *started, int bit, int timeout_ms);

// Lets the halted program go on, no longer traced.
bool release(Started *started);

} // namespace runner

#endif
