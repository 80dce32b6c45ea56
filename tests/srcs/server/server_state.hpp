#ifndef SERVER_STATE_HPP
#define SERVER_STATE_HPP

// What a test sees of a running server from outside, through /proc: whether
// it holds its senders, whether it sleeps waiting for a bit, and how much
// processor time it has used.

#include <optional>
#include <sys/types.h>

namespace server_state {

// The 7-bit senders held by the server's thread: both SIGUSR1 and SIGUSR2
// blocked, as a full ring leaves them. The queued carriers are blocked at
// all times but in the idle sleep, so a mask tells nothing of them.
bool senders_held(pid_t pid);
// A value of the queued or the wide wire waiting for the server, sent to it
// or to its thread; a signal caught, which is how the server offers a wire.
bool queued_pending(pid_t pid);
bool catches(pid_t pid, int sig_num);

// In sigsuspend, where only a signal wakes it.
bool sleeps_for_a_bit(pid_t pid);

// Its user and system time so far, to the kernel's tick.
std::optional<long> processor_time_ms(pid_t pid);

// Checks every few milliseconds, up to timeout_ms, until the server holds
// its 7-bit senders, has a queued value waiting, or sleeps.
bool wait_until_held(pid_t pid, int timeout_ms);
bool wait_until_queued_pending(pid_t pid, int timeout_ms);
bool wait_until_asleep(pid_t pid, int timeout_ms);

} // namespace server_state

#endif
