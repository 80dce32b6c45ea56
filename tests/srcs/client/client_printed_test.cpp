#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "program_runner.hpp"
#include "programs_fixture.hpp"

namespace programs {
namespace {

// Exit 0 means that the server printed the message: a server of this make
// tells the client so on its status page, and every way the line can fail to
// be written ends the client with status 1 and one line that says why.

std::string file_text(const std::string &path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char block[4096];
    for (ssize_t got = fd >= 0 ? read(fd, block, sizeof block) : 0; got > 0;
         got = read(fd, block, sizeof block)) {
        text.append(block, static_cast<std::size_t>(got));
    }
    if (fd >= 0) {
        close(fd);
    }
    return text;
}

// The server with its standard output where options put it, once it has
// printed its pid line there: only then are its handlers in place.
void start_plain_server(runner::Server *server, const char *program,
                        const runner::ServerOptions &options = {}) {
    ASSERT_TRUE(runner::start_server(server, program, options));
    const std::string pid_line = std::to_string(server->pid) + "\n";
    if (options.out_path == nullptr) {
        ASSERT_EQ(runner::read_line(server, line_timeout_ms), std::to_string(server->pid));
        return;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(line_timeout_ms);
    while (file_text(options.out_path) != pid_line) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no pid line";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A file of the test's own for the server's output, removed with the object.
class OutputFile {
  public:
    OutputFile() {
        char path[] = "/tmp/printed-output-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            close(fd);
            path_ = path;
        }
    }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile() {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    const std::string &path() const {
        return path_;
    }

  private:
    std::string path_;
};

// Under a file-size limit of 1024 bytes the first 700 letters fit after the
// pid line and the second do not: the write fails for good (EFBIG) and the
// server ends, so the third finds no server.
TEST(ClientPrintedTest, EachMessageUnderAFileSizeLimitExitsAsItsLineWasWritten) {
    OutputFile output;
    ASSERT_FALSE(output.path().empty());
    runner::Server server;
    start_plain_server(&server, SERVER_PROGRAM,
                       {.out_path = output.path().c_str(), .file_size_limit = 1024});
    const std::string pid = std::to_string(server.pid);
    const std::string text(700, 'f');
    std::vector<runner::Run> runs;
    for (int i = 0; i < 3; ++i) {
        runs.push_back(runner::run_program({CLIENT_PROGRAM, pid, text}, client_timeout_ms));
    }
    EXPECT_EQ(runs[0].exit_status, 0);
    EXPECT_EQ(runs[0].err, "");
    EXPECT_EQ(runs[1].exit_status, 1);
    EXPECT_EQ(runs[1].err, "client: server " + pid +
                               " cannot print the message: " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(runs[2].exit_status, 1);
    EXPECT_NE(runs[2].err, "");
    EXPECT_EQ(file_text(output.path()).substr(0, pid.size() + 1 + text.size() + 1),
              pid + "\n" + text + "\n");
}

// How the line is kept from being written, once the server holds it in its
// write to a small pipe that nobody reads and the client waits for it.
enum class Failure { reader_gone, reader_gone_sigpipe_ignored, killed_in_write };

struct FailureRow {
    const char *what;
    Failure failure;
    // Where the client's line says why, after "client: server <pid> ".
    std::string why;
};

constexpr int small_pipe = 4096;

TEST(ClientPrintedTest, ALineNotWrittenEndsTheClientWithStatus1AndWhy) {
    const FailureRow rows[] = {
        {"the reader went away, SIGPIPE ending the server", Failure::reader_gone,
         "took the message and ended without printing it"},
        {"the reader went away, SIGPIPE ignored", Failure::reader_gone_sigpipe_ignored,
         std::string("cannot print the message: ") + std::strerror(EPIPE)},
        {"killed while held in its write", Failure::killed_in_write,
         "took the message and ended without printing it"},
    };
    for (const FailureRow &row : rows) {
        SCOPED_TRACE(row.what);
        runner::Server server;
        start_plain_server(
            &server, SERVER_PROGRAM,
            {.sigpipe_ignored = row.failure == Failure::reader_gone_sigpipe_ignored});
        const std::string pid = std::to_string(server.pid);
        ASSERT_GT(fcntl(server.out_fd, F_SETPIPE_SZ, small_pipe), 0);
        const std::string text = printable_text(small_pipe + 1000);
        runner::Started client;
        ASSERT_TRUE(runner::start_program(&client, {CLIENT_PROGRAM, pid, text}));
        ASSERT_TRUE(runner::output_full_within(&server, client_timeout_ms));
        ASSERT_TRUE(runner::wait_in_call(client.pid, SYS_futex, client_timeout_ms));
        if (row.failure == Failure::killed_in_write) {
            ASSERT_EQ(kill(server.pid, SIGKILL), 0);
        } else {
            close(server.out_fd);
            server.out_fd = -1;
        }
        const runner::Run run = runner::finish_program(&client, client_timeout_ms);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.err, "client: server " + pid + " " + row.why + "\n");
    }
}

// The same holds for every line of standard input: those printed are
// counted, and the first that is not says why. The pid line and three lines
// of 301 bytes fit under 1024 bytes; the fourth does not.
TEST(ClientPrintedTest, LinesOfStandardInputCountThosePrinted) {
    OutputFile output;
    ASSERT_FALSE(output.path().empty());
    runner::Server server;
    start_plain_server(&server, SERVER_PROGRAM,
                       {.out_path = output.path().c_str(), .file_size_limit = 1024});
    const std::string pid = std::to_string(server.pid);
    const std::string line(300, 's');
    const InputFile input(line + "\n" + line + "\n" + line + "\n" + line + "\n");
    ASSERT_FALSE(input.path().empty());
    const runner::Run run = runner::run_program({CLIENT_PROGRAM, "--stdin", pid}, client_timeout_ms,
                                                {.in_path = input.path().c_str()});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "client: server " + pid + " cannot print line 4: " + std::strerror(EFBIG) +
                           "; 3 lines printed\n");
}

// A server of this make is known by its status page, whatever it is called:
// a copy under another name, or the server run under an instrumentation
// tool whose process name is the tool's.
TEST(ClientPrintedTest, AServerIsKnownByItsPageWhateverItsName) {
    const SearchableCopy renamed(SERVER_PROGRAM, 0755, "velnor-server");
    ASSERT_FALSE(renamed.path().empty());
    // A server built with the address sanitizer does not run under valgrind.
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool sanitized = true;
#elif defined(__has_feature)
    constexpr bool sanitized = __has_feature(address_sanitizer);
#else
    constexpr bool sanitized = false;
#endif
    const bool have_valgrind = !sanitized && access("/usr/bin/valgrind", X_OK) == 0;
    // Without its debug information, which this valgrind cannot read from
    // every compiler.
    const SearchableCopy bare(SERVER_PROGRAM);
    ASSERT_FALSE(bare.path().empty());
    ASSERT_EQ(
        runner::run_program({"/usr/bin/strip", "--strip-debug", bare.path()}, client_timeout_ms)
            .exit_status,
        0);
    struct Row {
        const char *what;
        std::vector<std::string> argv;
        bool skipped;
    };
    const Row rows[] = {
        {"a renamed copy", {renamed.path()}, false},
        {"under valgrind", {"/usr/bin/valgrind", "-q", "--tool=none", bare.path()}, !have_valgrind},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.skipped) {
            std::printf("skipped %s: no valgrind, or a sanitized build\n", row.what);
            continue;
        }
        runner::Server server;
        ASSERT_TRUE(runner::start_server(&server, row.argv));
        const std::string pid = std::to_string(server.pid);
        ASSERT_EQ(runner::read_line(&server, 4 * line_timeout_ms), pid);
        const runner::Run run =
            runner::run_program({CLIENT_PROGRAM, pid, "known by its page"}, client_timeout_ms);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "known by its page");
    }
}

// A server that is not dumpable (set-group-id) shows no page, since its
// descriptors are root's: it is known by its installed name, and a copy by
// any other name is still refused.
TEST(ClientPrintedTest, AServerWithoutAPageIsKnownByItsInstalledName) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a set-group-id server as another user";
    }
    struct Row {
        const char *name;
        bool known;
    };
    const Row rows[] = {{"velnor-server", true}, {"velnor-other", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const SearchableCopy copy(SERVER_PROGRAM, 02755, row.name);
        ASSERT_FALSE(copy.path().empty());
        runner::Server server;
        ASSERT_TRUE(runner::start_server(&server, copy.path().c_str(), {.as_nobody = true}));
        const std::string pid = std::to_string(server.pid);
        ASSERT_EQ(runner::read_line(&server, line_timeout_ms), pid);
        const runner::Run run =
            runner::run_program({CLIENT_PROGRAM, pid, "known by its name"}, client_timeout_ms);
        if (row.known) {
            EXPECT_EQ(run.exit_status, 0);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "known by its name");
        } else {
            EXPECT_EQ(run.exit_status, 1);
            EXPECT_EQ(run.err, "client: process " + pid + " is " + row.name + ", not " +
                                   SERVER_NAME + "; nothing sent\n");
            EXPECT_TRUE(runner::stays_quiet(&server, 50));
        }
        runner::stop_server(&server);
    }
}

