#ifndef QUEUED_SENDER_HPP
#define QUEUED_SENDER_HPP

// The test process as a sender on the queued or the wide wire, standing in
// for the client: it queues the values itself.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace queued {

enum class Wire { queued, wide };

// Queues each value's information to pid as the client does: after every
// in_flight values it waits until no queued carrier waits at pid, and while
// the signal queue is full (EAGAIN) it waits and tries again, dropping
// nothing. False when a value cannot be queued for another reason, or
// timeout_ms passes first.
bool send_infos(pid_t pid, const std::vector<siginfo_t> &infos, int timeout_ms,
                std::size_t in_flight = 64);
// The same for values of the queued wire.
bool send(pid_t pid, const std::vector<std::uint64_t> &values, int timeout_ms,
          std::size_t in_flight = 64);

// The values of text on the wire, with its end or without it, as a sender
// that vanished.
bool send_message(pid_t pid, const std::string &text, int timeout_ms, bool with_end = true,
                  Wire wire = Wire::queued);

} // namespace queued

#endif
