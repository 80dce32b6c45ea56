#ifndef SERVER_STATE_HPP
#define SERVER_STATE_HPP

// What a test sees of a running server from outside, through /proc: whether
// it holds its senders, whether it sleeps waiting for a bit, and how much
// processor time it has used.

#include <optional>
#include <sys/types.h>

namespace server_state {

// Senders held by the server's thread, on either wire: both SIGUSR1 and
// SIGUSR2 blocked, as a full ring leaves them, or the queued signal, as a
// ring short of room for one more of its values leaves it.
bool senders_held(pid_t pid);
// The queued signal alone: blocked; waiting for the server, sent to it or to
// its thread; caught, which is how the server offers the queued wire.
bool queued_held(pid_t pid);
bool queued_pending(pid_t pid);
bool catches(pid_t pid, int sig_num);

// In sigsuspend, where only a signal wakes it.
bool sleeps_for_a_bit(pid_t pid);

// Its user and system time so far, to the kernel's tick.
std::optional<long> processor_time_ms(pid_t pid);

// Checks every few milliseconds, up to timeout_ms, until the server holds
// its senders, or sleeps.
bool wait_until_held(pid_t pid, int timeout_ms);
bool wait_until_queued_held(pid_t pid, int timeout_ms);
bool wait_until_asleep(pid_t pid, int timeout_ms);

} // namespace server_state

#endif
