#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "alloc_failure.hpp"
#include "queued_values.hpp"
#include "server.hpp"
#include "server_driver.hpp"
#include "stdout_capture.hpp"

// The queued carriers in process: values queued to this process for real,
// blocked as in the server, and taken by the main loop's own wait, or by
// the handler as the idle sleep lets it run.

namespace {

using driver::printed_after_drain;
using driver::send_to_self;
using queued::wide_value;

class ServerWideTest : public driver::StepsTest {};

enum class Path { handler, main_loop };

// The value the kernel would hand the idle sleep's handler: the oldest of
// the lowest queued carrier waiting.
void run_handler_on_next() {
    sigset_t carriers = queued_carriers();
    const timespec no_wait{};
    siginfo_t info;
    const int sig_num = sigtimedwait(&carriers, &info, &no_wait);
    ASSERT_GT(sig_num, 0) << "no value waited";
    driver::raise_queued_info(&info, sig_num);
}

// Sends info for real and lets the path take it: the handler runs in the
// idle sleep only, which begins with an empty ring. What the passes printed.
std::string deliver(const siginfo_t &info, Path path) {
    const std::string printed = path == Path::handler ? printed_after_drain() : "";
    send_to_self(info);
    if (path == Path::handler) {
        run_handler_on_next();
    }
    return printed;
}

siginfo_t with_framing(siginfo_t info, std::uint32_t framing) {
    std::memcpy(reinterpret_cast<unsigned char *>(&info) + wide_framing_offset, &framing,
                sizeof framing);
    return info;
}

siginfo_t with_byte(siginfo_t info, std::size_t offset, unsigned char byte) {
    reinterpret_cast<unsigned char *>(&info)[offset] = byte;
    return info;
}

// Between the start of a message, "ab", and its end, "c", one wide value: a
// well formed one is taken, any other dropped whole, none of its bytes
// read, whichever path takes it.
TEST_F(ServerWideTest, TakesWellFormedValuesAndDropsOthersWhole) {
    const std::string most(wide_bytes_most, 'x');
    const siginfo_t full = wide_value(most, false, false);
    const std::uint32_t framing = wide_framing_of(&full);
    struct Case {
        const char *name;
        siginfo_t info;
        const char *printed;
    };
    const std::string every_place = "ab" + most + "c\n";
    const Case cases[] = {
        {"28 bytes", full, every_place.c_str()},
        {"one byte", wide_value("x", false, false), "abxc\n"},
        {"bytes from 128", wide_value("\xc3\xa9\xff", false, false),
         "ab\xc3\xa9\xff"
         "c\n"},
        {"an end of no bytes, then the end", wide_value("", false, true), "ab\nc\n"},
        {"sent as by kill", wide_value(most, false, false, SI_USER), "abc\n"},
        {"sent as by tgkill", wide_value(most, false, false, SI_TKILL), "abc\n"},
        {"another mark", with_framing(full, framing ^ (1U << 20)), "abc\n"},
        {"no mark", with_framing(full, framing & ~wide_mark_mask), "abc\n"},
        {"the spare bit", with_framing(full, framing | wide_spare_bit), "abc\n"},
        {"a count of 29", with_framing(full, (framing & ~wide_count_mask) | 29U), "abc\n"},
        {"a count of 31", with_framing(full, framing | wide_count_mask), "abc\n"},
        {"no bytes and no end", wide_value("", false, false), "abc\n"},
        {"a byte past the count, in the first run",
         with_byte(wide_value("x", false, false), 13, 'y'), "abc\n"},
        {"a byte past the count, in the second run",
         with_byte(wide_value("wxyz", false, false), 24, 'y'), "abc\n"},
        {"a byte past a count of 0", with_byte(wide_value("", false, true), 12, 'y'), "abc\n"},
        {"the last byte past a count of 27",
         with_byte(wide_value(std::string(27, 'x'), false, false), 47, 'y'), "abc\n"},
        {"a 0 within the count", with_byte(full, 30, 0), "abc\n"},
        {"a 0 as the first byte", with_byte(full, 12, 0), "abc\n"},
        {"a 0 as the last byte", with_byte(full, 47, 0), "abc\n"},
        {"everything 0", with_framing(wide_value("", false, false), 0), "abc\n"},
    };
    for (const Path path : {Path::handler, Path::main_loop}) {
        SCOPED_TRACE(path == Path::handler ? "handler" : "main loop");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            driver::reset();
            std::string printed = deliver(wide_value("ab", true, false), path);
            printed += deliver(c.info, path);
            printed += deliver(wide_value("c", false, true), path);
            EXPECT_EQ(printed + printed_after_drain(), c.printed);
        }
    }
}

