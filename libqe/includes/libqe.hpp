#ifndef LIBQE_HPP
#define LIBQE_HPP

// The support library: memory, text, number and base-conversion primitives.
// A function that returns a heap string hands it to its caller; one whose
// name ends in "free" releases the heap strings that it consumes.

#include <cstddef>
#include <sys/types.h>

#include "libqe_version.hpp"
#include "qe_printf.hpp"

// Memory
void *qe_memset(void *b, int c, std::size_t len);
void qe_bzero(void *s, std::size_t n);
void *qe_memmove(void *dst, const void *src, std::size_t len);
void *qe_memcpy(void *__restrict dst, const void *__restrict src, std::size_t len);
[[nodiscard]] void *qe_memalloc(std::size_t size);
[[nodiscard]] char *qe_strnew(std::size_t size);

// Texts and search
std::size_t qe_strlen(const char *str);
std::size_t qe_strnlen(const char *s, std::size_t maxlen);
int qe_strcmp(const char *s1, const char *s2);
char *qe_strchr(const char *s, int c);
char *qe_strchrset(const char *s, const char *set);

// Heap strings
[[nodiscard]] char *qe_strdup(const char *src);
[[nodiscard]] char *qe_strjoin(const char *s1, const char *s2);
[[nodiscard]] char *qe_strjoinfree(char *s1, char *s2);
[[nodiscard]] char *qe_concat_free(char *str1, char *str2);

// Number text
int qe_atoi(const char *str);
[[nodiscard]] char *qe_itoa(long n);
[[nodiscard]] char *qe_utoa(unsigned long n);

// Number output, one write per byte, retried when interrupted and waited for
// while a non-blocking fd is full; a byte that fd refuses for good is lost.
void qe_putchar_fd(char c, int fd);
void qe_putnbr_fd(int n, int fd);
void qe_putnbrendl_fd(int n, int fd);
void qe_putnbrendl(int n);
// Writes the text s to fd in the same way, without copying it; returns the
// bytes written, or -1 once fd refuses one for good (errno says why), with
// nothing after it written.
ssize_t qe_putstr_fd(const char *s, int fd);

// Base conversion; consumes nbr once it has been read
[[nodiscard]] char *qe_convertbase_free(char *nbr, const char *base_from, const char *base_to);

#endif
