// Fuzz target for the number-text primitives: qe_atoi against strtol, and
// qe_convertbase_free against a reference written from the base rules, with
// the ownership of the number text checked after every call; qe_itoa and
// qe_utoa, on which the printer builds, against snprintf.

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/allocator_interface.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "libqe.hpp"
#include "shown_bytes.hpp"

namespace {

[[noreturn]] void finding(const std::string &what) {
    std::fprintf(stderr, "finding: %s\n", what.c_str());
    std::abort();
}

// An exact heap copy up to the first NUL, so that a read past the terminator is caught.
char *heap_text(const std::string &text) {
    const std::size_t length = std::strlen(text.c_str());
    char *copy = static_cast<char *>(std::malloc(length + 1));
    std::memcpy(copy, text.c_str(), length + 1);
    return copy;
}

// Heap strings are allocated to the exact size of their text.
void expect_exact_block(const char *text, const std::string &call) {
    const std::size_t block = __sanitizer_get_allocated_size(text);
    if (block != std::strlen(text) + 1) {
        finding(call + " returned " + shown(text) + " in a block of " + std::to_string(block));
    }
}

// ---------------------------------------------------------------------------
// qe_atoi

// White space is space and 9 to 13 alone, whatever the locale says. strtol
// then reads one sign and the digits and saturates at the 64-bit bounds, whose
// low 32 bits are -1 and 0: exactly the clamps of the rules.
int reference_atoi(const char *text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    if (!(*text == '+' || *text == '-' || (*text >= '0' && *text <= '9'))) {
        return 0; // strtol would skip other white space of the locale
    }
    const long value = std::strtol(text, nullptr, 10);
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<unsigned long>(value)));
}

std::string atoi_text(FuzzedDataProvider &in) {
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
        return in.ConsumeRandomLengthString(48);
    }
    static constexpr const char *blanks[] = {"",     " ",    "\t",   "\n\v\f\r", "  \t ",
                                             "\x1c", "\x85", "\xa0", "\x08",     "\x0e"};
    static constexpr const char *signs[] = {"", "", "-", "+", "+-", "-+", "--", " -"};
    static constexpr const char *tails[] = {"", "", "x", " 5", ".5", "\xff", "-"};
    std::string text = blanks[in.ConsumeIntegralInRange<std::size_t>(0, std::size(blanks) - 1)];
    text += signs[in.ConsumeIntegralInRange<std::size_t>(0, std::size(signs) - 1)];
    const int zeros = in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange(1, 30) : 0;
    text += std::string(static_cast<std::size_t>(zeros), '0');
    // Up to 22 digits, so that both 64-bit bounds are crossed in every way.
    const int count = in.ConsumeIntegralInRange(0, 22);
    if (in.ConsumeBool()) {
        text += std::to_string(in.ConsumeIntegral<std::uint64_t>()).substr(0, count);
    } else {
        for (int k = 0; k < count; ++k) {
            text += in.ConsumeIntegralInRange<char>('0', '9');
        }
    }
    text += tails[in.ConsumeIntegralInRange<std::size_t>(0, std::size(tails) - 1)];
    return text;
}

void check_atoi(FuzzedDataProvider &in) {
    char *text = heap_text(atoi_text(in));
    const int got = qe_atoi(text);
    const int want = reference_atoi(text);
    if (got != want) {
        finding("qe_atoi(" + shown(text) + ") gave " + std::to_string(got) + ", expected " +
                std::to_string(want));
    }
    std::free(text);
}

// ---------------------------------------------------------------------------
// qe_convertbase_free

