// Fuzz target for qe_printf. The input becomes a format and an argument list
// that matches it. A scanner of its own splits the format into words and tells
// which arguments each word fetches and which word fails first. The whole
// format is printed in as few calls as the typed call table allows and must
// write what its words must write: a literal its own text, a word on which the
// printer's rules and C's agree what the C library's snprintf writes, and any
// other word what it writes alone, held to the rules that tell of it. Every
// call is made again with qe_snprintf, which must store what qe_printf wrote.

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libqe.hpp"
#include "shown_bytes.hpp"
#include "write_sink.hpp"

namespace {

// ---------------------------------------------------------------------------
// Typed argument slots and the calls that pass them.

enum class Kind : unsigned char { Int, UInt, Long, ULong, Ptr };

struct Slot {
    Kind kind;
    std::uint64_t bits; // the value for the integer kinds, the address for p
    void *ptr;          // the value for Ptr
    bool text = false;  // ptr is the text of an s
};

// Each slot is passed with the exact type that the printer fetches for it, so
// every call instantiates one function per sequence of kinds: 5^n of them for
// n slots. Four keep the build light; longer formats are printed in pieces.
constexpr std::size_t max_call_slots = 4;

// No coverage: its edges tell the kinds apart, which the printer's own
// coverage already does, and they would outnumber the printer's.
template <std::size_t Depth, typename Printer, typename... Args>
__attribute__((no_sanitize("coverage"))) int
call_typed(Printer printer, const char *format, const Slot *slot, std::size_t count, Args... args) {
    if (count == 0) {
        return printer(format, args...);
    }
    if constexpr (Depth == 0) {
        std::abort();
    } else {
        switch (slot->kind) {
        case Kind::Int:
            return call_typed<Depth - 1>(printer, format, slot + 1, count - 1, args...,
                                         static_cast<int>(slot->bits));
        case Kind::UInt:
            return call_typed<Depth - 1>(printer, format, slot + 1, count - 1, args...,
                                         static_cast<unsigned>(slot->bits));
        case Kind::Long:
            return call_typed<Depth - 1>(printer, format, slot + 1, count - 1, args...,
                                         static_cast<long>(slot->bits));
        case Kind::ULong:
            return call_typed<Depth - 1>(printer, format, slot + 1, count - 1, args...,
                                         static_cast<unsigned long>(slot->bits));
        case Kind::Ptr:
            return call_typed<Depth - 1>(printer, format, slot + 1, count - 1, args..., slot->ptr);
        }
        std::abort();
    }
}

// Widths and precisions stay at three digits, so this holds any C output.
char c_output[1 << 16];

int c_printer(const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    const int length = std::vsnprintf(c_output, sizeof c_output, format, ap);
    va_end(ap);
    return length;
}

// What qe_snprintf stores, with a guard byte behind the size it is given;
// kept from run to run.
std::string stored;
constexpr char guard = '\x5a';

// The format is the input's, never a literal, so the compiler cannot check it.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
#pragma clang diagnostic ignored "-Wformat-nonliteral"
int qe_snprintf_into_stored(const char *format, const Slot *slots, std::size_t count) {
    const auto store = [](const char *f, auto... args) {
        return qe_snprintf(stored.data(), stored.size() - 1, f, args...);
    };
    return call_typed<max_call_slots>(store, format, slots, count);
}
#pragma clang diagnostic pop

// bytes stays valid until the next run.
struct Run {
    int result;
    std::string_view bytes;
};

[[noreturn]] void finding(const std::string &what, std::string_view format, const Slot *slots,
                          std::size_t count);

// The writes are answered in memory; the printer writes one byte per call.
Run run_qe_printf(std::string_view format, const Slot *slots, std::size_t count) {
    // An exact heap copy, so that a read past the terminator is caught.
    char *text = static_cast<char *>(std::malloc(format.size() + 1));
    std::memcpy(text, format.data(), format.size());
    text[format.size()] = '\0';
    write_sink::start();
    const int result = call_typed<max_call_slots>(qe_printf, text, slots, count);
    const write_sink::Written written = write_sink::stop();
    std::free(text);
    if (static_cast<std::size_t>(written.calls) != written.bytes.size()) {
        finding(std::to_string(written.calls) + " write calls for " +
                    std::to_string(written.bytes.size()) + " bytes",
                format, slots, count);
    }
    // The memory form stores the same bytes and its terminator, in a buffer
    // just large enough, and gives the same result; the byte behind stays.
    text = static_cast<char *>(std::malloc(format.size() + 1));
    std::memcpy(text, format.data(), format.size());
    text[format.size()] = '\0';
    const std::size_t length = written.bytes.size();
    stored.assign(length + 2, guard);
    const int stored_result = qe_snprintf_into_stored(text, slots, count);
    std::free(text);
    if (stored_result != result || std::string_view(stored.data(), length) != written.bytes ||
        stored[length] != '\0' || stored[length + 1] != guard) {
        finding("qe_snprintf gave " + std::to_string(stored_result) + " and stored " +
                    shown(std::string_view(stored.data(), length + 2)) + ", qe_printf wrote " +
                    shown(written.bytes),
                format, slots, count);
    }
    return {result, written.bytes};
}

// ---------------------------------------------------------------------------
// The scanner: the printer's grammar, read independently of its sources.

constexpr std::string_view flag_chars = "#0- +'";
constexpr std::string_view letters = "diuxXcspefgn%";

bool in(char c, std::string_view set) {
    return c != '\0' && set.find(c) != std::string_view::npos;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Every part views the scanned format, which must outlive the word.
struct Word {
    std::size_t begin = 0;
    std::string_view text;
    bool conversion = false; // false: written as a literal
    std::string_view flags;
    bool width_star = false;
    std::string_view width_digits;
    bool dot = false;
    bool precision_star = false;
    std::string_view precision_digits;
    std::string_view modifiers;
    char letter = '\0'; // '\0' when the word stops before any letter
};

void scan(std::string_view format, std::vector<Word> &words) {
    words.clear();
    const char *f = format.data();
    // Read like a C string: past the end comes the terminator.
    const auto at = [&](std::size_t k) { return k < format.size() ? f[k] : '\0'; };
    const auto part = [&](std::size_t from, std::size_t to) {
        return format.substr(from, to - from);
    };
    std::size_t i = 0;
    while (at(i) != '\0') {
        Word w;
        w.begin = i;
        std::size_t j = i;
        if (at(j) != '%') {
            while (at(j) != '\0' && at(j) != '%') {
                ++j;
            }
        } else {
            std::size_t from = ++j;
            while (in(at(j), flag_chars)) {
                ++j;
            }
            w.flags = part(from, j);
            if (at(j) == '*') {
                w.width_star = true;
                ++j;
            }
            from = j;
            while (is_digit(at(j))) {
                ++j;
            }
            w.width_digits = part(from, j);
            if (at(j) == '.') {
                w.dot = true;
                ++j;
                if (at(j) == '*') {
                    w.precision_star = true;
                    ++j;
                }
                from = j;
                while (is_digit(at(j))) {
                    ++j;
                }
                w.precision_digits = part(from, j);
            }
            from = j;
            while (in(at(j), "hl")) {
                ++j;
            }
            w.modifiers = part(from, j);
            if (in(at(j), letters)) {
                w.letter = f[j++];
            }
            // A lone '%' and "%%" are literals; every longer word is a conversion.
            w.conversion = j - i >= 2 && f[i + 1] != '%';
        }
        w.text = part(i, j);
        words.push_back(w);
        i = j;
    }
}

void rebuild(const Word &w, std::string &out) {
    if (!w.conversion) {
        out += w.text;
        return;
    }
    out += '%';
    out += w.flags;
    if (w.width_star) {
        out += '*';
    }
    out += w.width_digits;
    if (w.dot) {
        out += '.';
        if (w.precision_star) {
            out += '*';
        }
        out += w.precision_digits;
    }
    out += w.modifiers;
    if (w.letter != '\0') {
        out += w.letter;
    }
}

// The exact value of a run of digits, saturated far beyond any int.
long long digits_value(std::string_view digits) {
    constexpr long long beyond = 1LL << 40;
    long long value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
        if (value > beyond) {
            return beyond;
        }
    }
    return value;
}

constexpr long long max_field = 99;

// Keeps every width and precision that fits in an int at three digits, since
// every byte of a field costs a pass through the printer's write; runs beyond
// an int stay, their word must fail.
void bound_digits(std::string_view &digits, bool after_star) {
    if (digits_value(digits) > INT_MAX) {
        return;
    }
    if (after_star && digits.size() > 1) {
        digits = digits.substr(0, 1); // the star's own digits come in front, at most two
    } else if (digits_value(digits) > max_field) {
        digits = digits.substr(0, 2);
    }
}

// What the word's value is fetched as; false when the type has no valid
// letter and the conversion fails.
bool value_kind(const Word &w, bool &fetches, Kind &kind) {
    const bool wide = w.modifiers.find('l') != std::string_view::npos;
    fetches = true;
    if (in(w.letter, "dic")) {
        kind = wide ? Kind::Long : Kind::Int;
    } else if (in(w.letter, "uxX")) {
        kind = wide ? Kind::ULong : Kind::UInt;
    } else if (in(w.letter, "sp")) {
        kind = Kind::Ptr;
    } else if (w.letter == '%') {
        fetches = false;
    } else {
        fetches = false;
        return false;
    }
    return true;
}

// The flag part after star expansion, read the way the stages read it.
struct Expanded {
    bool refused = false;         // a width or precision beyond an int
    long long width = -1;         // -1: no width
    bool precision_given = false; // a '.' is present
    long long precision = 0;
    bool negative_precision = false;
};

Expanded expand(const Word &w, const int *stars) {
    Expanded e;
    std::string width(w.width_digits);
    std::size_t star = 0;
    if (w.width_star) {
        width = std::to_string(stars[star++]) + width;
    }
    // A star's '-' and any leading '0' are flags, the width starts after them.
    std::size_t start = 0;
    while (start < width.size() && (width[start] == '-' || width[start] == '0')) {
        ++start;
    }
    if (start < width.size()) {
        e.width = digits_value(std::string_view(width).substr(start));
        e.refused = e.width > INT_MAX;
    }
    if (w.dot) {
        std::string precision(w.precision_digits);
        if (w.precision_star) {
            precision = std::to_string(stars[star]) + precision;
        }
        e.precision_given = true;
        e.negative_precision = !precision.empty() && precision[0] == '-';
        const long long magnitude =
            digits_value(std::string_view(precision).substr(e.negative_precision ? 1 : 0));
        // An int holds one more negative value than positive ones.
        e.refused = e.refused || magnitude > (e.negative_precision ? 1LL + INT_MAX : INT_MAX);
        e.precision = e.negative_precision ? -magnitude : magnitude;
    }
    return e;
}

// ---------------------------------------------------------------------------
// Where the printer's rules and C's agree. Each rule names a word that is
// left out of the comparison with snprintf, and why; everything else must
// give the same bytes.

bool has(std::string_view text, char c) {
    return text.find(c) != std::string_view::npos;
}

const char *c_disagreement(const Word &w, const Expanded &e, const Slot *value_slot) {
    const char l = w.letter;
    const bool hex = l == 'x' || l == 'X';
    const bool text = l == 'c' || l == 's' || l == 'p';
    if (l == '%' || value_slot == nullptr) {
        return "a '%' with flags, width or precision: not C syntax";
    }
    const Slot &value = *value_slot;
    if ((w.width_star && !w.width_digits.empty()) ||
        (w.precision_star && !w.precision_digits.empty())) {
        return "digits after a '*': not C syntax";
    }
    if (w.modifiers.size() > 2 || (has(w.modifiers, 'h') && has(w.modifiers, 'l'))) {
        return "three modifiers or 'h' with 'l': not a C length modifier";
    }
    if (w.modifiers == "ll") {
        return "'ll': C reads a long long, here a long";
    }
    if (!w.modifiers.empty() && text) {
        return "a modifier on c, s or p: C reads a wide character or text, or is undefined";
    }
    if (has(w.modifiers, 'h')) {
        const bool twice = w.modifiers.size() == 2;
        const auto v = static_cast<long long>(static_cast<int>(value.bits));
        const auto u = static_cast<unsigned long long>(static_cast<unsigned>(value.bits));
        const bool fits = in(l, "di") ? (twice ? v >= SCHAR_MIN && v <= SCHAR_MAX
                                               : v >= SHRT_MIN && v <= SHRT_MAX)
                                      : (twice ? u <= UCHAR_MAX : u <= USHRT_MAX);
        if (!fits) {
            return "'h' on a value beyond short or char: C narrows it, here 'h' changes nothing";
        }
    }
    if (has(w.flags, '0') && text) {
        return "'0' with c, s or p: undefined in C";
    }
    if (w.dot && (l == 'c' || l == 'p')) {
        return "precision with c or p: undefined in C, and the C library zero-pads a p";
    }
    if (has(w.flags, '#') && !hex) {
        return "'#' with d, i, u, c, s or p: undefined in C";
    }
    if (has(w.flags, '#') && value.bits == 0) {
        return "'#' on a zero value: C writes no prefix, here it is \"0x\"";
    }
    if (has(w.flags, ' ') && (l == 'u' || hex)) {
        return "' ' on u, x or X: C ignores it, here it gives a blank";
    }
    if ((has(w.flags, ' ') || has(w.flags, '+')) && text) {
        return "' ' or '+' with c, s or p: undefined in C, and the C library signs a p";
    }
    if (has(w.flags, '\'') && !in(l, "diu")) {
        return "the apostrophe outside d, i and u: undefined in C";
    }
    if (e.negative_precision && has(w.flags, '0')) {
        return "negative precision with '0': C zero-fills, here any precision turns it off";
    }
    if (e.negative_precision && l == 's') {
        return "negative precision with s: C keeps the whole text, here nothing of it";
    }
    if (l == 's' && value.ptr == nullptr) {
        return "a null s: undefined in C; the C library cuts \"(null)\" to nothing";
    }
    if (l == 'p' && value.ptr == nullptr) {
        return "a null p: the C library writes \"(nil)\"";
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Making the format and the arguments from the input.

constexpr std::size_t max_format = 200;

// High bytes of a raw format are folded onto the grammar, so that conversion
// words stay frequent; the others go in as they are.
void raw_format(FuzzedDataProvider &in, std::string &format) {
    static constexpr std::string_view grammar = "%%%%#0- +'123456789.*hhlldiuxXcsp%efgnk";
    for (const char c : in.ConsumeRandomLengthString(max_format)) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0) {
            continue;
        }
        format += (b >= 0x80 && b < 0xe0) ? grammar[(b - 0x80) % grammar.size()] : c;
    }
}

template <typename T, std::size_t N>
const T &pick(FuzzedDataProvider &in, const T (&table)[N]) {
    return table[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

void digits_of(FuzzedDataProvider &in, int count, bool leading_zero, std::string &out) {
    for (int k = 0; k < count; ++k) {
        const char low = (k == 0 && !leading_zero) ? '1' : '0';
        out += in.ConsumeIntegralInRange<char>(low, '9');
    }
}

// Widths and precisions beyond an int: each must make its word fail.
constexpr const char *huge_numbers[] = {
    "2147483648",           "4294967295",           "4294967296",          "4294967301",
    "9999999999",           "9223372036854775807",  "9223372036854775808", "18446744073709551621",
    "99999999999999999999", "00000000002147483648",
};

void number_part(FuzzedDataProvider &in, bool precision, std::string &out) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0:
    case 1:
    case 2:
        return;
    case 3:
    case 4:
        digits_of(in, in.ConsumeIntegralInRange(1, 2), precision, out);
        return;
    case 5:
        // Long fields cost one write per byte, so few of them.
        digits_of(in, 2, precision, out);
        return;
    case 6:
    case 7:
        out += '*';
        return;
    case 8:
        out += '*';
        digits_of(in, 1, true, out);
        return;
    default: {
        const std::string_view huge = pick(in, huge_numbers);
        out += precision ? huge : huge.substr(huge.find_first_not_of('0'));
        return;
    }
    }
}

void conversion_word(FuzzedDataProvider &in, std::string &out) {
    static constexpr const char *modifiers[] = {"", "", "", "", "l", "ll", "h", "hh", "lh", "lll"};
    static constexpr char common[] = {'d', 'i', 'u', 'x', 'X', 'c', 's', 'p'};
    static constexpr char rare[] = {'%', 'e', 'f', 'g', 'n', 'k', 'o', '.', '-', '5', '\0'};
    out += '%';
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
        out += flag_chars[in.ConsumeIntegralInRange<std::size_t>(0, flag_chars.size() - 1)];
    }
    number_part(in, false, out);
    if (in.ConsumeIntegralInRange(0, 2) == 0) {
        out += '.';
        number_part(in, true, out);
    }
    out += pick(in, modifiers);
    const char letter = in.ConsumeIntegralInRange(0, 7) != 0 ? pick(in, common) : pick(in, rare);
    if (letter != '\0') {
        out += letter;
    }
}

