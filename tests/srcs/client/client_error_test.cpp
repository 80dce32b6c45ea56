/*
 * Pins the exact wording of the client's error lines. The tests of refusals and interrupts fill in
 * just the parts of a t_link that the wording depends on, call one put_ function inside
 * error_output and compare the text it gives back with the row's. The last test does the same for
 * put_error with lines and program names of unusual length.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "client.hpp"
#include "error_output.hpp"
#include "named_client.hpp"

namespace {

using client_test::error_output;

// line is 0 for a message that is not read as lines, and otherwise counts from 1. at counts from 0
// and is printed one higher, so 3 reads "byte 4".
struct UnsendableRow {
    std::size_t line;
    bool seven_bit_asked;
    std::size_t at;
    unsigned char value;
    std::string text;
};

// The refusal names the first byte that the wire cannot carry, counted from
// 1, and why; from standard input, which line it is and how many went whole.
TEST(ClientErrorTest, ARefusalNamesTheBytePositionValueAndWhy) {
    const UnsendableRow rows[] = {
        {0, true, 3, 0xc3,
         "client: byte 4 of the message is 195 (0xc3); the 7-bit wire takes 7-bit text only; "
         "nothing sent\n"},
        {0, false, 0, 0x80,
         "client: byte 1 of the message is 128 (0x80); server 4242 takes 7-bit text only; "
         "nothing sent\n"},
        {1, false, 9, 0xff,
         "client: byte 10 of line 1 is 255 (0xff); server 4242 takes 7-bit text only; 0 lines "
         "went whole\n"},
        {2, true, 0, 0xe2,
         "client: byte 1 of line 2 is 226 (0xe2); the 7-bit wire takes 7-bit text only; 1 line "
         "went whole\n"},
        {5, false, 2, 0,
         "client: byte 3 of line 5 is 0, which ends a message on every wire; 4 lines went "
         "whole\n"},
    };
    for (const UnsendableRow &row : rows) {
        SCOPED_TRACE(row.text);
        // A fresh link for each row keeps one row's settings out of the next.
        t_link link{};
        link.target.pid = 4242;
        link.report.line = row.line;
        link.flight.seven_bit_asked = row.seven_bit_asked;
        EXPECT_EQ(error_output([&] { put_unsendable(&link, row.at, row.value); }), row.text);
    }
}

struct InterruptedRow {
    std::size_t line;
    std::size_t arrived;
    std::size_t total;
    std::string text;
};

TEST(ClientErrorTest, AnInterruptTellsHowFarTheMessageOrTheLinesCame) {
    const InterruptedRow rows[] = {
        {0, 5, 9, "client: interrupted after 5 of 9 characters\n"},
        {0, 9, 9, "client: interrupted after 9 of 9 characters\n"},
        {3, 5, 9, "client: interrupted after 5 of 9 characters of line 3; 2 lines went whole\n"},
        {2, 0, 9, "client: interrupted after 0 of 9 characters of line 2; 1 line went whole\n"},
        {3, 9, 9, "client: interrupted; 3 lines went whole\n"},
        {1, 0, 0, "client: interrupted; 1 line went whole\n"},
    };
    for (const InterruptedRow &row : rows) {
        SCOPED_TRACE(row.text);
        t_link link{};
        link.report.line = row.line;
        EXPECT_EQ(error_output([&] { put_interrupted(&link, row.arrived, row.total); }), row.text);
    }
    // Interrupted before anything of it went: an empty line went no more than a longer one.
    const InterruptedRow unsent[] = {
        {0, 0, 9, "client: interrupted after 0 of 9 characters\n"},
        {2, 0, 9, "client: interrupted after 0 of 9 characters of line 2; 1 line went whole\n"},
        {2, 0, 0, "client: interrupted; 1 line went whole\n"},
        {1, 0, 0, "client: interrupted; 0 lines went whole\n"},
    };
    for (const InterruptedRow &row : unsent) {
        SCOPED_TRACE(row.text);
        t_link link{};
        link.report.line = row.line;
        EXPECT_EQ(error_output([&] { put_interrupted_unsent(&link, row.total); }), row.text);
    }
}

// A line longer than the room of the first attempt is still written whole,
// after the program's name, however long that is.
TEST(ClientErrorTest, ALongLineIsWrittenWhole) {
    const std::string quoted(1'000, 'q');
    EXPECT_EQ(error_output([&] { put_error(nullptr, "\"%s\"\n", quoted.c_str()); }),
              "client: \"" + quoted + "\"\n");
    std::string long_name(300, 'n');
    // This global is shared by the whole process and points into long_name until it is put back,
    // so it must be restored before that string goes out of scope.
    char *was = program_invocation_short_name;
    program_invocation_short_name = long_name.data();
    // A failed EXPECT carries on to the restoring line below, where a failed ASSERT would return
    // before it.
    EXPECT_EQ(error_output([&] { put_error(nullptr, "short\n"); }), long_name + ": short\n");
    program_invocation_short_name = was;
}

} // namespace
