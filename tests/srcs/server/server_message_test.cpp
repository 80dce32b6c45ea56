#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "alloc_failure.hpp"
#include "queued_values.hpp"
#include "server.hpp"
#include "server_driver.hpp"
#include "stdout_capture.hpp"

namespace {

using driver::bits_of;
using driver::deliver;
using driver::deliver_message;
using driver::drain;
using driver::printed_after_drain;
using driver::raise_bit;
using driver::take_one;
using driver::waiting_characters;

// Delivers text and its terminator as a sender that waits: a bit that finds
// both signals blocked is sent once the main loop has taken a character.
// Returns what those takes printed.
std::string deliver_when_taken(const std::string &text) {
    std::string printed;
    for (const char c : text + '\0') {
        for (int mask = 64; mask != 0; mask >>= 1) {
            if (driver::bits_held()) {
                printed += take_one();
            }
            raise_bit((c & mask) != 0);
        }
    }
    return printed;
}

class ServerMessageTest : public driver::StepsTest {};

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
// next take, which takes every character waiting, unblocks them, so the bits
// that waited arrive.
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
    EXPECT_FALSE(driver::bits_held());

    deliver(fill.back());
    ASSERT_EQ(waiting_characters(), handover_slots);
    EXPECT_TRUE(driver::bits_held());

    std::string printed = take_one();
    EXPECT_EQ(waiting_characters(), 0U);
    EXPECT_FALSE(driver::bits_held());

    // Filled again, and each bit after it waits for a take.
    for (const char c : fill) {
        deliver(c);
    }
    EXPECT_TRUE(driver::bits_held());
    printed += deliver_when_taken("tail end");
    EXPECT_EQ(printed + printed_after_drain(), lines + lines + "tail end\n");
    EXPECT_FALSE(driver::bits_held());
}

// What the main loop does with "line" when the output answers its first
// write with answer (a stdout_capture script answer): whether it goes on,
// the errno it leaves, and what went out.
struct Refusal {
    bool goes_on;
    int reason;
    std::string printed;
};

Refusal refusal_of_line(int answer) {
    release_text();
    init_message();
    deliver_message("line");
    Refusal refusal{true, 0, ""};
    refusal.printed = qe_test::capture_stdout([&] {
                          qe_test::WriteScript script({answer});
                          // As the idle sleep leaves it.
                          errno = EINTR;
                          while (refusal.goes_on && waiting_characters() != 0) {
                              refusal.goes_on = concat_msg();
                          }
                          refusal.reason = errno;
                          return 0;
                      }).second.bytes;
    return refusal;
}

