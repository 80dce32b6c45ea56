#ifndef SERVER_STATE_HPP
#define SERVER_STATE_HPP

// What a test sees of a running server from outside, through /proc: whether
// it holds its senders, whether it sleeps waiting for a bit, and how much
// processor time it has used.

#include <optional>
#include <sys/types.h>

namespace server_state {

// Both signals blocked by the server's thread, as a full ring leaves them.
bool senders_held(pid_t pid);

// In sigsuspend, where only a signal wakes it.
bool sleeps_for_a_bit(pid_t pid);

// Its user and system time so far, to the kernel's tick.
std::optional<long> processor_time_ms(pid_t pid);

// Checks every few milliseconds, up to timeout_ms, until the server holds
// its senders, or sleeps.
bool wait_until_held(pid_t pid, int timeout_ms);
bool wait_until_asleep(pid_t pid, int timeout_ms);

} // namespace server_state

#endif