// A server held in its write, its output a pipe that nobody reads: the
// client tells, at the pace's 5 seconds, where the server's output goes,
// and an interrupt then says that the server holds the message unprinted.
TEST(ClientPrintedTimedTest, AHeldLineIsToldAndAnInterruptSaysTheServerHoldsIt) {
    runner::Server server;
    start_plain_server(&server, SERVER_PROGRAM);
    const std::string pid = std::to_string(server.pid);
    ASSERT_GT(fcntl(server.out_fd, F_SETPIPE_SZ, small_pipe), 0);
    const std::string text = printable_text(small_pipe + 1000);
    runner::Started client;
    ASSERT_TRUE(runner::start_program(&client, {CLIENT_PROGRAM, pid, text}));
    ASSERT_TRUE(runner::output_full_within(&server, client_timeout_ms));
    ASSERT_TRUE(runner::wait_in_call(client.pid, SYS_futex, client_timeout_ms));
    const auto held = std::chrono::steady_clock::now();
    pollfd notice{client.err_fd, POLLIN, 0};
    ASSERT_EQ(poll(&notice, 1, 10'000), 1) << "no notice";
    EXPECT_GE(std::chrono::steady_clock::now() - held, std::chrono::milliseconds(4'500));
    char link[256] = {};
    const std::string fd_path = "/proc/" + pid + "/fd/1";
    ASSERT_GT(readlink(fd_path.c_str(), link, sizeof link - 1), 0);
    ASSERT_EQ(kill(client.pid, SIGINT), 0);
    const auto interrupted = std::chrono::steady_clock::now();
    const runner::Run run = runner::finish_program(&client, client_timeout_ms);
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::milliseconds(500));
    EXPECT_EQ(run.end_signal, SIGINT);
    EXPECT_EQ(run.err, "client: server " + pid +
                           " has taken the message and not printed it for 5 seconds; its output "
                           "is " +
                           link + "; waiting (Ctrl-C ends)\nclient: interrupted; server " + pid +
                           " holds " + std::to_string(text.size()) +
                           " bytes of the message unprinted\n");
}

} // namespace
} // namespace programs
