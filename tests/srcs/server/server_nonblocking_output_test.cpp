#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "program_runner.hpp"
#include "programs_fixture.hpp"

namespace {

class ServerNonblockingOutputTest : public ::testing::Test {
  protected:
    void TearDown() override {
        runner::stop_server(&server_);
    }

    runner::Server server_;
};

using ServerNonblockingOutputLongSendTest = ServerNonblockingOutputTest;

// A descriptor shared with another program may be non-blocking: once the
// pipe is full, a write answers "try again" instead of waiting. The server
// must wait for room rather than lose the rest of its output.
TEST_F(ServerNonblockingOutputLongSendTest, MessagesPastAFullPipeArriveWhole) {
    ASSERT_TRUE(runner::start_server(&server_, SERVER_PROGRAM, {.nonblocking_output = true}));
    const std::optional<std::string> first = runner::read_line(&server_, programs::line_timeout_ms);
    ASSERT_TRUE(first.has_value()) << "no process-id line";
    const std::string pid = std::to_string(server_.pid);

    // Longer than the pipe's 64 KiB. A client ends once its line is printed,
    // so both run while the reader pauses, the next once the longest has
    // filled the pipe.
    const std::string longest = programs::printable_text(70'000);
    runner::Started longest_client;
    ASSERT_TRUE(runner::start_program(&longest_client, {CLIENT_PROGRAM, pid, longest}));
    EXPECT_TRUE(runner::output_full_within(&server_, programs::send_timeout_ms(longest.size())));
    runner::Started next_client;
    ASSERT_TRUE(runner::start_program(&next_client, {CLIENT_PROGRAM, pid, "next"}));

    // The reader pauses while the server prints into the full pipe, long
    // enough for a server that dropped bytes to have finished both lines.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const std::optional<std::string> line = runner::read_line(&server_, programs::line_timeout_ms);
    ASSERT_TRUE(line.has_value()) << "the long message never ended";
    EXPECT_TRUE(*line == longest) << "arrived as " << line->size()
                                  << " characters, differing from byte "
                                  << programs::first_difference(longest, *line);
    EXPECT_EQ(runner::read_line(&server_, programs::line_timeout_ms), "next");
    for (runner::Started *client : {&longest_client, &next_client}) {
        const runner::Run run = runner::finish_program(client, programs::client_timeout_ms);
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exit_status, 0) << run.err;
    }
}

} // namespace
