#ifndef SHOWN_BYTES_HPP
#define SHOWN_BYTES_HPP

// Quotes bytes for a finding's report, so that NUL and control bytes show.

#include <cstdio>
#include <string>
#include <string_view>

inline std::string shown(std::string_view bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 32 && b < 127 && b != '"' && b != '\\') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out + "\"";
}

#endif
