#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <ucontext.h>

#include "alloc_failure.hpp"
#include "server.hpp"
#include "stdout_capture.hpp"

namespace {

sigset_t blocked_now() {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

bool both_blocked(const sigset_t &mask) {
    return sigismember(&mask, SIGUSR1) == 1 && sigismember(&mask, SIGUSR2) == 1;
}

// Raises a handler as the kernel would: never while its signal is blocked,
// and with a context whose mask is restored when the handler returns.
void raise_bit(bool one) {
    const int sig_num = one ? SIGUSR1 : SIGUSR2;
    ucontext_t context{};
    context.uc_sigmask = blocked_now();
    ASSERT_EQ(sigismember(&context.uc_sigmask, sig_num), 0) << "a blocked signal waits";
    (one ? sig_handler_1 : sig_handler_2)(sig_num, nullptr, &context);
    sigprocmask(SIG_SETMASK, &context.uc_sigmask, nullptr);
}

void deliver(char c) {
    for (int mask = 64; mask != 0; mask >>= 1) {
        raise_bit((c & mask) != 0);
    }
}

void deliver_message(const std::string &text) {
    for (const char c : text) {
        deliver(c);
    }
    deliver('\0');
}

unsigned int waiting_characters() {
    return handover.head.load() - handover.tail.load();
}

void drain() {
    while (waiting_characters() != 0) {
        concat_msg();
    }
}

// One pass of the main loop; what it printed.
std::string take_one() {
    return qe_test::capture_stdout([] {
               concat_msg();
               return 0;
           })
        .second.bytes;
}

// Delivers text and its terminator as a sender that waits: a bit that finds
// both signals blocked is sent once the main loop has taken a character.
// Returns what those takes printed.
std::string deliver_when_taken(const std::string &text) {
    std::string printed;
    for (const char c : text + '\0') {
        for (int mask = 64; mask != 0; mask >>= 1) {
            if (both_blocked(blocked_now())) {
                printed += take_one();
            }
            raise_bit((c & mask) != 0);
        }
    }
    return printed;
}

// What the main loop prints for everything delivered so far.
std::string printed_after_drain() {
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
        unblock_carriers();
        qe_test::stop_failing_malloc();
        std::free(message.text);
        message.text = nullptr;
    }
};

TEST_F(ServerMessageTest, BitsFillTheCharacterMostSignificantFirst) {
    // 'h' is 1101000: after each bit, the count and the bits set so far.
    const unsigned int counts[] = {1, 2, 3, 4, 5, 6};
    const char partial[] = {64, 96, 96, 104, 104, 104};
    const char bits[] = "1101000";
    for (int i = 0; i < 7; ++i) {
        raise_bit(bits[i] == '1');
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
            raise_bit((c & mask) != 0);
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
    EXPECT_EQ(waiting_characters(), backlog.size() + 6);
    EXPECT_EQ(printed_after_drain(), backlog + "\nnext\n");
}

// A full ring holds the senders instead of dropping what they send: the
// handler that fills it returns to a mask with both signals blocked, and the
// next take unblocks them, so the bits that waited arrive.
TEST_F(ServerMessageTest, FullRingHoldsTheSignalsUntilTheNextTake) {
    // Short lines, since each append copies the text so far.
    std::string fill;
    std::string lines;
    for (std::size_t i = 0; fill.size() < handover_slots; ++i) {
        const std::string line(63, static_cast<char>(' ' + i % 95));
        fill += line + '\0';
        lines += line + '\n';
    }
    ASSERT_EQ(fill.size(), handover_slots);
    for (std::size_t i = 0; i + 1 < fill.size(); ++i) {
        deliver(fill[i]);
    }
    EXPECT_FALSE(both_blocked(blocked_now()));

    deliver(fill.back());
    ASSERT_EQ(waiting_characters(), handover_slots);
    EXPECT_TRUE(both_blocked(blocked_now()));

    std::string printed = take_one();
    EXPECT_EQ(waiting_characters(), handover_slots - 1);
    EXPECT_FALSE(both_blocked(blocked_now()));

    // The next character fills the ring again, and each bit after it waits
    // for a take.
    deliver('t');
    EXPECT_TRUE(both_blocked(blocked_now()));
    printed += deliver_when_taken("ail end");
    EXPECT_EQ(printed + printed_after_drain(), lines + "tail end\n");
    EXPECT_FALSE(both_blocked(blocked_now()));
}

// A line that the output refuses for good stops the main loop, which its
// caller tells by the result, with errno saying why, and the text is kept;
// one that is only interrupted, or meets a full non-blocking descriptor, is
// written whole.
TEST_F(ServerMessageTest, OutputRefusedForGoodStopsTheMainLoop) {
    struct Case {
        int error;
        bool goes_on;
    };
    const Case cases[] = {{ENOSPC, false}, {EPIPE, false}, {EBADF, false},
                          {EIO, false},    {EINTR, true},  {EAGAIN, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        std::free(message.text);
        init_message();
        deliver_message("line");
        bool goes_on = true;
        int reason = 0;
        const std::string printed = qe_test::capture_stdout([&] {
                                        qe_test::WriteScript script({c.error});
                                        while (goes_on && waiting_characters() != 0) {
                                            goes_on = concat_msg();
                                        }
                                        reason = errno;
                                        return 0;
                                    }).second.bytes;
        EXPECT_EQ(goes_on, c.goes_on);
        if (c.goes_on) {
            EXPECT_EQ(printed, "line\n");
        } else {
            EXPECT_EQ(reason, c.error);
            EXPECT_EQ(printed, "");
            EXPECT_STREQ(message.text, "line");
        }
    }
}

// Memory that runs out while a line is printed costs that line alone.
TEST_F(ServerMessageTest, PrintWithoutMemoryLosesOnlyItsLine) {
    deliver_message("lost");
    for (int taken = 0; taken < 4; ++taken) {
        EXPECT_EQ(take_one(), "");
    }
    bool goes_on = false;
    const std::string printed = qe_test::capture_stdout([&goes_on] {
                                    qe_test::fail_nth_malloc(1);
                                    goes_on = concat_msg();
                                    return 0;
                                }).second.bytes;
    ASSERT_TRUE(qe_test::malloc_failed());
    qe_test::stop_failing_malloc();
    EXPECT_TRUE(goes_on);
    EXPECT_EQ(printed, "");
    deliver_message("kept");
    EXPECT_EQ(printed_after_drain(), "kept\n");
}

TEST_F(ServerMessageTest, FailedAppendPrintsNullThenTheNextMessage) {
    const int allocations = qe_test::for_each_malloc_failure([](int n) {
        SCOPED_TRACE(n);
        std::free(message.text);
        init_message();
        const std::string printed = qe_test::capture_stdout([] {
                                        for (const char c : std::string("abc")) {
                                            deliver(c);
                                        }
                                        drain();
                                        const bool failed = qe_test::malloc_failed();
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