void structured_format(FuzzedDataProvider &in, std::string &format) {
    static constexpr const char *literals[] = {"a",  "abc", "\n",   " - ",     "0",
                                               "+5", "x y", "\xff", "\x01\x7f"};
    for (int n = in.ConsumeIntegralInRange(1, 6); n > 0; --n) {
        switch (in.ConsumeIntegralInRange(0, 11)) {
        case 0:
            format += pick(in, literals);
            break;
        case 1:
            format += "%%";
            break;
        case 2:
            format += "%";
            break;
        default:
            conversion_word(in, format);
            break;
        }
    }
}

// The texts that s arguments point to; each an exact heap copy.
struct Texts {
    std::vector<char *> owned;
    Texts() = default;
    Texts(const Texts &) = delete;
    Texts &operator=(const Texts &) = delete;
    ~Texts() {
        for (char *t : owned) {
            std::free(t);
        }
    }
    char *copy(const char *text) {
        const std::size_t length = std::strlen(text);
        char *t = static_cast<char *>(std::malloc(length + 1));
        std::memcpy(t, text, length);
        t[length] = '\0';
        owned.push_back(t);
        return t;
    }
};

int star_value(FuzzedDataProvider &in, bool digits_follow) {
    const int choice = in.ConsumeIntegralInRange(0, 15);
    if (choice == 0) {
        return INT_MIN; // as a width its magnitude is beyond an int
    }
    if (digits_follow) {
        return in.ConsumeIntegralInRange(-99, 99);
    }
    if (choice < 14) {
        return in.ConsumeIntegralInRange(-25, 25);
    }
    return choice == 14 ? in.ConsumeIntegralInRange(-99, 99)
                        : in.ConsumeIntegralInRange(-static_cast<int>(max_field),
                                                    static_cast<int>(max_field));
}

