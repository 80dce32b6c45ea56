/*
 * Checks how the client reads the text of a process's /proc status and stat files, on strings made
 * here, so the results do not depend on a live process. Status fields are looked up by name at the
 * start of a line; stat fields have no names and are counted by position after the process's name.
 * The state letters that both give are what is_gone_state sorts.
 */
#include <gtest/gtest.h>

#include <string>

#include "client.hpp"

namespace {

// The signal sets are hexadecimal without a prefix, signal n being bit n - 1: 200 is signal 10
// alone, and A00 is signals 10 and 12.
constexpr const char *status = "Name:\tserver\n"
                               "State:\tS (sleeping)\n"
                               "Threads:\t1\n"
                               "ShdPnd:\t0000000000000200\n"
                               "SigBlk:\t0000000000000000\n"
                               "SigCgt:\t0000000000000A00\n";

TEST(ClientProcTest, StatusFieldsAreReadFromTheStartOfTheirLine) {
    unsigned long hex = 0;
    ASSERT_TRUE(status_hex(status, "SigCgt", &hex));
    EXPECT_EQ(hex, 0xa00UL);
    ASSERT_TRUE(status_hex(status, "ShdPnd", &hex));
    EXPECT_EQ(hex, 0x200UL);
    long threads = 0;
    ASSERT_TRUE(status_decimal(status, "Threads", &threads));
    EXPECT_EQ(threads, 1);
    char state = 0;
    ASSERT_TRUE(status_state(status, &state));
    EXPECT_EQ(state, 'S');
}

TEST(ClientProcTest, AbsentMalformedOrForgedStatusFieldsAreNotRead) {
    unsigned long hex = 0;
    long decimal = 0;
    char state = 0;
    EXPECT_FALSE(status_hex(status, "SigIgn", &hex));
    EXPECT_FALSE(status_hex(status, "Sig", &hex)) << "a prefix of a name is no name";
    EXPECT_FALSE(status_hex("SigCgt:\tzz\n", "SigCgt", &hex));
    // A process's name may hold anything but a newline; it forges no line.
    EXPECT_FALSE(status_hex("Name:\tx SigCgt:\tff\n", "SigCgt", &hex));
    EXPECT_FALSE(status_decimal("Threads:\t\n", "Threads", &decimal));
    // The text ends right after the colon, so a reader must not step over a separator that is not
    // there.
    EXPECT_FALSE(status_state("State:", &state));
    EXPECT_FALSE(status_state("", &state));
}

// A stat line with the given name, state, flags (field 9) and pending set
// (field 31), among the 52 fields that the kernel writes.
std::string stat_line(const std::string &name, char state, unsigned long flags,
                      unsigned long pending) {
    // The filler 7 differs from every pending set in the rows, so a count that is off by one field
    // shows.
    std::string line = "4242 (" + name + ") " + state;
    for (int field = 4; field <= 52; ++field) {
        const unsigned long value = field == 9 ? flags : field == 31 ? pending : 7;
        line += " " + std::to_string(value);
    }
    return line + "\n";
}

struct StatRow {
    const char *what;
    std::string stat;
    bool read;
    char state;
    unsigned long pending;
};

TEST(ClientProcTest, StatGivesStateAndPendingCountedFromTheLastParenthesis) {
    // The name "a) S 1 (b" would give state S if counted from the first parenthesis; the last
    // gives T. Flags 0x400004 differ from the plain row's by the exiting bit 4, which overrides
    // the S. The cut at 60 characters falls after field 25, short of field 31.
    const StatRow rows[] = {
        {"plain", stat_line("server", 'S', 0x400000, 512), true, 'S', 512},
        {"running, nothing pending", stat_line("server", 'R', 0, 0), true, 'R', 0},
        {"a name of blanks and parentheses", stat_line("a) S 1 (b", 'T', 0, 2048), true, 'T', 2048},
        {"exiting reads as gone", stat_line("server", 'S', 0x400004, 512), true, 'X', 512},
        {"cut before the pending set", stat_line("server", 'S', 0, 1).substr(0, 60), false, 0, 0},
        {"no parenthesis", "4242 server S 1 2 3\n", false, 0, 0},
        {"nothing after the name", "4242 (server)", false, 0, 0},
    };
    for (const StatRow &row : rows) {
        char state = 0;
        unsigned long pending = 0;
        EXPECT_EQ(stat_state_and_pending(row.stat.c_str(), &state, &pending), row.read) << row.what;
        if (row.read) {
            EXPECT_EQ(state, row.state) << row.what;
            EXPECT_EQ(pending, row.pending) << row.what;
        }
    }
}

TEST(ClientProcTest, ZombiesAndExitingTasksAreGone) {
    for (const char state : {'Z', 'X'}) {
        EXPECT_TRUE(is_gone_state(state)) << state;
    }
    // Stopped and traced tasks, T and t, can still go on, so they are not gone.
    for (const char state : {'R', 'S', 'D', 'T', 't'}) {
        EXPECT_FALSE(is_gone_state(state)) << state;
    }
}

} // namespace
