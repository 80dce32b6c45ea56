#ifndef QUEUED_SENDER_HPP
#define QUEUED_SENDER_HPP

// The test process as a sender on the queued wire, standing in for the
// client: it queues the values itself with sigqueue.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace queued {

// Queues each value to pid as the client does: after every in_flight values
// it waits until the queued signal no longer waits at pid, and while the
// signal queue is full (EAGAIN) it waits and tries again, dropping nothing.
// False when a value cannot be queued for another reason, or timeout_ms
// passes first.
bool send(pid_t pid, const std::vector<std::uint64_t> &values, int timeout_ms,
          std::size_t in_flight = 64);

// The values of text, with its end or without it, as a sender that vanished.
bool send_message(pid_t pid, const std::string &text, int timeout_ms, bool with_end = true);

} // namespace queued

#endif