template <typename T>
std::uint64_t integer_value(FuzzedDataProvider &in, std::initializer_list<T> special) {
    if (in.ConsumeIntegralInRange(0, 2) == 0) {
        const auto index = in.ConsumeIntegralInRange<std::size_t>(0, special.size() - 1);
        return static_cast<std::uint64_t>(special.begin()[index]);
    }
    return static_cast<std::uint64_t>(in.ConsumeIntegral<T>());
}

Slot value_slot(FuzzedDataProvider &in, const Word &w, Kind kind, Texts &texts) {
    Slot slot{kind, 0, nullptr, false};
    switch (kind) {
    case Kind::Int:
        slot.bits = integer_value<int>(
            in, {0, 1, -1, 7, -57, '0', 255, 321, 32767, -32768, 127, -128, INT_MAX, INT_MIN});
        break;
    case Kind::UInt:
        slot.bits = integer_value<unsigned>(in, {0u, 1u, 15u, 255u, 65535u, 65536u, UINT_MAX});
        break;
    case Kind::Long:
        slot.bits = integer_value<long>(in, {0L, -1L, '0', LONG_MAX, LONG_MIN, 4294967296L});
        break;
    case Kind::ULong:
        slot.bits = integer_value<unsigned long>(in, {0UL, 1UL, ULONG_MAX, 4294967296UL});
        break;
    case Kind::Ptr:
        if (w.letter == 's') {
            static constexpr const char *pool[] = {"", "0", "a", "abc", "-5", "a-b", "+7", "%d"};
            const int choice = in.ConsumeIntegralInRange(0, 9);
            slot.ptr = choice == 0  ? nullptr
                       : choice < 5 ? texts.copy(pick(in, pool))
                                    : texts.copy(in.ConsumeRandomLengthString(24).c_str());
            slot.text = true;
        } else {
            const int choice = in.ConsumeIntegralInRange(0, 3);
            const std::uintptr_t address = choice == 0   ? 0
                                           : choice == 1 ? 0x1234
                                                         : in.ConsumeIntegral<std::uintptr_t>();
            slot.ptr = reinterpret_cast<void *>(address);
            slot.bits = address;
        }
        break;
    }
    return slot;
}

