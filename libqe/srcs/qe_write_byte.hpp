#ifndef QE_WRITE_BYTE_HPP
#define QE_WRITE_BYTE_HPP

// The library's one write step, shared by the number writers and the printer;
// not part of the library's interface.

// Writes the byte c to fd, retrying when interrupted and waiting while a
// non-blocking fd is full. False once the write has failed for good: errno
// then says why, unless write took nothing without an error.
[[nodiscard]] bool qe_write_byte(char c, int fd);

#endif
