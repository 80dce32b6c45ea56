#ifndef LIBQE_HPP
#define LIBQE_HPP

// The support library: memory, text, number and base-conversion primitives.
// A text ends at its first NUL byte; a heap string is a text in a block from
// malloc, released with free by whoever holds it. A function hands every heap
// string that it returns to its caller and keeps no pointer that it is given;
// only the three whose names end in "free" release what they are given, at
// the moments their lines say. Arguments are non-null unless a line says so.

#include <cstddef>
#include <sys/types.h>

#include "libqe_version.hpp"
#include "qe_printf.hpp"

// Memory
// Stores the low 8 bits of c in each of the first len bytes of b; returns b.
void *qe_memset(void *b, int c, std::size_t len);
// Sets the first n bytes of s to 0.
void qe_bzero(void *s, std::size_t n);
// Copies len bytes from src to dst, which may overlap; returns dst.
void *qe_memmove(void *dst, const void *src, std::size_t len);
// Copies len bytes from src to dst, which must not overlap; returns dst.
void *qe_memcpy(void *__restrict dst, const void *__restrict src, std::size_t len);
// A new block of size zeroed bytes; null for size 0 and when malloc fails.
[[nodiscard]] void *qe_memalloc(std::size_t size);
// A new empty heap string with room for size characters, all size + 1 bytes
// zeroed; null when malloc fails or size + 1 does not fit in a size_t.
[[nodiscard]] char *qe_strnew(std::size_t size);

// Texts and search
// The number of bytes of str before its terminator.
std::size_t qe_strlen(const char *str);
// The same, but at most maxlen: no byte at or past s + maxlen is read.
std::size_t qe_strnlen(const char *s, std::size_t maxlen);
// The byte of s1 less the byte of s2, both unsigned, where they first differ
// or s1 ends: 0 for equal texts.
int qe_strcmp(const char *s1, const char *s2);
// The first byte of s whose value as a signed char is c, the terminator
// included (so 0 finds the end of s); null when there is none.
char *qe_strchr(const char *s, int c);
// The first character of set, in set's order, that s holds: a pointer into
// set, not into s; null when s holds none or set is empty.
char *qe_strchrset(const char *s, const char *set);

// Heap strings
// A new heap string that copies src; null when malloc fails.
[[nodiscard]] char *qe_strdup(const char *src);
// A new heap string of s1 then s2, which stay the caller's; null when either
// is null or malloc fails.
[[nodiscard]] char *qe_strjoin(const char *s1, const char *s2);
// The same join of the heap strings s1 and s2, both released once it exists;
// null, with neither released, when either is null or malloc fails.
[[nodiscard]] char *qe_strjoinfree(char *s1, char *s2);
// A new heap string of str1 then str2, two heap strings (never null), both
// released once it exists; null, with neither released, when malloc fails.
[[nodiscard]] char *qe_concat_free(char *str1, char *str2);

// Number text
// The decimal number after leading blanks (space, '\t' to '\r') and one sign,
// clamped to 64 bits and cut to its low 32: 0 without digits, never a failure.
int qe_atoi(const char *str);
// n in decimal, '-' first when negative, as a new heap string; null when
// malloc fails.
[[nodiscard]] char *qe_itoa(long n);
// n in decimal as a new heap string; null when malloc fails.
[[nodiscard]] char *qe_utoa(unsigned long n);

// Number output, one write per byte, retried when interrupted and waited for
// while a non-blocking fd is full; a byte that fd refuses for good is lost,
// and the bytes after it are still tried.
//
// Writes the byte c to fd.
void qe_putchar_fd(char c, int fd);
// Writes n to fd in decimal, '-' first when negative.
void qe_putnbr_fd(int n, int fd);
// Writes n to fd in decimal, then a newline.
void qe_putnbrendl_fd(int n, int fd);
// Writes n to descriptor 1 in decimal, then a newline.
void qe_putnbrendl(int n);
// Writes the text s to fd in the same way, without copying it; returns the
// bytes written, or -1 once fd refuses one for good (errno says why), with
// nothing after it written.
ssize_t qe_putstr_fd(const char *s, int fd);

// Base conversion
// The heap string nbr, an optional '-' and digits of base_from, rewritten in
// base_to as a new heap string. A base needs two or more characters from '!'
// to '~', none repeated and neither '+' nor '-'. Null with nbr still the
// caller's when a base is refused, nbr has no digits or a character that is
// none, or its value passes 64 bits; otherwise nbr is released before the
// result is allocated, and null then means that malloc failed.
[[nodiscard]] char *qe_convertbase_free(char *nbr, const char *base_from, const char *base_to);

#endif
