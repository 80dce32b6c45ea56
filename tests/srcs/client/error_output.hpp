#ifndef ERROR_OUTPUT_HPP
#define ERROR_OUTPUT_HPP

// What a step of the client writes to descriptor 2, for the in-process tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

namespace client_test {

// Through a file put on descriptor 2 while body runs.
inline std::string error_output(const std::function<void()> &body) {
    std::FILE *file = std::tmpfile();
    if (file == nullptr) {
        ADD_FAILURE() << "no file for the error output";
        return "";
    }
    const int saved = dup(2);
    dup2(fileno(file), 2);
    body();
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(file);
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        text += static_cast<char>(c);
    }
    std::fclose(file);
    return text;
}

} // namespace client_test

#endif