// A line that the output refuses for good stops the main loop, which its
// caller tells by the result, with errno saying why, and the text is kept;
// one that is only interrupted, or meets a full non-blocking descriptor, is
// written whole. A write that takes nothing says EIO.
TEST_F(ServerMessageTest, OutputRefusedForGoodStopsTheMainLoop) {
    struct Case {
        int answer;
        bool goes_on;
        int reason;
    };
    const Case cases[] = {{ENOSPC, false, ENOSPC},
                          {EPIPE, false, EPIPE},
                          {EBADF, false, EBADF},
                          {EIO, false, EIO},
                          {qe_test::wrote_nothing, false, EIO},
                          {EINTR, true, 0},
                          {EAGAIN, true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        const Refusal refusal = refusal_of_line(c.answer);
        EXPECT_EQ(refusal.goes_on, c.goes_on);
        if (c.goes_on) {
            EXPECT_EQ(refusal.printed, "line\n");
        } else {
            EXPECT_EQ(refusal.reason, c.reason);
            EXPECT_EQ(refusal.printed, "");
            EXPECT_STREQ(message.text, "line");
        }
    }
}

// What body writes on descriptor 2, and in how many write calls.
template <typename Body>
std::pair<std::string, long> captured_stderr(Body body) {
    const int saved = dup(2);
    const int file = memfd_create("stderr-capture", 0);
    if (saved < 0 || file < 0 || dup2(file, 2) < 0) {
        ADD_FAILURE() << "no capture of descriptor 2";
        return {"", 0};
    }
    const long before = qe_test::stderr_write_calls();
    body();
    const long calls = qe_test::stderr_write_calls() - before;
    dup2(saved, 2);
    close(saved);
    std::string bytes(256, '\0');
    const ssize_t got = pread(file, bytes.data(), bytes.size(), 0);
    close(file);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return {bytes, calls};
}

// The server's last line says why its output failed, with the reason that
// the failed pass left, not one left from before; a write that took nothing
// once left the interruption of the idle sleep. The line leaves whole, in one
// write, so that no other output lands inside it.
TEST_F(ServerMessageTest, LastLineSaysWhyTheOutputFailedInOneWrite) {
    struct Case {
        int answer;
        const char *reason;
    };
    const Case cases[] = {{qe_test::wrote_nothing, "Input/output error"},
                          {ENOSPC, std::strerror(ENOSPC)},
                          {EPIPE, std::strerror(EPIPE)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        ASSERT_FALSE(refusal_of_line(c.answer).goes_on);
        int status = 0;
        const auto [line, calls] = captured_stderr([&] { status = report_output_failure(); });
        EXPECT_EQ(status, 1);
        // The line names the program as it was started: this test, here.
        EXPECT_EQ(line, std::string(program_invocation_short_name) +
                            ": cannot write to standard output: " + c.reason + "\n");
        EXPECT_EQ(calls, 1);
    }
}

// The line is written from the text itself, so memory that has run out for
// anything of the message's size costs no message: the printer's copy of it
// once lost the line.
TEST_F(ServerMessageTest, PrintNeedsNoMemoryOfTheMessagesSize) {
    const std::string text = "kept though memory ran out";
    for (const char c : text) {
        deliver(c);
    }
    EXPECT_EQ(printed_after_drain(), "");
    deliver('\0');
    bool goes_on = false;
    bool failed = true;
    const std::string printed = qe_test::capture_stdout([&] {
                                    qe_test::fail_malloc_from_size(text.size() + 1);
                                    goes_on = concat_msg();
                                    failed = qe_test::malloc_failed();
                                    qe_test::stop_failing_malloc();
                                    return 0;
                                }).second.bytes;
    EXPECT_TRUE(goes_on);
    EXPECT_FALSE(failed) << "the print asked for memory of the message's size";
    EXPECT_EQ(printed, text + "\n");
    deliver_message("next");
    EXPECT_EQ(printed_after_drain(), "next\n");
}

// Bits that one sender sends in a row: marked ones bear their places, from
// position on, and begins puts the flag of a message's start on the first.
// lose_text makes the first append after them fail. Or, when values holds
// any, the queued values of a sender on the queued wire.
struct Burst {
    std::string bits;
    bool marked;
    unsigned int position;
    bool begins;
    bool lose_text;
    std::vector<std::uint64_t> values;
};

Burst by_hand(const std::string &bits, bool lose_text = false) {
    return {bits, false, 0, false, lose_text, {}};
}

Burst marked(const std::string &bits, unsigned int position, bool begins = false) {
    return {bits, true, position, begins, false, {}};
}

// A message on the queued wire, without its end when the sender vanished.
Burst queued_client(const std::string &text, bool with_end = true) {
    return {"", false, 0, false, false, queued::values_of(text, with_end)};
}

// One queued value of text's bytes, with the flags given.
Burst queued_value_of(const std::string &text, bool first, bool end) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    return {"",    false,
            0,     false,
            false, {queued_value(bytes, static_cast<unsigned int>(text.size()), first, end)}};
}

// A whole message as the client sends it.
Burst client(const std::string &text) {
    return marked(bits_of(text + '\0'), 0, true);
}

// Delivers each burst and lets the main loop take what it completed; what
// the loop printed.
std::string printed_for(const std::vector<Burst> &bursts) {
    std::string printed;
    for (const Burst &burst : bursts) {
        for (const std::uint64_t value : burst.values) {
            driver::raise_queued(value);
        }
        for (std::size_t i = 0; i < burst.bits.size(); ++i) {
            const bool one = burst.bits[i] == '1';
            if (!burst.marked) {
                raise_bit(one);
                continue;
            }
            const auto position = static_cast<unsigned int>((burst.position + i) % 7);
            siginfo_t info =
                driver::bit_info(one, SI_QUEUE, marked_bit(position, burst.begins && i == 0));
            raise_bit(one, &info);
        }
        printed += qe_test::capture_stdout([&burst] {
                       if (burst.lose_text) {
                           qe_test::fail_nth_malloc(1);
                       }
                       drain();
                       qe_test::stop_failing_malloc();
                       return 0;
                   }).second.bytes;
    }
    return printed;
}

// Bursts from senders, and what the main loop printed for them, the text it
// holds after them and the bits of the character in progress.
struct Framing {
    const char *name;
    std::vector<Burst> bursts;
    const char *printed;
    const char *text;
    unsigned int count_bits;
};

template <std::size_t n>
void expect_framing(const Framing (&cases)[n]) {
    for (const Framing &c : cases) {
        SCOPED_TRACE(c.name);
        driver::reset();
        EXPECT_EQ(printed_for(c.bursts), c.printed);
        ASSERT_NE(message.text, nullptr);
        EXPECT_STREQ(message.text, c.text);
        EXPECT_EQ(message.count_bits.load(), c.count_bits);
    }
}

// Marked bits are framed by their places: a held character whose sender
// went is dropped, a bit out of place too, and a message's first bit ends
// the text before it as a line of its own. Nothing is ever shifted.
TEST_F(ServerMessageTest, MarkedBitsFrameTheCharacters) {
    const Framing cases[] = {
        {"a position 0 drops the held character",
         {by_hand("110"), marked(bits_of(std::string("h") + '\0'), 0)},
         "h\n",
         "",
         0},
        {"a new client drops the character a killed one left",
         {marked("110", 0, true), client("hi")},
         "hi\n",
         "",
         0},
        {"a bit out of place drops the held character, itself and the next until a position 0",
         {by_hand(bits_of("ab") + "10"), marked("11", 5), marked("0000000", 0)},
         "ab\n",
         "",
         0},
        {"bits out of place with nothing held are dropped, not counted",
         {marked("1000", 3), by_hand(bits_of(std::string("hi") + '\0'))},
         "hi\n",
         "",
         0},
        {"a bit in its place goes on from unmarked ones",
         {by_hand("110"), marked("1000", 3), marked("0000000", 0)},
         "h\n",
         "",
         0},
        {"a message's start ends the unfinished text as a line",
         {by_hand(bits_of("ab")), client("cd")},
         "ab\ncd\n",
         "",
         0},
        {"a message's start in the middle of a character",
         {by_hand(bits_of("ab") + "110"), client("cd")},
         "ab\ncd\n",
         "",
         0},
        {"a message's start ends no line when nothing is unfinished",
         {client("cd"), client("ef"), client("")},
         "cd\nef\n\n",
         "",
         0},
        {"an empty message after an unfinished text",
         {by_hand(bits_of("ab")), client("")},
         "ab\n\n",
         "",
         0},
        {"an unfinished text lost to memory ends as (null)",
         {by_hand(bits_of("ab"), true), client("cd")},
         "(null)\ncd\n",
         "",
         0},
        {"a message's start without the rest waits",
         {by_hand(bits_of("ab")), marked(bits_of("c"), 0, true)},
         "ab\n",
         "c",
         0},
        {"unmarked bits shift as they come",
         {by_hand("110"), by_hand(bits_of(std::string("hi") + '\0'))},
         "",
         "m\r\x10",
         3},
    };
    expect_framing(cases);
}

// A queued message's first value ends what came before it as a marked first
// bit does: it drops a half-received 7-bit character and ends an unfinished
// text, of either wire, as a line of its own; its end value hands over the
// terminator. A value without the first flag goes on from what is held.
TEST_F(ServerMessageTest, QueuedFlagsFrameTheMessages) {
    const Framing cases[] = {
        {"a half 7-bit character is dropped", {by_hand("110"), queued_client("hi")}, "hi\n", "", 0},
        {"a marked half character is dropped",
         {marked("1101", 0, true), queued_client("hi")},
         "hi\n",
         "",
         0},
        {"an unfinished 7-bit text ends as a line",
         {by_hand(bits_of("ab")), queued_client("cd")},
         "ab\ncd\n",
         "",
         0},
        {"an unfinished 7-bit text and a half character",
         {by_hand(bits_of("ab") + "110"), queued_client("cd")},
         "ab\ncd\n",
         "",
         0},
        {"an unfinished queued text ends as a line",
         {queued_client("abcd", false), queued_client("ef")},
         "abcd\nef\n",
         "",
         0},
        {"an unfinished queued text before a 7-bit client's message",
         {queued_client("abcd", false), client("ef")},
         "abcd\nef\n",
         "",
         0},
        {"an unfinished queued text goes on with bits by hand",
         {queued_client("ab", false), by_hand(bits_of(std::string("cd") + '\0'))},
         "abcd\n",
         "",
         0},
        {"a value without the first flag keeps the half character",
         {by_hand("110"), queued_value_of("x", false, false),
          by_hand("1000" + bits_of(std::string(1, '\0')))},
         "xh\n",
         "",
         0},
        {"an empty queued message after an unfinished text",
         {by_hand(bits_of("ab")), queued_client("")},
         "ab\n\n",
         "",
         0},
        {"empty queued messages",
         {queued_client(""), queued_client(""), queued_client("e")},
         "\n\ne\n",
         "",
         0},
        {"an end of no bytes and no first flag",
         {queued_client("abc", false), queued_value_of("", false, true)},
         "abc\n",
         "",
         0},
        {"an end that comes with bytes",
         {queued_value_of("ab", true, false), queued_value_of("cde", false, true)},
         "abcde\n",
         "",
         0},
        {"a first flag inside a message starts it anew",
         {queued_value_of("ab", true, false), queued_value_of("cd", true, true)},
         "ab\ncd\n",
         "",
         0},
        {"an unfinished text lost to memory ends as (null)",
         {by_hand(bits_of("ab"), true), queued_client("cd")},
         "(null)\ncd\n",
         "",
         0},
        {"a queued message without its end waits", {queued_client("wait", false)}, "", "wait", 0},
    };
    expect_framing(cases);
}

// Information that a handler cannot trust as a mark counts each bit as the
// next one: here "1000" completes the h that three unmarked bits began, and
// "i" and the terminator follow. Read as marks, each value would either drop
// the held bits (positions from 0) or itself (position 7).
TEST_F(ServerMessageTest, BitsWithoutAMarkCountAsTheNext) {
    struct Case {
        const char *name;
        bool with_info;
        int code;
        // The value of the bit at the sender's position, counted from 0.
        int (*value)(unsigned int position);
    };
    const Case cases[] = {
        {"no information", false, SI_QUEUE, nullptr},
        {"a mark sent as by kill", true, SI_USER,
         [](unsigned int position) { return marked_bit(position, position == 0); }},
        {"a mark sent as by tgkill", true, SI_TKILL,
         [](unsigned int position) { return marked_bit(position, position == 0); }},
        {"information the kernel dropped", true, SI_USER, [](unsigned int) { return 0; }},
        {"a queued value without the mark", true, SI_QUEUE,
         [](unsigned int position) { return static_cast<int>(position); }},
        {"another mark", true, SI_QUEUE,
         [](unsigned int position) { return marked_bit(position, false) ^ 0x10000; }},
        {"the mark with position 7", true, SI_QUEUE,
         [](unsigned int) { return marked_bit(7, false); }},
        {"the mark with position 7 and a message's start", true, SI_QUEUE,
         [](unsigned int) { return marked_bit(7, true); }},
    };
    const std::string rest = "1000" + bits_of(std::string("i") + '\0');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        release_text();
        init_message();
        for (const char bit : std::string("110")) {
            raise_bit(bit == '1');
        }
        for (std::size_t i = 0; i < rest.size(); ++i) {
            const bool one = rest[i] == '1';
            siginfo_t info =
                c.with_info
                    ? driver::bit_info(one, c.code, c.value(static_cast<unsigned int>(i % 7)))
                    : siginfo_t{};
            raise_bit(one, c.with_info ? &info : nullptr);
        }
        EXPECT_EQ(printed_after_drain(), "hi\n");
        EXPECT_EQ(message.count_bits.load(), 0U);
    }
}

