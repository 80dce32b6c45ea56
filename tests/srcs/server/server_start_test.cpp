#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "program_runner.hpp"
#include "programs_fixture.hpp"
#include "queued_sender.hpp"
#include "server_state.hpp"
#include "velnor.hpp"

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

// A server offers a wire by catching its signal, which a client reads in
// the status file before it sends anything. One built without the queued
// wire leaves both queued signals at their default action and takes 7-bit
// text as before; the wide wire is offered only where its self-test saw its
// bytes come back as sent, and never at a pending-signal limit of 0.
TEST(ServerStartTest, OffersEachWireByCatchingItsSignal) {
    struct Case {
        const char *name;
        const char *program;
        bool no_signal_queue;
        bool queued;
        bool wide;
    };
    const Case cases[] = {
        {"the default server", SERVER_PROGRAM, false, true, true},
        {"built without the wide wire", QUEUED_ONLY_SERVER, false, true, false},
        {"its wide self-test spoiled", SPOILED_SELF_TEST_SERVER, false, true, false},
        {"at a pending-signal limit of 0", SERVER_PROGRAM, true, true, false},
        {"built without the queued wires", SEVEN_BIT_SERVER, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        runner::Server server;
        ASSERT_TRUE(
            runner::start_server(&server, c.program, {.no_signal_queue = c.no_signal_queue}));
        ASSERT_EQ(runner::read_line(&server, line_timeout_ms), std::to_string(server.pid));
        EXPECT_TRUE(server_state::catches(server.pid, SIGUSR1));
        EXPECT_TRUE(server_state::catches(server.pid, SIGUSR2));
        EXPECT_EQ(server_state::catches(server.pid, queued_signal), c.queued);
        EXPECT_EQ(server_state::catches(server.pid, wide_signal), c.wide);
        ASSERT_TRUE(runner::send_bits(server.pid, runner::bits_of(std::string("bits") + '\0')));
        EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "bits");
        if (c.queued && !c.no_signal_queue) {
            ASSERT_TRUE(queued::send_message(server.pid, "queued", client_timeout_ms));
            EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "queued");
        }
        if (c.wide) {
            ASSERT_TRUE(queued::send_message(server.pid, "wide", client_timeout_ms, true,
                                             queued::Wire::wide));
            EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "wide");
        }
        runner::stop_server(&server);
    }
}

// A parent may leave the queued signals blocked too, as the server keeps
// them itself: it takes them all the same, and lets the bits in. The server
// inherits the mask of the thread that starts it.
TEST(ServerStartTest, TakesQueuedMessagesWhateverMaskItInherits) {
    sigset_t queued_only;
    sigemptyset(&queued_only);
    sigaddset(&queued_only, queued_signal);
    sigaddset(&queued_only, wide_signal);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &queued_only, &before), 0);
    runner::Server server;
    const bool started = runner::start_server(&server, SERVER_PROGRAM, {.carriers_blocked = true});
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(started);
    ASSERT_EQ(runner::read_line(&server, line_timeout_ms), std::to_string(server.pid));
    ASSERT_TRUE(queued::send_message(server.pid, "taken", client_timeout_ms));
    EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "taken");
    ASSERT_TRUE(
        queued::send_message(server.pid, "wide", client_timeout_ms, true, queued::Wire::wide));
    EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "wide");
    EXPECT_FALSE(server_state::senders_held(server.pid));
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

// A parent may start it with its standard output closed. The file that the
// clients lock is made before anything is printed, and must not take that
// descriptor, or every message would go into it unseen.
TEST(ServerStartTest, EndsAtOnceWhenStartedWithoutStandardOutput) {
    runner::Started server;
    ASSERT_TRUE(
        runner::start_program(&server, {"/bin/sh", "-c", "exec \"$0\" >&-", SERVER_PROGRAM}));
    const runner::Run ended = runner::finish_program(&server, line_timeout_ms);
    EXPECT_TRUE(ended.finished);
    EXPECT_EQ(ended.exit_status, 1);
    EXPECT_EQ(ended.err, std::string("server: cannot write to standard output: ") +
                             std::strerror(EBADF) + "\n");
}

std::string file_text(const std::string &path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Output past the file size limit fails with EFBIG, loudly, like any other
// output that fails for good; the limit's own signal would end the server
// without a word in the middle of a message.
TEST(ServerStartTest, EndsWhenItsOutputPassesTheFileSizeLimit) {
    std::string path = testing::TempDir() + "server-out-XXXXXX";
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    runner::Started server;
    // The shell counts the limit in blocks of 512 or 1,024 bytes.
    ASSERT_TRUE(runner::start_program(
        &server, {"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\"", SERVER_PROGRAM},
        {.out_path = path.c_str()}));
    const std::string pid = std::to_string(server.pid);
    // Its handlers are in place once its process id is out.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(line_timeout_ms);
    while (file_text(path) != pid + "\n" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(file_text(path), pid + "\n");

    const std::string text(2'000, 'f');
    runner::run_program({CLIENT_PROGRAM, pid, text}, programs::send_timeout_ms(text.size()));
    const runner::Run ended = runner::finish_program(&server, line_timeout_ms);
    EXPECT_TRUE(ended.finished);
    EXPECT_EQ(ended.end_signal, 0);
    EXPECT_EQ(ended.exit_status, 1);
    EXPECT_EQ(ended.err, std::string("server: cannot write to standard output: ") +
                             std::strerror(EFBIG) + "\n");
    // What went out before the limit is the start of the line.
    const std::string written = file_text(path);
    EXPECT_EQ(written.compare(0, written.size(), pid + "\n" + text, 0, written.size()), 0);
    EXPECT_LT(written.size(), pid.size() + 1 + text.size());
    unlink(path.c_str());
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
    // The server took the message whole and could not print it, as its
    // status page tells, whether or not it has ended by the client's last
    // look at it.
    EXPECT_EQ(first.exit_status, 1);
    EXPECT_EQ(first.err, "client: server " + pid +
                             " cannot print the message: " + std::strerror(EPIPE) + "\n");
    const std::string gone =
        "client: cannot signal process " + pid + ": " + std::strerror(ESRCH) + "\n";
    EXPECT_EQ(runner::exit_status_within(server.pid, line_timeout_ms), 1);
    server.pid = -1;
    const runner::Run later = runner::run_program({CLIENT_PROGRAM, pid, "lost"}, client_timeout_ms);
    EXPECT_EQ(later.exit_status, 1);
    EXPECT_EQ(later.err, gone);
}

} // namespace
