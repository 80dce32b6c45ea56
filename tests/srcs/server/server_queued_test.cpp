#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include "alloc_failure.hpp"
#include "queued_values.hpp"
#include "server.hpp"
#include "server_driver.hpp"

namespace {

using driver::printed_after_drain;
using driver::queue_message;
using driver::raise_queued;

void queue_message_without_end(const std::string &text) {
    for (const std::uint64_t value : queued::values_of(text, false)) {
        raise_queued(value);
    }
}

class ServerQueuedTest : public driver::StepsTest {};

std::uint64_t value_of(const char *bytes, bool first = false, bool end = false) {
    const std::string text(bytes);
    return queued_value(reinterpret_cast<const unsigned char *>(text.data()),
                        static_cast<unsigned int>(text.size()), first, end);
}

// Between the start of a message, "ab", and its end, "c", one value that a
// sender of another layout, a stranger or the kernel may give: a well formed
// one is taken, any other dropped whole, none of its bytes read.
TEST_F(ServerQueuedTest, TakesWellFormedValuesAndDropsOthersWhole) {
    struct Case {
        const char *name;
        std::uint64_t value;
        // The information's code; nullopt for a handler called without it.
        std::optional<int> code;
        const char *printed;
    };
    const std::uint64_t xyz = value_of("xyz");
    const Case cases[] = {
        {"three bytes", xyz, SI_QUEUE, "abxyzc\n"},
        {"one byte", value_of("x"), SI_QUEUE, "abxc\n"},
        {"bytes from 128", value_of("\xc3\xa9\xff"), SI_QUEUE,
         "ab\xc3\xa9\xff"
         "c\n"},
        {"sent as by kill", xyz, SI_USER, "abc\n"},
        {"sent as by tgkill", xyz, SI_TKILL, "abc\n"},
        {"without information", xyz, std::nullopt, "abc\n"},
        {"another mark", xyz ^ (1ULL << 40), SI_QUEUE, "abc\n"},
        {"no mark", xyz & ~queued_mark_mask, SI_QUEUE, "abc\n"},
        {"the mark alone", queued_mark, SI_QUEUE, "abc\n"},
        {"a 7-bit wire's marked bit", static_cast<std::uint64_t>(marked_bit(0, true)), SI_QUEUE,
         "abc\n"},
        {"no bytes and no end", value_of(""), SI_QUEUE, "abc\n"},
        {"a byte past the count", value_of("x") | (std::uint64_t{'y'} << 8), SI_QUEUE, "abc\n"},
        {"a byte past a count of 0", value_of("", false, true) | 'y', SI_QUEUE, "abc\n"},
        {"a 0 within the count", value_of("xy") & ~(0xffULL << 8), SI_QUEUE, "abc\n"},
        {"a 0 as the first byte", value_of("xyz") & ~0xffULL, SI_QUEUE, "abc\n"},
        {"bit 28 set", xyz | (1ULL << 28), SI_QUEUE, "abc\n"},
        {"bit 31 set", xyz | (1ULL << 31), SI_QUEUE, "abc\n"},
        {"a value of 0", 0, SI_QUEUE, "abc\n"},
        {"every bit set", ~0ULL, SI_QUEUE, "abc\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver::reset();
        raise_queued(value_of("ab", true));
        if (c.code) {
            raise_queued(c.value, *c.code);
        } else {
            driver::raise_queued_info(nullptr);
        }
        raise_queued(value_of("c", false, true));
        EXPECT_EQ(printed_after_drain(), c.printed);
    }
}

// Every byte from 1 to 255 travels unchanged, in order, and 255 of them
// are not a multiple of three, so the end comes with a shorter value.
TEST_F(ServerQueuedTest, EveryByteFrom1To255ArrivesUnchanged) {
    std::string every;
    for (int byte = 1; byte <= 255; ++byte) {
        every += static_cast<char>(byte);
    }
    for (const std::string &text : {every, every.substr(0, 254), every.substr(0, 253)}) {
        SCOPED_TRACE(text.size());
        queue_message(text);
        EXPECT_TRUE(printed_after_drain() == text + "\n");
    }
}

// One pass takes every character that the ring holds, and joins each run
// of them to the text with one copy of the run and one join, however long
// the run: a run ends where a message ends or begins. A join a character
// made a fast message's cost grow with the square of its length.
TEST_F(ServerQueuedTest, OnePassJoinsEachRunOnce) {
    struct Case {
        const char *name;
        void (*deliver)();
        std::string printed;
        std::string text;
        // A copy and a join a run, and a new empty text after each line.
        int allocations;
    };
    static const std::string long_text = std::string(3'000, 'l');
    const Case cases[] = {
        {"one run", [] { queue_message_without_end(long_text); }, "", long_text, 2},
        {"one run and its end", [] { queue_message(long_text); }, long_text + "\n", "", 3},
        {"runs split where a message begins",
         [] {
             queue_message_without_end("first");
             queue_message("second");
         },
         "first\nsecond\n", "", 6},
        {"7-bit characters and queued bytes in one run",
         [] {
             driver::deliver('a');
             driver::deliver('b');
             raise_queued(value_of("cde"));
         },
         "", "abcde", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver::reset();
        c.deliver();
        qe_test::reset_malloc_calls();
        const std::string printed = driver::take_one();
        const int allocations = qe_test::malloc_calls();
        EXPECT_EQ(driver::waiting_characters(), 0U);
        EXPECT_TRUE(printed == c.printed) << printed.size() << " bytes printed";
        ASSERT_NE(message.text, nullptr);
        EXPECT_EQ(message.text, c.text);
        EXPECT_EQ(allocations, c.allocations);
    }
}

} // namespace