// ---------------------------------------------------------------------------
// Checks.

using ::shown;

std::string shown(const Slot *slots, std::size_t count) {
    static constexpr const char *names[] = {"int", "unsigned", "long", "unsigned long", "ptr"};
    std::string out;
    for (std::size_t k = 0; k < count; ++k) {
        const Slot &s = slots[k];
        out += std::string(k == 0 ? "" : ", ") + names[static_cast<int>(s.kind)] + " ";
        switch (s.kind) {
        case Kind::Int:
            out += std::to_string(static_cast<int>(s.bits));
            break;
        case Kind::UInt:
            out += std::to_string(static_cast<unsigned>(s.bits));
            break;
        case Kind::Long:
            out += std::to_string(static_cast<long>(s.bits));
            break;
        case Kind::ULong:
            out += std::to_string(s.bits);
            break;
        case Kind::Ptr:
            out += s.ptr == nullptr ? "null"
                   : s.text         ? shown(static_cast<const char *>(s.ptr))
                                    : std::to_string(s.bits);
            break;
        }
    }
    return out;
}

[[noreturn]] void finding(const std::string &what, std::string_view format, const Slot *slots,
                          std::size_t count) {
    std::fprintf(stderr, "qe_printf finding: %s\n  format %s\n  arguments: %s\n", what.c_str(),
                 shown(format).c_str(), shown(slots, count).c_str());
    std::abort();
}

