#include <gtest/gtest.h>

#include "client.hpp"

namespace {

struct PidRow {
    const char *text;
    int pid;
};

// A wrong pid would signal some other process, so every text that is not
// one number from 1 to INT_MAX, blanks around it aside, gives 0.
TEST(ClientArgumentsTest, ParsePidTakesOneNumberFromOneToIntMax) {
    const PidRow rows[] = {
        {"314", 314},      {"  314", 314},    {"+314", 314},
        {"314\n", 314},    {"\t314 ", 314},   {"2147483647", 2147483647},
        {"1", 1},          {"0", 0},          {"-5", 0},
        {"2147483648", 0}, {"4294967297", 0}, {"", 0},
        {" ", 0},          {"314abc", 0},     {"1.5", 0},
        {"12 34", 0},      {"++1", 0},        {"+", 0},
        {"0x10", 0},
    };
    for (const PidRow &row : rows) {
        EXPECT_EQ(parse_pid(row.text), row.pid) << '"' << row.text << '"';
    }
}

TEST(ClientArgumentsTest, SevenBitTextHoldsOnlyBytesFromOneTo127) {
    EXPECT_TRUE(is_seven_bit_text(""));
    EXPECT_TRUE(is_seven_bit_text("hello\x01\x7f"));
    EXPECT_FALSE(is_seven_bit_text("\x80"));
    EXPECT_FALSE(is_seven_bit_text("price: \xc2\xa3"));
    EXPECT_FALSE(is_seven_bit_text("a\xff"));
}

} // namespace