// Every byte from 1 to 255 travels unchanged, in order, at every place of
// the payload, and 255 bytes are not a multiple of 28.
TEST_F(ServerWideTest, EveryByteFrom1To255ArrivesUnchanged) {
    std::string every;
    for (int byte = 1; byte <= 255; ++byte) {
        every += static_cast<char>(byte);
    }
    for (const std::string &text : {every, every.substr(3), every.substr(0, 252)}) {
        SCOPED_TRACE(text.size());
        for (const siginfo_t &info : queued::wide_values_of(text)) {
            send_to_self(info);
        }
        EXPECT_TRUE(printed_after_drain() == text + "\n");
    }
}

// The idle sleep's handler takes the oldest value, the main loop the rest,
// and the text keeps the order sent, on either wire and across them.
TEST_F(ServerWideTest, ValuesKeepTheirOrderWhicheverPathTookThem) {
    const std::string text = std::string("first ") + std::string(200, 'm') + " last";
    std::vector<siginfo_t> queued_infos;
    for (const std::uint64_t value : queued::values_of(text)) {
        queued_infos.push_back(driver::queued_info(value));
    }
    const std::vector<siginfo_t> wide_infos = queued::wide_values_of(text);
    std::vector<siginfo_t> cut_then_wide = queued_infos;
    cut_then_wide.resize(10);
    cut_then_wide.insert(cut_then_wide.end(), wide_infos.begin(), wide_infos.end());
    struct Case {
        const char *name;
        std::vector<siginfo_t> infos;
        int handler_runs;
        std::string printed;
    };
    const Case cases[] = {
        {"queued", queued_infos, 1, text + "\n"},
        {"wide", wide_infos, 1, text + "\n"},
        {"a queued message cut short, then a wide one", cut_then_wide, 1,
         text.substr(0, 30) + "\n" + text + "\n"},
        {"a wide message of one value", {wide_value("one", true, true)}, 1, "one\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver::reset();
        for (const siginfo_t &info : c.infos) {
            send_to_self(info);
        }
        std::string printed;
        for (int run = 0; run < c.handler_runs; ++run) {
            run_handler_on_next();
            printed += driver::take_one();
        }
        printed += printed_after_drain();
        EXPECT_EQ(printed, c.printed);
    }
}

// A value with the first flag drops a half-received 7-bit character and
// ends what came before as a line of its own, characters that reached the
// ring after the pass took it included: they came before it.
TEST_F(ServerWideTest, AMessagesStartEndsWhatCameBeforeIt) {
    struct Case {
        const char *name;
        std::string bits_before;
        bool ring_taken_first;
        const char *printed;
    };
    const Case cases[] = {
        {"a half character", "110", true, "cd\n"},
        {"an unfinished text and a half character", driver::bits_of("ab") + "110", true,
         "ab\ncd\n"},
        {"characters still in the ring", driver::bits_of("ab"), false, "ab\ncd\n"},
        {"characters still in the ring and a half character", driver::bits_of("ab") + "1", false,
         "ab\ncd\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver::reset();
        for (const char bit : c.bits_before) {
            driver::raise_bit(bit == '1');
        }
        if (c.ring_taken_first) {
            EXPECT_EQ(driver::take_one(), "");
        }
        send_to_self(wide_value("cd", true, true));
        std::string printed;
        printed += qe_test::capture_stdout([] {
                       take_queued_values();
                       return 0;
                   }).second.bytes;
        printed += printed_after_drain();
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(message.count_bits.load(), 0U);
    }
}

// A pass joins its values' bytes to the text as one run, a copy and a join,
// however many values; it stops while one more might not fit, and leaves
// the rest waiting in the kernel for the next pass.
TEST_F(ServerWideTest, APassJoinsItsValuesOnceAndLeavesWhatDoesNotFit) {
    struct Case {
        const char *name;
        std::size_t length;
        bool left_waiting;
    };
    const Case cases[] = {
        {"a hundred values", 100 * wide_bytes_most, false},
        {"more than a pass takes", 40'000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver::reset();
        const std::string text(c.length, 'p');
        for (const siginfo_t &info : queued::wide_values_of(text, false)) {
            send_to_self(info);
        }
        qe_test::reset_malloc_calls();
        EXPECT_EQ(driver::take_one(), "");
        EXPECT_EQ(qe_test::malloc_calls(), 2);
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, wide_signal) == 1, c.left_waiting);
        driver::drain();
        const std::string held = driver::held_text();
        EXPECT_TRUE(held == text) << held.size() << " bytes";
    }
}

// A join refused by memory loses only that message, whose line prints as
// "(null)"; the next message arrives whole.
TEST_F(ServerWideTest, AFailedJoinLosesOnlyThatMessage) {
    const int allocations = qe_test::for_each_malloc_failure([](int n) {
        SCOPED_TRACE(n);
        qe_test::stop_failing_malloc();
        driver::reset();
        const std::string text(3 * wide_bytes_most, 'f');
        for (const siginfo_t &info : queued::wide_values_of(text)) {
            send_to_self(info);
        }
        bool failed = false;
        std::string printed = qe_test::capture_stdout([&] {
                                  qe_test::fail_nth_malloc(n);
                                  take_queued_values();
                                  failed = qe_test::malloc_failed();
                                  qe_test::stop_failing_malloc();
                                  return 0;
                              }).second.bytes;
        // The run's copy and its join; the new empty text after the line
        // loses nothing.
        const bool lost = failed && n <= 2;
        for (const siginfo_t &info : queued::wide_values_of("next")) {
            send_to_self(info);
        }
        printed += printed_after_drain();
        EXPECT_EQ(printed, lost ? "(null)\nnext\n" : text + "\nnext\n");
    });
    EXPECT_EQ(allocations, 3);
}

// The terminator's slot bears the pid of its sender as the handler read it:
// the 7-bit terminator's last bit, the end value of either wire; 0 when the
// information is absent or the pid does not fit.
TEST_F(ServerWideTest, TheTerminatorsSlotBearsItsSendersPid) {
    struct Case {
        const char *name;
        void (*deliver)(pid_t sender);
        pid_t sender;
        pid_t in_slot;
    };
    const auto bits = [](pid_t sender) {
        const std::string terminated = driver::bits_of(std::string("b") + '\0');
        for (std::size_t i = 0; i < terminated.size(); ++i) {
            const bool one = terminated[i] == '1';
            siginfo_t info = driver::bit_info(one, SI_USER, 0);
            info.si_pid = i + 1 == terminated.size() ? sender : 1;
            driver::raise_bit(one, &info);
        }
    };
    const auto queued_end = [](pid_t sender) {
        siginfo_t info = driver::queued_info(
            queued_value(reinterpret_cast<const unsigned char *>("q"), 1, true, true));
        info.si_pid = sender;
        driver::raise_queued_info(&info);
    };
    const auto wide_end = [](pid_t sender) {
        siginfo_t info = wide_value("w", true, true);
        info.si_pid = sender;
        driver::raise_queued_info(&info, wide_signal);
    };
    const Case cases[] = {
        {"a 7-bit terminator", bits, 4321, 4321},
        {"a 7-bit terminator without information", [](pid_t) { driver::deliver_message("b"); }, 0,
         0},
        {"a queued end", queued_end, 1234, 1234},
        {"a wide end", wide_end, 4'194'303, 4'194'303},
        {"a pid that does not fit", wide_end, 1 << 23, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        driver::reset();
        c.deliver(c.sender);
        ASSERT_EQ(driver::waiting_characters(), 2U);
        const t_slot terminator = handover_slot(handover_tail() + 1);
        EXPECT_EQ(terminator & slot_byte_mask, 0U);
        EXPECT_EQ(slot_sender(terminator), c.in_slot);
        printed_after_drain();
    }
}

} // namespace
