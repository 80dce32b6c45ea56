#include <cstdlib>

#include "libqe.hpp"

namespace {

constexpr const char *flag_chars = "#0- +'";
constexpr const char *star = "*";
constexpr const char *digits = "0123456789";
constexpr const char *precision_mark = ".";
constexpr const char *length_modifiers = "hl";
constexpr const char *conversion_letters = "diuxXcspefgn%";

// An optional '*', then any digits.
int width_precision(const char *s) {
    int i = 0;
    if (qe_in_set(s[i], star)) {
        ++i;
    }
    while (qe_in_set(s[i], digits)) {
        ++i;
    }
    return i;
}

// A conversion word ends right after its first letter, or before the first
// character that cannot continue it.
int word_length(const char *s) {
    if (*s == '\0') {
        return 0;
    }
    int i = 0;
    if (*s != '%') {
        while (s[i] != '\0' && s[i] != '%') {
            ++i;
        }
        return i;
    }
    i = 1;
    while (qe_in_set(s[i], flag_chars)) {
        ++i;
    }
    i += width_precision(s + i);
    if (qe_in_set(s[i], precision_mark)) {
        ++i;
        i += width_precision(s + i);
    }
    while (qe_in_set(s[i], length_modifiers)) {
        ++i;
    }
    if (qe_in_set(s[i], conversion_letters)) {
        ++i;
    }
    return i;
}

} // namespace

// qe_strchr also finds the terminator, so it is tested for first.
bool qe_in_set(char c, const char *set) {
    return c != '\0' && qe_strchr(set, c) != nullptr;
}

// The cursor only moves once the copy exists.
char *qe_next_word(const char **string) {
    if (**string == '\0') {
        return nullptr;
    }
    const auto length = static_cast<std::size_t>(word_length(*string));
    auto *word = static_cast<char *>(std::malloc(length + 1));
    if (word == nullptr) {
        return nullptr;
    }
    qe_memmove(word, *string, length);
    word[length] = '\0';
    *string += length;
    return word;
}
