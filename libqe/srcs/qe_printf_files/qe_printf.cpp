#include <cerrno>
#include <climits>
#include <cstdlib>

#include "libqe.hpp"
#include "qe_write_byte.hpp"

namespace {

constexpr const char *flag_part_chars = "#0- +'0123456789.*";

// Cuts the type off a conversion word, leaving the flag part in place.
// Null for a word written as a literal, and when the type cannot be copied.
char *specifier(char *s) {
    if (s[0] != '%' || s[1] == '\0') {
        return nullptr;
    }
    if (s[1] == '%') {
        s[1] = '\0';
        return nullptr;
    }
    int i = 1;
    while (qe_in_set(s[i], flag_part_chars)) {
        ++i;
    }
    char *type = qe_strdup(s + i);
    if (type == nullptr) {
        return nullptr;
    }
    qe_bzero(s + i, qe_strlen(s + i));
    return type;
}

// Takes over the flag part and releases it whatever happens.
char *convert_with_flags(char *s, std::va_list *ap, const char *type, int *size) {
    char *print = qe_convert(ap, type, &s);
    if (print == nullptr) {
        std::free(s);
        return nullptr;
    }
    print = qe_flag_transform(s, print, type, size);
    std::free(s);
    return print;
}

// Writes one word, converted when it is a conversion word; -1 when it fails,
// when a byte cannot be written, and when its bytes would not fit in room.
int put_next(char *word, std::va_list *ap, int room) {
    char *type = specifier(word);
    char *print = word;
    int size = 0;
    if (type == nullptr) {
        // Every literal that begins with '%' reads "%" by now; a longer one lost its type.
        if (word[0] == '%' && word[1] != '\0') {
            std::free(word);
            return -1;
        }
        size = static_cast<int>(qe_strlen(word));
    } else {
        print = convert_with_flags(word, ap, type, &size);
        if (print == nullptr) {
            std::free(type);
            return -1;
        }
    }
    if (size > room) {
        std::free(type);
        std::free(print);
        errno = EOVERFLOW;
        return -1;
    }
    return qe_put_word(print, type, size);
}

} // namespace

// The cursor is checked here, so a null word can only mean that memory ran out.
int qe_printf(const char *string, ...) {
    std::va_list ap;
    va_start(ap, string);
    int length = 0;
    while (*string != '\0') {
        char *word = qe_next_word(&string);
        const int written = word == nullptr ? -1 : put_next(word, &ap, INT_MAX - length);
        if (written < 0) {
            length = -1;
            break;
        }
        length += written;
    }
    va_end(ap);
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
    qe_memmove(expanded, *string, before);
    qe_memmove(expanded + before, number, number_len);
    qe_memmove(expanded + before + number_len, star + 1, old_len - before - 1);
    std::free(number);
    std::free(*string);
    *string = expanded;
    return 1;
}

// Zero bytes within size are written like any other. A byte that cannot be
// written ends the word: nothing after it is tried.
int qe_put_word(char *s, char *type, int size) {
    bool written = true;
    for (int i = 0; written && i < size; ++i) {
        written = qe_write_byte(s[i], 1);
    }
    std::free(type);
    std::free(s);
    if (!written) {
        return -1;
    }
    return size > 0 ? size : 0;
}
