#ifndef QE_WRITE_BYTE_HPP
#define QE_WRITE_BYTE_HPP

// The library's one write step, shared by the number writers and the printer;
// not part of the library's interface.

#include <cstddef>

// Writes the byte c to fd, retrying when interrupted and waiting while a
// non-blocking fd is full. False once the write has failed for good: errno
// then says why, EIO when write took nothing without an error.
[[nodiscard]] bool qe_write_byte(char c, int fd);

// Writes count bytes to fd in the same way, each with a write call of its
// own; false at the first byte that fails for good, with none written after it.
[[nodiscard]] bool qe_write_bytes(const char *bytes, std::size_t count, int fd);

#endif
