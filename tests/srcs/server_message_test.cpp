/*
 * Calls the two signal handlers as plain functions, so bits arrive in a fixed order and can be
 * interleaved exactly with the main loop's concat_msg. Seven bits build up in message.character,
 * finished characters wait in the handover ring, and concat_msg moves them into message.text and
 * prints it at a null character. The tests compare the captured output with the expected lines,
 * some of them with a chosen malloc call failing. This state is global, so the fixture sets up the
 * message before each test and frees its text afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "alloc_failure.hpp"
#include "stdout_capture.hpp"
#include "velnor.hpp"

namespace {

// Raises the handlers by hand, as the kernel would for each bit.
void deliver(char c) {
    // Starts at 64 because a character is sent as seven bits, highest first: 'h' is 104 = 64 + 32
    // + 8 and goes out as 1101000.
    for (int mask = 64; mask != 0; mask >>= 1) {
        if ((c & mask) != 0) {
            sig_handler_1(SIGUSR1);
        } else {
            sig_handler_2(SIGUSR2);
        }
    }
}

void deliver_message(const std::string &text) {
    for (const char c : text) {
        deliver(c);
    }
    deliver('\0');
}

unsigned int waiting_characters() {
    // Both counters run on and are reduced modulo handover_slots only to pick a slot, so a full
    // ring gives handover_slots here and not 0.
    return handover.head.load() - handover.tail.load();
}

void drain() {
    while (waiting_characters() != 0) {
        concat_msg();
    }
}

// What the main loop prints for everything delivered so far.
std::string printed_after_drain() {
    // The lambda returns a dummy 0 because capture_stdout stores the result of its body, which
    // therefore cannot be void.
    return qe_test::capture_stdout([] {
               drain();
               return 0;
           })
        .second.bytes;
}

class ServerMessageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        init_message();
    }

    void TearDown() override {
        // Disarmed here as well, because a failed ASSERT can leave a test before its own call.
        qe_test::stop_failing_malloc();
        std::free(message.text);
        message.text = nullptr;
    }
};

TEST_F(ServerMessageTest, BitsFillTheCharacterMostSignificantFirst) {
    // 'h' is 1101000: after each bit, the count and the bits set so far.
    const unsigned int counts[] = {1, 2, 3, 4, 5, 6};
    // Running sums for the bits 1, 1, 0, 1, 0, 0: 64, then 64 + 32 = 96, unchanged by the 0, then
    // 96 + 8 = 104.
    const char partial[] = {64, 96, 96, 104, 104, 104};
    const char bits[] = "1101000";
    for (int i = 0; i < 7; ++i) {
        if (bits[i] == '1') {
            sig_handler_1(SIGUSR1);
        } else {
            sig_handler_2(SIGUSR2);
        }
        // The seventh bit is left out because it completes the character: the count and the
        // partial value go back to 0 and 'h' moves into the ring, as checked after the loop.
        if (i < 6) {
            EXPECT_EQ(message.count_bits.load(), counts[i]);
            EXPECT_EQ(message.character.load(), partial[i]);
            EXPECT_EQ(waiting_characters(), 0U);
        }
    }
    EXPECT_EQ(message.count_bits.load(), 0U);
    EXPECT_EQ(message.character.load(), 0);
    ASSERT_EQ(waiting_characters(), 1U);
    EXPECT_EQ(handover.slots[handover.tail.load() % handover_slots].load(), 'h');
}

TEST_F(ServerMessageTest, PrintsEachMessageAsItsOwnLine) {
    // The empty text must still print its newline, and the percent signs must come out unchanged
    // rather than act as a format. The last text holds 0x7f, where all seven bits are set.
    for (const char *text : {"hi", "", "%s and 100%d", "ab", "cd", "\x01\x7f~"}) {
        deliver_message(text);
    }
    EXPECT_EQ(printed_after_drain(), "hi\n\n%s and 100%d\nab\ncd\n\x01\x7f~\n");
    EXPECT_STREQ(message.text, "");
}

// The main loop never touches the character in progress, so a bit that comes
// while it is at work is kept, and characters completed meanwhile wait.
TEST_F(ServerMessageTest, BitsArrivingWhileTheMainLoopWorksAreKept) {
    const std::string text = "interleaved";
    std::string printed;
    for (const char c : text + '\0') {
        for (int mask = 64; mask != 0; mask >>= 1) {
            if ((c & mask) != 0) {
                sig_handler_1(SIGUSR1);
            } else {
                sig_handler_2(SIGUSR2);
            }
            // Runs after every single bit, so six calls out of seven find no finished character
            // and must leave the partial one alone.
            printed += qe_test::capture_stdout([] {
                           concat_msg();
                           return 0;
                       }).second.bytes;
        }
    }
    EXPECT_EQ(printed, text + "\n");

    const std::string backlog(5000, 'q');
    deliver_message(backlog);
    deliver_message("next");
    // The 6 are the four letters of "next" and the two terminators, 5006 characters in all, which
    // the ring must be able to hold at once.
    EXPECT_EQ(waiting_characters(), backlog.size() + 6);
    EXPECT_EQ(printed_after_drain(), backlog + "\nnext\n");
}

// Once the ring is full, further characters are dropped whole, so the
// framing of what follows holds.
TEST_F(ServerMessageTest, FullRingDropsWholeCharacters) {
    // Null characters make the contents easy to count, as each one prints a bare newline. The
    // terminator of "lost" is dropped with its letters, so no extra line appears.
    for (unsigned int i = 0; i < handover_slots; ++i) {
        deliver('\0');
    }
    deliver_message("lost");
    EXPECT_EQ(waiting_characters(), handover_slots);
    EXPECT_EQ(printed_after_drain(), std::string(handover_slots, '\n'));
    deliver_message("kept");
    EXPECT_EQ(printed_after_drain(), "kept\n");
}

TEST_F(ServerMessageTest, FailedAppendPrintsNullThenTheNextMessage) {
    const int allocations = qe_test::for_each_malloc_failure([](int n) {
        SCOPED_TRACE(n);
        std::free(message.text);
        // Runs with the failure already armed, so the start-up text may be the allocation that
        // fails, which also ends in "(null)".
        init_message();
        const std::string printed = qe_test::capture_stdout([] {
                                        for (const char c : std::string("abc")) {
                                            deliver(c);
                                        }
                                        drain();
                                        const bool failed = qe_test::malloc_failed();
                                        // Disarmed before the terminator, so that the failure can
                                        // only hit what comes before it and not the new text made
                                        // after printing. The failed flag survives this call and
                                        // still selects the expected output below.
                                        qe_test::stop_failing_malloc();
                                        deliver('\0');
                                        deliver_message("de");
                                        drain();
                                        return failed;
                                    }).second.bytes;
        EXPECT_EQ(printed, qe_test::malloc_failed() ? "(null)\nde\n" : "abc\nde\n");
    });
    // Each of the three appends allocates.
    EXPECT_GE(allocations, 3);
}

TEST_F(ServerMessageTest, FailedNewTextAfterPrintingLosesOnlyTheNextMessage) {
    deliver_message("first");
    // Reset after delivery, so the count covers only the draining. "first" and "again" both have
    // five letters, so failing call number per_message hits the empty text made after "again" is
    // printed.
    qe_test::reset_malloc_calls();
    const std::string first = printed_after_drain();
    // A message of the same length allocates as often, the new empty text last.
    const int per_message = qe_test::malloc_calls();
    ASSERT_GT(per_message, 0);

    deliver_message("again");
    qe_test::fail_nth_malloc(per_message);
    const std::string again = printed_after_drain();
    ASSERT_TRUE(qe_test::malloc_failed());
    EXPECT_EQ(message.text, nullptr);
    qe_test::stop_failing_malloc();

    // With no text to append to, these letters are discarded and the terminator prints "(null)",
    // after which a new text is started for "kept".
    deliver_message("lost");
    deliver_message("kept");
    EXPECT_EQ(first + again + printed_after_drain(), "first\nagain\n(null)\nkept\n");
}

TEST_F(ServerMessageTest, FailedStartUpTextLosesOnlyTheFirstMessage) {
    std::free(message.text);
    qe_test::fail_nth_malloc(1);
    init_message();
    qe_test::stop_failing_malloc();
    ASSERT_EQ(message.text, nullptr);
    deliver_message("lost");
    deliver_message("kept");
    EXPECT_EQ(printed_after_drain(), "(null)\nkept\n");
}

} // namespace