// At most two stars and a value.
constexpr std::size_t max_word_slots = 3;

struct Planned {
    Word word;
    Slot slots[max_word_slots];
    std::size_t slot_count = 0;
    bool fails = false;
    Expanded expanded;
};

bool agrees_with_c(const Planned &p) {
    const bool valued = p.word.letter != '%';
    return c_disagreement(p.word, p.expanded, valued ? &p.slots[p.slot_count - 1] : nullptr) ==
           nullptr;
}

// The bytes stay valid until the next comparison.
std::string_view c_bytes(const Planned &p) {
    static std::string text;
    text = p.word.text;
    const int length = call_typed<max_call_slots>(c_printer, text.c_str(), p.slots, p.slot_count);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof c_output) {
        finding("snprintf gave " + std::to_string(length), p.word.text, p.slots, p.slot_count);
    }
    return {c_output, static_cast<std::size_t>(length)};
}

std::string_view literal_bytes(const Planned &p) {
    return p.word.text[0] == '%' ? "%" : p.word.text;
}

// Prints one word alone and holds it to every rule that tells of it. The
// bytes stay valid until the next run.
std::string_view checked_alone(const Planned &p) {
    const Run run = run_qe_printf(p.word.text, p.slots, p.slot_count);
    const std::string_view f = p.word.text;
    const Slot *args = p.slots;
    const std::size_t n = p.slot_count;
    if (p.fails) {
        if (run.result != -1 || !run.bytes.empty()) {
            finding("a failing word returned " + std::to_string(run.result) + " and wrote " +
                        shown(run.bytes),
                    f, args, n);
        }
        return {};
    }
    if (run.result < 0 || static_cast<std::size_t>(run.result) != run.bytes.size()) {
        finding("result " + std::to_string(run.result) + " but wrote " + shown(run.bytes), f, args,
                n);
    }
    if (!p.word.conversion) {
        if (run.bytes != literal_bytes(p)) {
            finding("literal word written as " + shown(run.bytes), f, args, n);
        }
        return run.bytes;
    }
    if (p.expanded.width >= 0 && run.bytes.size() < static_cast<std::size_t>(p.expanded.width)) {
        finding("output shorter than its width: " + shown(run.bytes), f, args, n);
    }
    if (agrees_with_c(p)) {
        const std::string_view c = c_bytes(p);
        if (run.bytes != c) {
            finding("wrote " + shown(run.bytes) + ", snprintf wrote " + shown(c), f, args, n);
        }
    }
    return run.bytes;
}

