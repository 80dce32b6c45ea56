#ifndef QE_PRINTF_HPP
#define QE_PRINTF_HPP

// The formatted printer and its family. The six functions below are the
// entries for callers; the rest are their steps, shared between the printer's
// sources.

#include <cstdarg>
#include <cstddef>

// The descriptor forms write the format to descriptor 1 (qe_printf,
// qe_vprintf) or to fd, one byte per write, retried when interrupted and
// waited for while a non-blocking descriptor is full; nothing is held back.
// They return the bytes written, or -1 when a conversion word fails, when a
// byte cannot be written (errno as write left it), when a length would pass
// INT_MAX (errno EOVERFLOW) or when format is null (errno EINVAL). The words
// before that have been written; nothing of it or after it is. The forms
// with a va_list read the arguments through a copy of ap, which they leave
// as it was.
//
// Writes format, with the arguments that follow it, to descriptor 1.
int qe_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes format, with the arguments in ap, to descriptor 1.
int qe_vprintf(const char *format, std::va_list ap) __attribute__((format(printf, 1, 0)));
// Writes format, with the arguments that follow it, to fd.
int qe_dprintf(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Writes format, with the arguments in ap, to fd.
int qe_vdprintf(int fd, const char *format, std::va_list ap) __attribute__((format(printf, 2, 0)));

// The memory forms store at most size - 1 bytes of the same output in buf and
// a terminator after them when size is above 0; with size 0 they store
// nothing and buf may be null. They return the length that the whole output
// has, stored or not, and fail as the descriptor forms do, with what was
// stored by then terminated.
//
// Stores format, with the arguments that follow it, in buf.
int qe_snprintf(char *buf, std::size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Stores format, with the arguments in ap, in buf.
int qe_vsnprintf(char *buf, std::size_t size, const char *format, std::va_list ap)
    __attribute__((format(printf, 3, 0)));

// Where a call's bytes go: a descriptor, one write per byte, or memory, of
// which room bytes are left before the place of the terminator.
struct s_qe_sink {
    bool memory;
    int fd;
    char *buffer;
    std::size_t room;
};
typedef struct s_qe_sink t_qe_sink;

// The one driver of the family: the format's words, converted and handed to
// sink, the arguments fetched through *ap; the result and the failures of the
// entries above.
int qe_format(t_qe_sink *sink, const char *format, std::va_list *ap);

// Word splitting: the next word of the format at *string as a new heap
// string, the cursor advanced past it; null at the end of the format, and
// when malloc fails, with the cursor left where it was.
[[nodiscard]] char *qe_next_word(const char **string);
// The same into block, a heap string with room for *capacity bytes before
// its terminator (null and 0 for none), which it takes over: the word is
// copied into it when it fits, else into a new block that replaces it, with
// *capacity following; null when malloc fails, block released. The driver
// copies all the words of a call into one block this way, which a print
// that outgrows it replaces.
[[nodiscard]] char *qe_next_word_into(const char **string, char *block, std::size_t *capacity);
// A word's block holds at least this many bytes before its terminator, room
// for the print of any number without a wide field and for a text of a short
// line, so that most calls lay all their words and prints in one block. A
// common malloc on 64-bit systems hands out small blocks up to about a
// kilobyte from a per-thread cache at one price.
constexpr std::size_t qe_word_room = 119;

// The flags of a conversion word, as bits of t_qe_conversion::flags; the
// apostrophe is accepted and has none.
enum : unsigned {
    QE_MINUS = 1U,
    QE_ZERO = 2U,
    QE_PLUS = 4U,
    QE_SPACE = 8U,
    QE_SHARP = 16U,
};

// What a conversion word asks for, read once from its type and its flag part,
// and the room that its bytes may take before the call's total passes INT_MAX.
struct s_qe_conversion {
    char letter; // the conversion letter, '\0' when the word stops before one
    bool wide;   // an 'l' among the length modifiers
    unsigned flags;
    int width; // 0 without a width
    bool has_precision;
    int precision; // a negative one, from a '*', counts as none for a number
    int room;
    int length; // the place of the print's terminator, from the conversion and each stage on;
                // 0 until it is known
    // The bytes that the print's block holds before its terminator; a stage
    // that lengthens the print beyond them moves it to a new block. 0 until
    // the conversion makes the block.
    std::size_t capacity;
    // The same for the flag part's block, which the print takes over when it
    // fits in it; 0 when that block has no room to spare.
    std::size_t flag_room;
};
typedef struct s_qe_conversion t_qe_conversion;

// Reads the flags, the width and the precision of the flag part s, whose
// stars are expanded, into conv; false, with errno EOVERFLOW, for a number
// beyond an int.
bool qe_read_flags(const char *s, t_qe_conversion *conv);

// The print of one argument, fetched through *ap as conv's letter and 'l'
// ask, as a heap string handed to the caller. The stars of the flag part *s
// take their ints first, each replacing *s, and conv gets the flags, width
// and precision; the print may take over *s's block, which *s then no longer
// names (null). Null, and *s still the caller's, for a refused letter, when
// malloc fails, and with errno EOVERFLOW for a number beyond an int or a
// text beyond the room.
[[nodiscard]] char *qe_convert(std::va_list *ap, t_qe_conversion *conv, char **s);
// Puts nbr's decimal text in place of the first '*' of the heap string
// *string, which it replaces with a new one and releases; 1, also when there
// is no '*'; 0 when malloc fails, with *string as it was.
int qe_expand_star(int nbr, char **string);

// The chain of flag stages. Each takes the heap string print over and
// returns the one that replaces it, the same block changed or a new one with
// print released; a null print is passed on as null. Null, print released,
// when a block cannot be allocated or a length would pass conv's room, then
// with errno EOVERFLOW.
//
// The stages below in their fixed order; *size becomes the bytes to write.
[[nodiscard]] char *qe_flag_transform(t_qe_conversion *conv, char *print, int *size);
// With a precision: cuts a text to it, puts a number's zeros in front,
// empties a lone "0" under precision 0, and switches zero fill off.
[[nodiscard]] char *qe_precision(t_qe_conversion *conv, char *print);
// Aligns and fills the print in a field of the width, which never cuts;
// *size becomes the bytes to write, the NUL of a c included.
[[nodiscard]] char *qe_width(t_qe_conversion *conv, char *print, int *size);
// Puts '+' in front of a d or i that has no '-'.
[[nodiscard]] char *qe_plus(t_qe_conversion *conv, char *print);
// Puts "0x" in front of an x and "0X" in front of an X.
[[nodiscard]] char *qe_sharp(t_qe_conversion *conv, char *print);
// Moves the x or X of that prefix back to the front of zero fill, in place;
// never fails.
[[nodiscard]] char *qe_sharp_again(const t_qe_conversion *conv, char *print);
// Puts a blank in front of a number that no sign or blank begins, in place of
// a fill zero or a trailing fill space when there is one, *size kept right.
[[nodiscard]] char *qe_space(t_qe_conversion *conv, char *print, int *size);

// The print's block and what the stages lay in it. Each that lengthens the
// print takes it over and returns it, grown in place when its block has the
// room, else moved to a new block of the length it needs; conv's length and
// capacity follow. Null, print released, when that block cannot be had.
//
// The print of a conversion, length bytes of text and a terminator, in a new
// block with room for what the chain may add, or in the flag part's block
// when it fits there, taken over from *s (then null); null when malloc
// fails, with *s left alone. A print that might pass the room gets a block
// of its own length, so that each stage refuses before it allocates.
[[nodiscard]] char *qe_new_print(t_qe_conversion *conv, char **s, const char *text,
                                 std::size_t length);
// The zeros that a precision asks for in front of a number's digits; null
// with errno EOVERFLOW when the word would pass the room.
[[nodiscard]] char *qe_precision_zeros(t_qe_conversion *conv, char *print);
// The field of the width, with len bytes of print aligned and filled in it
// and a number's sign moved in front of zero fill.
[[nodiscard]] char *qe_field(t_qe_conversion *conv, char *print, std::size_t len);
// prefix, of one or two characters, in front of print.
[[nodiscard]] char *qe_prepend(t_qe_conversion *conv, const char *prefix, char *print);
// Releases print for a word that would pass the room: null, errno EOVERFLOW.
[[nodiscard]] char *qe_refuse_overflow(char *print);

// What the plus, sharp and space stages put in front of a number's print
// when no field is built around it.
//
// Whether '+' goes in front of print.
bool qe_takes_plus(const t_qe_conversion *conv, const char *print);
// The prefix of '#', "0x" or "0X"; null when there is none.
const char *qe_sharp_prefix(const t_qe_conversion *conv);
// Whether the blank of ' ' applies: to numbers only, and a sign still wins.
bool qe_takes_space(const t_qe_conversion *conv);
// How many bytes those three put in front of print.
int qe_front_length(const t_qe_conversion *conv, const char *print);

// Hands size bytes of s to sink; returns size, or -1 once a byte cannot be
// written, with nothing written after it.
int qe_put_word(t_qe_sink *sink, const char *s, int size);

#endif