// At least two characters, none twice, each printable from 33 to 126 but
// neither '+' nor '-'.
bool base_valid(std::string_view base) {
    if (base.size() < 2) {
        return false;
    }
    for (std::size_t k = 0; k < base.size(); ++k) {
        const auto c = static_cast<unsigned char>(base[k]);
        if (c < 33 || c > 126 || c == '+' || c == '-' ||
            base.find(base[k], k + 1) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// The number text rewritten in base_to, or nothing when it is refused.
std::optional<std::string> reference_convert(std::string_view nbr, std::string_view from,
                                             std::string_view to) {
    const bool negative = !nbr.empty() && nbr[0] == '-';
    const std::string_view digits = nbr.substr(negative ? 1 : 0);
    if (!base_valid(from) || !base_valid(to) || digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        const std::size_t digit = from.find(c);
        if (digit == std::string_view::npos) {
            return std::nullopt;
        }
        if (__builtin_mul_overflow(value, from.size(), &value) ||
            __builtin_add_overflow(value, digit, &value)) {
            return std::nullopt; // beyond 2^64 - 1
        }
    }
    std::string out;
    do {
        out.insert(out.begin(), to[value % to.size()]);
        value /= to.size();
    } while (value != 0);
    return negative ? "-" + out : out;
}

// Every character that a base may hold, in order: 92 digits.
std::string widest_base() {
    std::string base;
    for (char c = '!'; c <= '~'; ++c) {
        if (c != '+' && c != '-') {
            base += c;
        }
    }
    return base;
}

std::string base_text(FuzzedDataProvider &in) {
    static constexpr const char *bases[] = {"0123456789",
                                            "0123456789abcdef",
                                            "0123456789ABCDEF",
                                            "01",
                                            "!~",
                                            "poneyvif",
                                            "0123456789abcdefghijklmnopqrstuvwxyz",
                                            "0",
                                            "",
                                            "0120",
                                            "01+",
                                            "-01",
                                            "0 1",
                                            "\x7f"
                                            "01",
                                            "\x80"
                                            "01",
                                            "~!"};
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
        return in.ConsumeRandomLengthString(100);
    }
    const auto choice = in.ConsumeIntegralInRange<std::size_t>(0, std::size(bases));
    return choice == std::size(bases) ? widest_base() : bases[choice];
}

// Mostly digits of the base, now and then with a second sign or a stranger.
std::string number_text(FuzzedDataProvider &in, const std::string &base) {
    if (base.empty() || in.ConsumeIntegralInRange(0, 7) == 0) {
        return in.ConsumeRandomLengthString(80);
    }
    std::string text;
    const int sign = in.ConsumeIntegralInRange(0, 5);
    text += sign == 0 ? "-" : sign == 1 ? "--" : sign == 2 ? "+" : "";
    const int count = in.ConsumeIntegralInRange(0, 70);
    for (int k = 0; k < count; ++k) {
        text += base[in.ConsumeIntegralInRange<std::size_t>(0, base.size() - 1)];
    }
    if (in.ConsumeIntegralInRange(0, 7) == 0 && !text.empty()) {
        text[in.ConsumeIntegralInRange<std::size_t>(0, text.size() - 1)] =
            in.ConsumeIntegral<char>();
    }
    return text;
}

void check_convertbase(FuzzedDataProvider &in) {
    const std::string from_text = base_text(in);
    const std::string to_text = base_text(in);
    char *from = heap_text(from_text);
    char *to = heap_text(to_text);
    const std::string from_before = from;
    const std::string to_before = to;
    char *nbr = heap_text(number_text(in, from));
    const std::string nbr_before = nbr;
    const std::string call =
        "qe_convertbase_free(" + shown(nbr_before) + ", " + shown(from) + ", " + shown(to) + ")";
    const std::optional<std::string> want = reference_convert(nbr_before, from, to);

    char *got = qe_convertbase_free(nbr, from, to);
    if (from != from_before || to != to_before) {
        finding(call + " changed a base");
    }
    // The number text is released exactly when the conversion is accepted.
    const bool released = __sanitizer_get_ownership(nbr) == 0;
    if (!want) {
        if (got != nullptr) {
            finding(call + " gave " + shown(got) + ", expected null");
        }
        if (released) {
            finding(call + " refused and released the number text");
        }
        std::free(nbr);
    } else {
        if (got == nullptr) {
            finding(call + " gave null, expected " + shown(*want));
        }
        if (got != *want) {
            finding(call + " gave " + shown(got) + ", expected " + shown(*want));
        }
        if (!released) {
            finding(call + " accepted and kept the number text");
        }
        expect_exact_block(got, call);
        std::free(got);
    }
    std::free(from);
    std::free(to);
}

// ---------------------------------------------------------------------------
// qe_itoa and qe_utoa

void check_decimal(FuzzedDataProvider &in) {
    char want[32];
    if (in.ConsumeBool()) {
        const long n = in.ConsumeBool() ? in.ConsumeIntegral<long>()
                                        : in.PickValueInArray({0L, -1L, LONG_MIN, LONG_MAX});
        std::snprintf(want, sizeof want, "%ld", n);
        char *got = qe_itoa(n);
        const std::string call = "qe_itoa(" + std::to_string(n) + ")";
        if (got == nullptr || std::strcmp(got, want) != 0) {
            finding(call + " gave " + (got == nullptr ? "null" : shown(got)));
        }
        expect_exact_block(got, call);
        std::free(got);
    } else {
        const unsigned long n = in.ConsumeBool() ? in.ConsumeIntegral<unsigned long>()
                                                 : in.PickValueInArray({0UL, ULONG_MAX});
        std::snprintf(want, sizeof want, "%lu", n);
        char *got = qe_utoa(n);
        const std::string call = "qe_utoa(" + std::to_string(n) + ")";
        if (got == nullptr || std::strcmp(got, want) != 0) {
            finding(call + " gave " + (got == nullptr ? "null" : shown(got)));
        }
        expect_exact_block(got, call);
        std::free(got);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
    case 1:
        check_atoi(in);
        break;
    case 2:
    case 3:
        check_convertbase(in);
        break;
    default:
        check_decimal(in);
        break;
    }
    return 0;
}
