#ifndef QE_PRINTF_HPP
#define QE_PRINTF_HPP

// The formatted printer. qe_printf is the entry for callers; the rest are its
// steps, shared between the printer's sources.

#include <cstdarg>

// Writes the format to descriptor 1, one byte per write, retried when
// interrupted and waited for while a non-blocking descriptor is full. Returns
// the bytes written, or -1 when a conversion word fails, when a byte cannot be
// written (errno as write left it) or when the total would pass INT_MAX (errno
// EOVERFLOW). The words before that have been written; nothing after it is.
int qe_printf(const char *string, ...);

// Membership of c in a fixed character set; the terminator belongs to none,
// so every scan ends at the end of its text.
bool qe_in_set(char c, const char *set);

// Word splitting: the next word of the format as a heap string, the cursor
// advanced past it; null at the end of the format or when memory runs out.
[[nodiscard]] char *qe_next_word(const char **string);

// Conversion of one argument into a print.
[[nodiscard]] char *qe_convert(std::va_list *ap, const char *type, char **s);
int qe_expand_star(int nbr, char **string);

// The chain of flag stages. Each stage takes the print and returns the one
// that replaces it (null once an allocation has failed).
[[nodiscard]] char *qe_flag_transform(char *s, char *print, const char *type, int *size);
[[nodiscard]] char *qe_precision(char *s, char *print, const char *type);
[[nodiscard]] char *qe_width(char *s, char *print, int *size, const char *type);
[[nodiscard]] char *qe_plus(const char *s, char *print, const char *type);
[[nodiscard]] char *qe_sharp(const char *s, char *print, const char *type);
[[nodiscard]] char *qe_sharp_again(const char *s, char *print, const char *type);
[[nodiscard]] char *qe_space(const char *s, char *print, const char *type, int *size);

// Writes size bytes of s, then releases type and s; -1 once a byte cannot be
// written, with nothing written after it.
int qe_put_word(char *s, char *type, int size);

#endif
