#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

    // Longer than the pipe's 64 KiB. The clients run beside the reader: the
    // server waiting for room takes no queued value, and the second client
    // waits with it; each ends once its line is printed.
    const std::string longest = programs::printable_text(70'000);
    std::vector<runner::Run> runs;
    std::thread clients([&] {
        for (const std::string &text : {longest, std::string("next")}) {
            runs.push_back(runner::run_program({CLIENT_PROGRAM, pid, text},
                                               programs::send_timeout_ms(text.size())));
        }
    });

    // The reader pauses while the server prints into the full pipe, long
    // enough for a server that dropped bytes to have finished both lines.
    EXPECT_TRUE(runner::output_full_within(&server_, programs::client_timeout_ms));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const std::optional<std::string> line = runner::read_line(&server_, programs::line_timeout_ms);
    ASSERT_TRUE(line.has_value()) << "the long message never ended";
    EXPECT_TRUE(*line == longest) << "arrived as " << line->size()
                                  << " characters, differing from byte "
                                  << programs::first_difference(longest, *line);
    EXPECT_EQ(runner::read_line(&server_, programs::line_timeout_ms), "next");
    // Each client ends within its own time-out, so this wait is bounded too.
    clients.join();
    for (const runner::Run &run : runs) {
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exit_status, 0) << run.err;
    }
}

} // namespace
