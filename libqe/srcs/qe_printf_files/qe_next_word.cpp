#include <cstdlib>
#include <cstring>

#include "libqe.hpp"
#include "qe_printf_chars.hpp"

namespace {

// An optional '*', then any digits.
std::size_t width_precision(const char *s) {
    std::size_t i = 0;
    if (s[i] == '*') {
        ++i;
    }
    while (is_in(s[i], digit_class)) {
        ++i;
    }
    return i;
}

// A conversion word ends right after its first letter, or before the first
// character that cannot continue it.
std::size_t word_length(const char *s) {
    std::size_t i = 0;
    if (*s != '%') {
        while (s[i] != '\0' && s[i] != '%') {
            ++i;
        }
        return i;
    }
    i = 1;
    while (is_in(s[i], flag_class)) {
        ++i;
    }
    i += width_precision(s + i);
    if (s[i] == '.') {
        ++i;
        i += width_precision(s + i);
    }
    while (is_in(s[i], modifier_class)) {
        ++i;
    }
    if (is_in(s[i], letter_class)) {
        ++i;
    }
    return i;
}

} // namespace

char *qe_next_word(const char **string) {
    if (**string == '\0') {
        return nullptr;
    }
    std::size_t capacity = 0;
    return qe_next_word_into(string, nullptr, &capacity);
}

// The cursor only moves once the copy exists. The old block's bytes are not
// needed, so a short one is replaced rather than grown.
char *qe_next_word_into(const char **string, char *block, std::size_t *capacity) {
    const std::size_t length = word_length(*string);
    if (length > *capacity) {
        std::free(block);
        *capacity = length < qe_word_room ? qe_word_room : length;
        block = static_cast<char *>(std::malloc(*capacity + 1));
        if (block == nullptr) {
            *capacity = 0;
            return nullptr;
        }
    }
    copy_short(block, *string, length);
    block[length] = '\0';
    *string += length;
    return block;
}
