#include <cstdlib>

#include "libqe.hpp"
#include "qe_printf_chars.hpp"

// The stages of the sign, the alternate form and the space. The chain calls
// each only when its flag is there; each still hands the print on unchanged
// where its flag does not apply. What they put in front is told by the block
// file, which also counts it for the precision's zeros.

namespace {

bool has_hex_prefix(const char *print, char letter) {
    return is_hex_letter(letter) && print[0] == '0' && (print[1] == 'x' || print[1] == 'X');
}

// With no precision a value's digits never begin with '0' unless they are
// "0" alone, so a leading '0' with more digits behind it can only be fill.
bool is_zero_filled(const t_qe_conversion *conv, const char *print) {
    if (conv->has_precision || (conv->flags & QE_MINUS) != 0) {
        return false;
    }
    const char *digits = has_hex_prefix(print, conv->letter) ? print + 2 : print;
    return digits[0] == '0' && digits[1] != '\0';
}

} // namespace

char *qe_plus(t_qe_conversion *conv, char *print) {
    if (print == nullptr || !qe_takes_plus(conv, print)) {
        return print;
    }
    return qe_prepend(conv, "+", print);
}

char *qe_sharp(t_qe_conversion *conv, char *print) {
    const char *prefix = qe_sharp_prefix(conv);
    if (print == nullptr || prefix == nullptr) {
        return print;
    }
    return qe_prepend(conv, prefix, print);
}

// Zero fill went in front of the prefix ("000xff"); its letter goes back to position 1.
char *qe_sharp_again(const t_qe_conversion *conv, char *print) {
    if (print == nullptr || qe_sharp_prefix(conv) == nullptr || print[0] != '0' ||
        print[1] != '0') {
        return print;
    }
    char *letter = qe_strchr(print, conv->letter);
    if (letter != nullptr) {
        print[1] = *letter;
        *letter = '0';
    }
    return print;
}

char *qe_space(t_qe_conversion *conv, char *print, int *size) {
    if (print == nullptr || !qe_takes_space(conv) || print[0] == ' ' || print[0] == '-' ||
        print[0] == '+') {
        return print;
    }
    if (is_zero_filled(conv, print)) {
        // The space takes a fill zero's place; a "0x" prefix stays whole.
        if (has_hex_prefix(print, conv->letter)) {
            qe_memmove(print + 1, print, 2);
        }
        print[0] = ' ';
        return print;
    }
    // A left-aligned field gives up one trailing fill space; the blank put in
    // front of an empty value is no fill.
    long grown = static_cast<long>(*size) + 1;
    if ((conv->flags & QE_MINUS) != 0 && *size > 0 && print[*size - 1] == ' ') {
        grown -= 1;
    }
    if (grown > conv->room) {
        return qe_refuse_overflow(print);
    }
    print = qe_prepend(conv, " ", print);
    if (print != nullptr) {
        *size = static_cast<int>(grown);
    }
    return print;
}
