#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "program_runner.hpp"
#include "programs_fixture.hpp"
#include "queued_sender.hpp"
#include "server_state.hpp"

// The test process queues the values itself, as this project's client does,
// to a real server, on the queued wire and on the wide one.

namespace {

using programs::client_timeout_ms;
using programs::line_timeout_ms;
using queued::Wire;

using ServerQueuedWireTest = programs::ProgramsTest;

constexpr Wire wires[] = {Wire::queued, Wire::wide};

const char *name_of(Wire wire) {
    return wire == Wire::wide ? "wide" : "queued";
}

// The server prints the bytes as they came, so a newline among them splits
// the line.
TEST_F(ServerQueuedWireTest, EveryByteFrom1To255ArrivesUnchanged) {
    std::string every;
    for (int byte = 1; byte <= 255; ++byte) {
        every += static_cast<char>(byte);
    }
    for (const Wire wire : wires) {
        SCOPED_TRACE(name_of(wire));
        ASSERT_TRUE(queued::send_message(server_.pid, every, client_timeout_ms, true, wire));
        EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), every.substr(0, '\n' - 1));
        const std::optional<std::string> rest = runner::read_line(&server_, line_timeout_ms);
        ASSERT_TRUE(rest.has_value());
        EXPECT_TRUE(*rest == every.substr('\n')) << rest->size() << " bytes";

        const std::string utf8 = "caf\xc3\xa9, \xc2\xb5s, \xe2\x82\xac and \xf0\x9f\x99\x82";
        ASSERT_TRUE(queued::send_message(server_.pid, utf8, client_timeout_ms, true, wire));
        EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), utf8);
        EXPECT_TRUE(runner::stays_quiet(&server_, 50));
    }
}

// A sender that vanished mid-message left what it queued; the next message,
// on either wire, ends it as a line of its own, and the 7-bit wire still
// works beside them.
TEST_F(ServerQueuedWireTest, AMessageWithoutItsEndEndsWhereTheNextBegins) {
    for (const Wire cut : wires) {
        for (const Wire next : wires) {
            SCOPED_TRACE(std::string(name_of(cut)) + " cut, then " + name_of(next));
            const std::string text = std::string(40, 'c') + " cut sho";
            ASSERT_TRUE(queued::send_message(server_.pid, text, client_timeout_ms, false, cut));
            ASSERT_TRUE(queued::send_message(server_.pid, "whole", client_timeout_ms, true, next));
            EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), text);
            EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "whole");
        }
    }
    ASSERT_TRUE(runner::send_bits(server_.pid, runner::bits_of(std::string("by hand") + '\0')));
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "by hand");
    EXPECT_TRUE(runner::stays_quiet(&server_, 50));
}

using ServerQueuedWireLongSendTest = ServerQueuedWireTest;

// The longest message a command line carries, and as much again, arrive
// whole, at the queued wire's pace.
TEST_F(ServerQueuedWireLongSendTest, LongMessagesArriveWhole) {
    for (const std::size_t length : {std::size_t{131'071}, std::size_t{262'144}}) {
        for (const Wire wire : wires) {
            SCOPED_TRACE(name_of(wire));
            const std::string text = programs::printable_text(length);
            ASSERT_TRUE(queued::send_message(server_.pid, text, programs::send_timeout_ms(length),
                                             true, wire));
            const std::optional<std::string> line =
                runner::read_line(&server_, programs::send_timeout_ms(length));
            ASSERT_TRUE(line.has_value()) << "no line for " << length;
            EXPECT_TRUE(*line == text)
                << "of " << length << " characters, " << line->size()
                << " arrived, differing from byte " << programs::first_difference(text, *line);
        }
    }
    EXPECT_FALSE(server_state::senders_held(server_.pid));
}

} // namespace