TEST_F(ServerMessageTest, FailedAppendPrintsNullThenTheNextMessage) {
    const int allocations = qe_test::for_each_malloc_failure([](int n) {
        SCOPED_TRACE(n);
        // Armed past the new record's empty text, whose failure loses nothing.
        qe_test::stop_failing_malloc();
        driver::reset();
        qe_test::fail_nth_malloc(n);
        const std::string printed = qe_test::capture_stdout([] {
                                        // One at a time, as the 7-bit wire
                                        // hands them over.
                                        for (const char c : std::string("abc")) {
                                            deliver(c);
                                            drain();
                                        }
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

// Prints "first" and then "again", the new empty text after "again" refused
// by memory; what the main loop printed.
std::string print_with_the_new_text_refused() {
    deliver_message("first");
    qe_test::reset_malloc_calls();
    std::string printed = printed_after_drain();
    // A message of the same length allocates as often, the new empty text last.
    const int per_message = qe_test::malloc_calls();
    EXPECT_GT(per_message, 0);
    deliver_message("again");
    qe_test::fail_nth_malloc(per_message);
    printed += printed_after_drain();
    EXPECT_TRUE(qe_test::malloc_failed());
    qe_test::stop_failing_malloc();
    return printed;
}

// A new text that memory refuses right after a line holds no lost
// character: it is made with the next message's first character, so no
// sender's next message prints as "(null)", or after a "(null)" line.
TEST_F(ServerMessageTest, FailedNewTextAfterALineLosesNothing) {
    struct Case {
        const char *name;
        std::vector<Burst> bursts;
        const char *printed;
    };
    const Case cases[] = {
        {"by hand", {by_hand(bits_of(std::string("next") + '\0'))}, "next\n"},
        {"by hand, taken in two parts",
         {by_hand(bits_of("ne")), by_hand(bits_of(std::string("xt") + '\0'))},
         "next\n"},
        {"a 7-bit client", {client("next")}, "next\n"},
        {"a queued client", {queued_client("next")}, "next\n"},
        {"an empty message", {client(""), client("next")}, "\nnext\n"},
        {"a queued message cut short, then a client",
         {queued_client("cut", false), client("next")},
         "cut\nnext\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver::reset();
        EXPECT_EQ(print_with_the_new_text_refused(), "first\nagain\n");
        ASSERT_EQ(message.text, nullptr);
        EXPECT_FALSE(message.text_lost);
        EXPECT_EQ(printed_for(c.bursts), c.printed);
    }
}

// Once the text is made late, a failure of that making or of a later join
// is a real loss, and only that message prints as "(null)".
TEST_F(ServerMessageTest, FailureAfterALateTextLosesOnlyThatMessage) {
    const int allocations = qe_test::for_each_malloc_failure([](int n) {
        SCOPED_TRACE(n);
        qe_test::stop_failing_malloc();
        driver::reset();
        EXPECT_EQ(print_with_the_new_text_refused(), "first\nagain\n");
        qe_test::fail_nth_malloc(n);
        std::string printed;
        // One character at a time, as the 7-bit wire hands them over.
        for (const char c : std::string("next")) {
            deliver(c);
            printed += printed_after_drain();
        }
        const bool failed = qe_test::malloc_failed();
        qe_test::stop_failing_malloc();
        deliver('\0');
        printed += printed_after_drain();
        deliver_message("kept");
        printed += printed_after_drain();
        EXPECT_EQ(printed, failed ? "(null)\nkept\n" : "next\nkept\n");
    });
    // The text made with the first character, and the joins of the others.
    EXPECT_GE(allocations, 4);
}

TEST_F(ServerMessageTest, FailedStartUpTextLosesNothing) {
    release_text();
    qe_test::fail_nth_malloc(1);
    init_message();
    qe_test::stop_failing_malloc();
    ASSERT_EQ(message.text, nullptr);
    EXPECT_FALSE(message.text_lost);
    deliver_message("first");
    deliver_message("kept");
    EXPECT_EQ(printed_after_drain(), "first\nkept\n");
}

} // namespace