// A literal writes its own text and a word that agrees with C what snprintf
// writes, so neither needs a call of its own while the whole format matches.
std::string_view expected_bytes(const Planned &p) {
    if (!p.word.conversion) {
        return literal_bytes(p);
    }
    return agrees_with_c(p) ? c_bytes(p) : checked_alone(p);
}

} // namespace

// Unwinding the stack of every allocation and release under ASan took a
// sixth of a run; two frames are read without unwinding. The checks stay
// whole; a report names only the caller of malloc and free, and
// ASAN_OPTIONS=malloc_context_size=30 on a replay of the input gives the rest.
extern "C" const char *__asan_default_options() {
    return "malloc_context_size=2";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Kept from run to run, so that their storage is allocated once; the
    // printer's own allocations are what the sanitizers are here for.
    static std::string format;
    static std::string bounded;
    static std::vector<Word> words;
    static std::vector<Planned> plan;
    static std::string expected;
    static std::string written;

    FuzzedDataProvider in(data, size);
    format.clear();
    if (in.ConsumeBool()) {
        structured_format(in, format);
    } else {
        raw_format(in, format);
    }

    // Bound the digit runs, then scan the result again: it is what gets printed.
    bounded.clear();
    scan(format, words);
    for (Word &w : words) {
        if (w.conversion) {
            bound_digits(w.width_digits, w.width_star);
            bound_digits(w.precision_digits, w.precision_star);
        }
        rebuild(w, bounded);
    }

    Texts texts;
    plan.clear();
    std::size_t first_failure = SIZE_MAX;
    scan(bounded, words);
    for (const Word &w : words) {
        Planned p{w, {}, 0, false, {}};
        if (w.conversion) {
            int stars[2] = {0, 0};
            int count = 0;
            if (w.width_star) {
                stars[count++] = star_value(in, !w.width_digits.empty());
            }
            if (w.precision_star) {
                stars[count++] = star_value(in, !w.precision_digits.empty());
            }
            for (int k = 0; k < count; ++k) {
                p.slots[p.slot_count++] = {Kind::Int, static_cast<std::uint64_t>(stars[k]), nullptr,
                                           false};
            }
            bool fetches = false;
            Kind kind = Kind::Int;
            p.fails = !value_kind(w, fetches, kind);
            if (!p.fails && fetches) {
                p.slots[p.slot_count++] = value_slot(in, w, kind, texts);
            }
            p.expanded = expand(w, stars);
            p.fails = p.fails || p.expanded.refused;
        }
        plan.push_back(p);
        if (p.fails) {
            first_failure = plan.size() - 1;
            break; // the printer splits nothing after it
        }
    }

    // What the words must write. Only the words whose bytes no rule tells are
    // printed alone here; the rest are printed alone only to find a fault.
    expected.clear();
    for (const Planned &p : plan) {
        if (p.fails) {
            checked_alone(p);
            break;
        }
        expected += expected_bytes(p);
    }

    // The whole format, in pieces of whole words when it needs more slots
    // than one call can take; a piece begins where the one before it ended.
    const std::string_view whole = bounded;
    written.clear();
    std::size_t k = 0;
    do {
        Slot slots[max_call_slots];
        std::size_t count = 0;
        std::size_t end = k;
        while (end < plan.size() && count + plan[end].slot_count <= max_call_slots) {
            for (std::size_t s = 0; s < plan[end].slot_count; ++s) {
                slots[count++] = plan[end].slots[s];
            }
            ++end;
        }
        const std::size_t from = k < plan.size() ? plan[k].word.begin : 0;
        const std::string_view piece = end < plan.size()
                                           ? whole.substr(from, plan[end].word.begin - from)
                                           : whole.substr(from);
        const Run run = run_qe_printf(piece, slots, count);
        written += run.bytes;
        const bool holds_failure = first_failure >= k && first_failure < end;
        if (holds_failure
                ? run.result != -1
                : run.result < 0 || static_cast<std::size_t>(run.result) != run.bytes.size()) {
            finding("result " + std::to_string(run.result) + " after writing " + shown(run.bytes),
                    piece, slots, count);
        }
        if (holds_failure) {
            break;
        }
        k = end;
    } while (k < plan.size());
    if (written != expected) {
        for (const Planned &p : plan) {
            checked_alone(p);
        }
        std::vector<Slot> all_slots;
        for (const Planned &p : plan) {
            all_slots.insert(all_slots.end(), p.slots, p.slots + p.slot_count);
        }
        finding("the whole format wrote " + shown(written) + ", its words alone " + shown(expected),
                whole, all_slots.data(), all_slots.size());
    }
    return 0;
}
