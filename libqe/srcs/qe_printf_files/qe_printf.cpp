#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libqe.hpp"
#include "qe_printf_chars.hpp"
#include "qe_write_byte.hpp"

namespace {

// The words of a call, copied in turn into one block, which holds each
// conversion's print too unless the print outgrew it and took its place.
struct s_word_block {
    char *text;
    std::size_t capacity;
};
typedef struct s_word_block t_word_block;

// Zero bytes within size are handed over like any other. Memory takes what
// fits and counts the rest; on a descriptor a byte that cannot be written
// ends the word, and nothing after it is tried. A step of its own, so that
// the driver can have it inlined.
int put_word(t_qe_sink *sink, const char *s, int size) {
    const auto count = static_cast<std::size_t>(size);
    bool written = true;
    if (!sink->memory) {
        written = qe_write_bytes(s, count, sink->fd);
    } else {
        const std::size_t stored = count < sink->room ? count : sink->room;
        // A full sink may have no buffer at all, which the C library's copy
        // refuses even for no bytes.
        if (stored > 0) {
            copy_short(sink->buffer, s, stored);
            sink->buffer += stored;
            sink->room -= stored;
        }
    }
    return written ? size : -1;
}

// Cuts the type off a conversion word, leaving the flag part in place, and
// reads the type's letter and modifiers into conv. False for a word written
// as a literal: "%" alone, or "%%", which is cut to read "%". A conversion
// word ends with its letter, when it has one, after its modifiers, so the
// type is read back from the word's end and the flag part is not scanned.
bool specifier(char *s, std::size_t length, t_qe_conversion *conv) {
    if (s[0] != '%' || length == 1) {
        return false;
    }
    if (s[1] == '%') {
        s[1] = '\0';
        return false;
    }
    std::size_t end = length;
    if (is_in(s[end - 1], letter_class)) {
        --end;
        conv->letter = s[end];
    }
    for (; is_in(s[end - 1], modifier_class); --end) {
        conv->wide = conv->wide || s[end - 1] == 'l';
    }
    s[end] = '\0';
    return true;
}

// Takes over the flag part and releases what the print has not taken of it.
char *convert_with_flags(char *s, std::va_list *ap, t_qe_conversion *conv, int *size) {
    char *print = qe_convert(ap, conv, &s);
    // Most prints take the flag part's block over.
    if (s != nullptr) {
        std::free(s);
    }
    return qe_flag_transform(conv, print, size);
}

// Hands the word in block, of length bytes, to sink, converted when it is a
// conversion word, whose print then becomes the block; -1 when it fails,
// when a byte cannot be written, and when its bytes would not fit in room.
int put_next(t_qe_sink *sink, t_word_block *block, std::size_t length, std::va_list *ap, int room) {
    t_qe_conversion conv{};
    int size = 0;
    if (specifier(block->text, length, &conv)) {
        conv.room = room;
        conv.flag_room = block->capacity;
        block->text = convert_with_flags(block->text, ap, &conv, &size);
        block->capacity = conv.capacity;
        if (block->text == nullptr) {
            return -1;
        }
    } else {
        // A literal that begins with '%' has been cut to read "%".
        if (block->text[0] == '%') {
            length = 1;
        }
        size = length > static_cast<std::size_t>(room) ? -1 : static_cast<int>(length);
    }
    if (size < 0 || size > room) {
        errno = EOVERFLOW;
        return -1;
    }
    return put_word(sink, block->text, size);
}

} // namespace

// The cursor is checked here, so a null word can only mean that memory ran out.
int qe_format(t_qe_sink *sink, const char *format, std::va_list *ap) {
    if (format == nullptr) {
        errno = EINVAL;
        return -1;
    }
    t_word_block block{nullptr, 0};
    int length = 0;
    while (*format != '\0' && length >= 0) {
        const char *start = format;
        block.text = qe_next_word_into(&format, block.text, &block.capacity);
        // The cursor has moved past the word: that is its length, unmeasured.
        const auto word_length = static_cast<std::size_t>(format - start);
        const int written =
            block.text == nullptr ? -1 : put_next(sink, &block, word_length, ap, INT_MAX - length);
        length = written < 0 ? -1 : length + written;
    }
    std::free(block.text);
    return length;
}

// Puts nbr's decimal text in place of the first '*'; *string is untouched on failure.
int qe_expand_star(int nbr, char **string) {
    const char *star = qe_strchr(*string, '*');
    if (star == nullptr) {
        return 1;
    }
    char *number = qe_itoa(nbr);
    if (number == nullptr) {
        return 0;
    }
    const std::size_t number_len = qe_strlen(number);
    const std::size_t old_len = qe_strlen(*string);
    auto *expanded = static_cast<char *>(qe_memalloc(number_len + old_len));
    if (expanded == nullptr) {
        std::free(number);
        return 0;
    }
    const auto before = static_cast<std::size_t>(star - *string);
    qe_memcpy(expanded, *string, before);
    qe_memcpy(expanded + before, number, number_len);
    qe_memcpy(expanded + before + number_len, star + 1, old_len - before - 1);
    std::free(number);
    std::free(*string);
    *string = expanded;
    return 1;
}

int qe_put_word(t_qe_sink *sink, const char *s, int size) {
    return put_word(sink, s, size);
}
