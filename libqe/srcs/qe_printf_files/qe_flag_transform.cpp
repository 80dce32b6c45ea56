#include <cstdlib>

#include "libqe.hpp"
#include "qe_printf_chars.hpp"

// The chain of flag stages, with its precision and width stages, which
// every conversion passes through. The stages of the sign, the alternate
// form and the space (qe_flag_transform_bonus.cpp) are called only when
// their flag is there: most words have none of them, and a test costs less
// than a call.

namespace {

// A precision turns zero fill off, whatever its value and the conversion's.
char *precision_step(t_qe_conversion *conv, char *print) {
    if (print == nullptr || !conv->has_precision) {
        return print;
    }
    conv->flags &= ~QE_ZERO;
    const int precision = conv->precision;
    if (precision == 0 && conv->length == 1 && print[0] == '0') {
        print[0] = '\0';
        conv->length = 0;
        return print;
    }
    if (conv->letter == 's') {
        if (precision < conv->length) {
            conv->length = precision > 0 ? precision : 0;
            print[conv->length] = '\0';
        }
        return print;
    }
    if (is_number_letter(conv->letter)) {
        return qe_precision_zeros(conv, print);
    }
    return print;
}

// A width never cuts; a field never passes the room, which the chain has
// checked before the first stage.
char *width_step(t_qe_conversion *conv, char *print, int *size) {
    if (print == nullptr) {
        return nullptr;
    }
    const std::size_t zero = (conv->length == 0 && conv->letter == 'c') ? 1 : 0;
    const std::size_t len = static_cast<std::size_t>(conv->length) + zero;
    if (static_cast<std::size_t>(conv->width) <= len) {
        *size = static_cast<int>(len);
        return print;
    }
    *size = conv->width;
    return qe_field(conv, print, len);
}

} // namespace

// The fixed chain of flag stages; a null print from a stage passes through
// every later one. No stage makes a word shorter than its width, so a width
// beyond the room fails before any of them builds a text. The record holds
// the print's length from the conversion on, and each stage keeps it; a
// print given without one is measured here, once (an empty one gives 0
// again).
char *qe_flag_transform(t_qe_conversion *conv, char *print, int *size) {
    if (print == nullptr) {
        return nullptr;
    }
    if (conv->width > conv->room) {
        return qe_refuse_overflow(print);
    }
    if (conv->length == 0) {
        conv->length = static_cast<int>(qe_strlen(print));
    }
    print = precision_step(conv, print);
    if ((conv->flags & QE_PLUS) != 0) {
        print = qe_plus(conv, print);
    }
    if ((conv->flags & QE_SHARP) != 0) {
        print = qe_sharp(conv, print);
    }
    if (print != nullptr && conv->letter == 'p') {
        print = qe_prepend(conv, "0x", print);
    }
    print = width_step(conv, print, size);
    if ((conv->flags & QE_SHARP) != 0) {
        print = qe_sharp_again(conv, print);
    }
    if ((conv->flags & QE_SPACE) != 0) {
        print = qe_space(conv, print, size);
    }
    return print;
}

char *qe_precision(t_qe_conversion *conv, char *print) {
    return precision_step(conv, print);
}

char *qe_width(t_qe_conversion *conv, char *print, int *size) {
    return width_step(conv, print, size);
}
