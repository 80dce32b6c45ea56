/*
 * Checks how the client's arguments become a request and which text can go over a wire. Each test
 * walks a table that pairs an input with its expected result, and the checks are EXPECT ones, so a
 * failing row does not hide those after it. The work is divided: read_request sorts the arguments
 * and keeps the process id as text, and parse_pid judges that text, so "-5" passes the first as a
 * send and gets 0 from the second.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client.hpp"

namespace {

struct PidRow {
    const char *text;
    int pid;
};

// A wrong pid would signal some other process, so every text that is not
// one number from 1 to INT_MAX, blanks around it aside, gives 0.
TEST(ClientArgumentsTest, ParsePidTakesOneNumberFromOneToIntMax) {
    // The two large refusals catch different slips: 2147483648 is INT_MAX + 1, and 4294967297 is
    // 2^32 + 1, which would turn into the valid pid 1 if it were cut to 32 bits.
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

// args leaves out the program's name, which the loop puts in front.
struct RequestRow {
    std::vector<const char *> args;
    t_request expected;
};

// Options come before the process id; after it every argument is the
// message as it stands, and any count of the rest but the right one is the
// usage line.
TEST(ClientArgumentsTest, OptionsComeBeforeThePidAndTheMessageIsTakenAsItStands) {
    using e = e_request;
    // Flags read before the outcome is settled stay set, so "--stdin" alone is usage with
    // from_stdin true. The first deciding option wins: "--version" hides the "--bogus" after it.
    // Options match whole and by case, and "--" ends them, so a following "--stdin" becomes the
    // pid text.
    const RequestRow rows[] = {
        {{}, {e::usage, false, false, nullptr, nullptr, nullptr}},
        {{"314"}, {e::usage, false, false, nullptr, nullptr, nullptr}},
        {{"314", "a", "b"}, {e::usage, false, false, nullptr, nullptr, nullptr}},
        {{"314", "hi"}, {e::send, false, false, "314", "hi", nullptr}},
        {{"314", "-"}, {e::send, false, false, "314", "-", nullptr}},
        {{"314", "--help"}, {e::send, false, false, "314", "--help", nullptr}},
        {{"314", ""}, {e::send, false, false, "314", "", nullptr}},
        {{"--stdin", "314"}, {e::send, true, false, "314", nullptr, nullptr}},
        {{"--stdin"}, {e::usage, true, false, nullptr, nullptr, nullptr}},
        {{"--stdin", "314", "hi"}, {e::usage, true, false, nullptr, nullptr, nullptr}},
        {{"--seven-bit", "314", "hi"}, {e::send, false, true, "314", "hi", nullptr}},
        {{"--seven-bit", "--stdin", "314"}, {e::send, true, true, "314", nullptr, nullptr}},
        {{"--seven-bit", "314"}, {e::usage, false, true, nullptr, nullptr, nullptr}},
        {{"--", "314", "--stdin"}, {e::send, false, false, "314", "--stdin", nullptr}},
        {{"--", "--stdin", "hi"}, {e::send, false, false, "--stdin", "hi", nullptr}},
        {{"-5", "hi"}, {e::send, false, false, "-5", "hi", nullptr}},
        {{"-", "hi"}, {e::send, false, false, "-", "hi", nullptr}},
        {{"--help"}, {e::help, false, false, nullptr, nullptr, "--help"}},
        {{"--stdin", "--help", "314"}, {e::help, true, false, nullptr, nullptr, "--help"}},
        {{"--version", "--bogus"}, {e::version, false, false, nullptr, nullptr, "--version"}},
        {{"--bogus", "314", "hi"}, {e::unknown_option, false, false, nullptr, nullptr, "--bogus"}},
        {{"-x", "314", "hi"}, {e::unknown_option, false, false, nullptr, nullptr, "-x"}},
        {{"--stdin=yes", "314"},
         {e::unknown_option, false, false, nullptr, nullptr, "--stdin=yes"}},
        {{"--Stdin", "314"}, {e::unknown_option, false, false, nullptr, nullptr, "--Stdin"}},
    };
    for (const RequestRow &row : rows) {
        // The casts only give the strings the type of main's argv; they point at literals, so
        // read_request must not write through them.
        std::vector<char *> argv{const_cast<char *>("./client")};
        std::string shown;
        for (const char *arg : row.args) {
            argv.push_back(const_cast<char *>(arg));
            shown += std::string(" \"") + arg + "\"";
        }
        SCOPED_TRACE(shown);
        const t_request request = read_request(static_cast<int>(argv.size()), argv.data());
        const t_request &expected = row.expected;
        EXPECT_EQ(request.kind, expected.kind);
        EXPECT_EQ(request.from_stdin, expected.from_stdin);
        EXPECT_EQ(request.seven_bit, expected.seven_bit);
        // EXPECT_STREQ takes a null pointer as equal only to another null, so the "--stdin" rows
        // also prove that no message was set.
        if (expected.kind == e_request::send) {
            EXPECT_STREQ(request.pid_text, expected.pid_text);
            EXPECT_STREQ(request.message, expected.message);
        }
        if (expected.option != nullptr) {
            EXPECT_STREQ(request.option, expected.option);
        }
    }
}

// at is a 0-based offset, and equals the size of text when every byte can go.
struct UnsendableRow {
    std::string text;
    bool seven_bit;
    std::size_t at;
};

// Counted in bytes, so that the refusal can name the first one.
TEST(ClientArgumentsTest, FirstUnsendableByteIsZeroOrOn7BitsOneFrom128Up) {
    // The pound sign's first byte stands at offset 7, after "price: "; with 8-bit text allowed the
    // result is 9, the whole length. The rows with a zero byte give their length of 4, since a
    // string built from the bare literal would stop at "ab".
    const UnsendableRow rows[] = {
        {"", true, 0},
        {"hello\x01\x7f", true, 7},
        {"\x80", true, 0},
        {"price: \xc2\xa3", true, 7},
        {"price: \xc2\xa3", false, 9},
        {"a\xff", true, 1},
        {"a\xff", false, 2},
        {std::string("ab\0c", 4), false, 2},
        {std::string("ab\0\xff", 4), true, 2},
    };
    for (const UnsendableRow &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(first_unsendable(row.text.data(), row.text.size(), row.seven_bit), row.at);
    }
}

} // namespace
