#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

#include "program_runner.hpp"
#include "programs_fixture.hpp"

namespace {

using programs::client_timeout_ms;
using programs::line_timeout_ms;

// A parent may leave both signals blocked; the server takes messages all the
// same.
TEST(ServerStartTest, TakesMessagesWhateverMaskItInherits) {
    runner::Server server;
    ASSERT_TRUE(runner::start_server(&server, SERVER_PROGRAM, {.carriers_blocked = true}));
    ASSERT_EQ(runner::read_line(&server, line_timeout_ms), std::to_string(server.pid));
    // Held signals would stall the client without end.
    const runner::Run run =
        runner::run_program({CLIENT_PROGRAM, std::to_string(server.pid), "taken"}, 10'000);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "taken");
    runner::stop_server(&server);
}

// A server that cannot print would lose every message while its senders
// report success, so it ends and says why, and senders find it gone.
TEST(ServerStartTest, EndsWhenItsOutputFailsAndSendersFindItGone) {
    runner::Started server;
    ASSERT_TRUE(runner::start_program(&server, {SERVER_PROGRAM}, {.out_path = "/dev/full"}));
    const std::string pid = std::to_string(server.pid);
    const runner::Run ended = runner::finish_program(&server, line_timeout_ms);
    EXPECT_TRUE(ended.finished);
    EXPECT_EQ(ended.exit_status, 1);
    EXPECT_EQ(ended.err, std::string("server: cannot write to standard output: ") +
                             std::strerror(ENOSPC) + "\n");
    const runner::Run later = runner::run_program({CLIENT_PROGRAM, pid, "lost"}, client_timeout_ms);
    EXPECT_EQ(later.exit_status, 1);
    EXPECT_EQ(later.err,
              "client: cannot signal process " + pid + ": " + std::strerror(ESRCH) + "\n");
}

// The reader of the output goes away after the process id: the message
// that finds no reader ends the server, and the next sender finds it gone.
TEST(ServerStartTest, EndsWhenTheReaderOfItsOutputHasGone) {
    runner::Server server;
    ASSERT_TRUE(runner::start_server(&server, SERVER_PROGRAM, {.sigpipe_ignored = true}));
    const std::string pid = std::to_string(server.pid);
    ASSERT_EQ(runner::read_line(&server, line_timeout_ms), pid);
    close(server.out_fd);
    server.out_fd = -1;
    const runner::Run first =
        runner::run_program({CLIENT_PROGRAM, pid, "unread"}, client_timeout_ms);
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(runner::exit_status_within(server.pid, line_timeout_ms), 1);
    server.pid = -1;
    const runner::Run later = runner::run_program({CLIENT_PROGRAM, pid, "lost"}, client_timeout_ms);
    EXPECT_EQ(later.exit_status, 1);
    EXPECT_EQ(later.err,
              "client: cannot signal process " + pid + ": " + std::strerror(ESRCH) + "\n");
}

} // namespace
