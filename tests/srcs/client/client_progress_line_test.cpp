/*
 * Checks that the client shortens its progress and waiting lines to a limit in columns. Two
 * helpers each fetch one line, copy it and free it; the tests then walk a list of forms from the
 * longest down to the empty one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client.hpp"
#include "named_client.hpp"

namespace {

std::string fitted(std::size_t limit) {
    t_progress progress{};
    // 5 of 9 is 55.5 percent, which the line shows rounded down as 55%.
    progress.total = 9;
    // 5 characters in 5/3 of a second: 3 a second.
    char *line = fitted_progress(&progress, 5, 5 * ns_per_s / 3, limit);
    EXPECT_NE(line, nullptr);
    const std::string text = line != nullptr ? line : "";
    std::free(line);
    return text;
}

std::string waiting(std::size_t limit) {
    char *line = fitted_waiting(limit);
    EXPECT_NE(line, nullptr);
    const std::string text = line != nullptr ? line : "";
    std::free(line);
    return text;
}

// Each form is tried at exactly its length and one column short of it, which
// must give the next, shorter form.
TEST(ClientProgressLineTest, TheLongestFormThatFitsIsChosen) {
    const char *forms[] = {
        "client: sent 5 of 9 characters, 55%, 3 characters/s",
        "client: sent 5 of 9 characters, 55%",
        "client: sent 5 of 9, 55%",
        "5 of 9, 55%",
        "55%",
        "",
    };
    EXPECT_EQ(fitted(SIZE_MAX), forms[0]);
    // The loop stops at the empty form, so forms[i + 1] exists and length - 1 cannot wrap: "55%"
    // is tried at 3 and then at 2, which gives the empty line.
    for (std::size_t i = 0; forms[i][0] != '\0'; ++i) {
        const std::size_t length = std::strlen(forms[i]);
        EXPECT_EQ(fitted(length), forms[i]);
        EXPECT_EQ(fitted(length - 1), forms[i + 1]);
    }
}

TEST(ClientProgressLineTest, WaitingLineShortensToItsLimit) {
    const char *forms[] = {
        "client: waiting for another sender to finish",
        "client: waiting for another sender",
        "client: waiting",
        "waiting",
        "",
    };
    EXPECT_EQ(waiting(SIZE_MAX), forms[0]);
    for (std::size_t i = 0; forms[i][0] != '\0'; ++i) {
        const std::size_t length = std::strlen(forms[i]);
        EXPECT_EQ(waiting(length), forms[i]);
        EXPECT_EQ(waiting(length - 1), forms[i + 1]);
    }
}

} // namespace
