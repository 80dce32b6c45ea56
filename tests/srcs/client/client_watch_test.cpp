#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "programs_fixture.hpp"

namespace programs {
namespace {

// About 800 supplementary groups push the signal lines of a status file past
// its first 4 KiB.
constexpr int many_groups = 800;

// Starts program with groups supplementary groups (none when 0, which needs
// no privilege) and its standard output on a pipe.
bool start_receiver(runner::Server *receiver, const char *program, int groups) {
    std::vector<gid_t> ids;
    for (int i = 0; i < groups; ++i) {
        ids.push_back(static_cast<gid_t>(20'000 + i));
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        if (groups > 0 && setgroups(ids.size(), ids.data()) != 0) {
            _exit(126);
        }
        execl(program, program, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return false;
    }
    receiver->pid = pid;
    receiver->out_fd = out[0];
    return true;
}

std::size_t status_size(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    return std::string(std::istreambuf_iterator<char>(status), {}).size();
}

struct Receiver {
    const char *name;
    const char *program;
    int groups;
};

void PrintTo(const Receiver &receiver, std::ostream *out) {
    *out << receiver.name;
}

class ClientWatchTest : public ::testing::TestWithParam<Receiver> {
  protected:
    void TearDown() override {
        runner::stop_server(&receiver_);
    }

    runner::Server receiver_;
};

using ClientWatchLongSendTest = ClientWatchTest;

// A stop of the receiver in the middle of the send merges and reorders the
// signals of a client that relies on the pause alone; one whose watch works
// waits, and the message arrives whole. The 7-bit wire, whose signals merge.
TEST_P(ClientWatchLongSendTest, MessageArrivesWholeAcrossAStopOfTheReceiver) {
    const Receiver &kind = GetParam();
    if (kind.groups > 0 && geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the receiver supplementary groups";
    }
    ASSERT_TRUE(start_receiver(&receiver_, kind.program, kind.groups));
    const std::optional<std::string> first = runner::read_line(&receiver_, line_timeout_ms);
    ASSERT_EQ(first, std::to_string(receiver_.pid));
    if (kind.groups > 0) {
        ASSERT_GT(status_size(receiver_.pid), 4096U);
    }

    // At least 0.7 s at the pacing bound.
    const std::string text = printable_text(10'000);
    runner::TerminalRun terminal;
    ASSERT_TRUE(runner::start_on_terminal(
        &terminal, {CLIENT_PROGRAM, "--seven-bit", std::to_string(receiver_.pid), text}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(receiver_.pid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(receiver_.pid, SIGCONT), 0);
    const runner::Run run = runner::finish_on_terminal(&terminal, send_timeout_ms(text.size()));
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(screen_lines(run.err), std::vector<std::string>{""});
    const std::optional<std::string> line = runner::read_line(&receiver_, line_timeout_ms);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(*line == text) << "first difference at " << first_difference(text, *line);
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, ClientWatchLongSendTest,
    ::testing::Values(Receiver{"OneThreadServer", SERVER_PROGRAM, 0},
                      Receiver{"SigwaitInASecondThread", RECEIVER_PROGRAM, 0},
                      Receiver{"OneThreadServerWithManyGroups", SERVER_PROGRAM, many_groups},
                      Receiver{"SigwaitReceiverWithManyGroups", RECEIVER_PROGRAM, many_groups}),
    [](const ::testing::TestParamInfo<Receiver> &info) { return std::string(info.param.name); });

} // namespace
} // namespace programs
