#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "programs_fixture.hpp"

namespace programs {
namespace {

const std::string waiting_line = "client: waiting for another sender to finish";
// Several seconds even at the pacing bound, so that the holder is still
// sending once the waiter has waited the second after which its line shows.
constexpr std::size_t holder_length = 60'000;

using ClientLockTest = ProgramsTest;
using ClientLockLongSendTest = ClientLockTest;

// Started together, the clients take turns, so no two streams of bits mix.
TEST_F(ClientLockLongSendTest, ClientsStartedTogetherSendOneAfterAnother) {
    constexpr int senders = 8;
    std::vector<std::string> texts;
    for (int i = 0; i < senders; ++i) {
        texts.push_back("sender " + std::to_string(i) + ": " + printable_text(300 + 17 * i));
    }
    std::vector<runner::Run> runs(senders);
    std::vector<std::thread> threads;
    for (int i = 0; i < senders; ++i) {
        threads.emplace_back([this, &runs, &texts, i] { runs[i] = client({pid_, texts[i]}); });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int i = 0; i < senders; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(runs[i].finished);
        EXPECT_EQ(runs[i].exit_status, 0);
        EXPECT_EQ(runs[i].err, "");
    }
    std::vector<std::string> lines;
    for (int i = 0; i < senders; ++i) {
        const std::optional<std::string> line = runner::read_line(&server_, line_timeout_ms);
        ASSERT_TRUE(line.has_value()) << "only " << i << " lines";
        lines.push_back(*line);
    }
    std::sort(lines.begin(), lines.end());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(lines, texts);
    expect_round_trip("after eight senders");
}

// In a child running as another user: 'y' once it holds flock on the
// server's status and stat files, which every user may open, and has been
// refused the entries that carry the lock.
[[noreturn]] void hold_as_stranger(const std::string &pid, int ready_fd) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
        _exit(126);
    }
    const std::string folder = "/proc/" + pid + "/";
    int held = 0;
    for (const char *file : {"status", "stat"}) {
        const int fd = open((folder + file).c_str(), O_RDONLY);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ++held;
        }
    }
    // Nor may it open any of the server's descriptors, the lock's among them.
    bool refused = open((folder + "fd").c_str(), O_RDONLY) < 0 && errno == EACCES;
    for (int fd = 0; fd < 16; ++fd) {
        const std::string path = folder + "fd/" + std::to_string(fd);
        refused = refused && open(path.c_str(), O_RDONLY) < 0 && errno == EACCES;
    }
    const char answer = held == 2 && refused ? 'y' : 'n';
    if (write(ready_fd, &answer, 1) != 1) {
        _exit(1);
    }
    for (;;) {
        pause();
    }
}

TEST_F(ClientLockTest, LocksHeldByAUserWhoMayNotSignalHoldNoSender) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to hold the files as another user";
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t stranger = fork();
    if (stranger == 0) {
        hold_as_stranger(pid_, ready[1]);
    }
    close(ready[1]);
    char answer = 0;
    pollfd watch{ready[0], POLLIN, 0};
    const bool told = poll(&watch, 1, line_timeout_ms) == 1 && read(ready[0], &answer, 1) == 1;
    close(ready[0]);
    if (told && answer == 'y') {
        // Without a lock of its own in the way, the send takes a fraction of this.
        const std::string text = "past the stranger's locks";
        const runner::Run run = client({pid_, text}, 10'000);
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), text);
    }
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
    ASSERT_TRUE(told && answer == 'y') << "the stranger did not hold both files";
}

uid_t owner_of(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// A set-group-id server is not dumpable, so its /proc/<pid>/fd folder is
// root's and its own user cannot open it: every client, root's and the
// owner's alike, must lock the same entry, or their bits would mix.
TEST(ClientLockEntryLongSendTest, ClientsOfAServerThatIsNotDumpableTakeOneLock) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a set-group-id server as another user";
    }
    const SearchableCopy server_copy(SERVER_PROGRAM, 02755);
    const SearchableCopy client_copy(CLIENT_PROGRAM);
    ASSERT_FALSE(server_copy.path().empty() || client_copy.path().empty());
    runner::Server server;
    ASSERT_TRUE(runner::start_server(&server, server_copy.path().c_str(), {.as_nobody = true}));
    const std::string pid = std::to_string(server.pid);
    ASSERT_EQ(runner::read_line(&server, line_timeout_ms), pid);
    const std::string folder = "/proc/" + pid;
    ASSERT_EQ(owner_of(folder), 65534U);
    ASSERT_EQ(owner_of(folder + "/fd"), 0U) << "the server is dumpable";

    const std::vector<std::string> texts = {"owner: " + printable_text(8'000),
                                            "root: " + printable_text(8'000)};
    // Either may wait for the other's whole send.
    const int timeout_ms = send_timeout_ms(texts[0].size() + texts[1].size());
    runner::Run owner;
    std::thread owners([&] {
        owner = runner::run_program({client_copy.path(), pid, texts[0]}, timeout_ms,
                                    {.as_nobody = true});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const runner::Run root = runner::run_program({CLIENT_PROGRAM, pid, texts[1]}, timeout_ms);
    owners.join();
    EXPECT_EQ(owner.exit_status, 0) << owner.err;
    EXPECT_EQ(root.exit_status, 0) << root.err;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::optional<std::string> line = runner::read_line(&server, line_timeout_ms);
        ASSERT_TRUE(line.has_value()) << "only " << i << " lines";
        lines.push_back(*line);
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, texts);
    runner::stop_server(&server);
}

// The holder starts first and shows its progress, so it holds the lock once
// the line is on its terminal; the 7-bit wire keeps it sending for seconds.
void start_holder(runner::TerminalRun *holder, const std::string &pid, const std::string &text) {
    ASSERT_TRUE(runner::start_on_terminal(holder, {CLIENT_PROGRAM, "--seven-bit", pid, text}));
    ASSERT_TRUE(runner::wait_for_terminal(holder, "characters/s", line_timeout_ms))
        << holder->terminal;
}

// A killed holder can release nothing itself: the lock goes with its
// descriptor. What it sent is printed as far as it came whole, once the
// waiter's message begins, which follows on a line of its own.
TEST_F(ClientLockLongSendTest, WaiterGoesOnWhenTheHolderIsKilled) {
    const std::string text = printable_text(holder_length);
    runner::TerminalRun holder;
    start_holder(&holder, pid_, text);
    runner::TerminalRun waiter;
    ASSERT_TRUE(runner::start_on_terminal(&waiter, {CLIENT_PROGRAM, pid_, "behind the holder"}));
    ASSERT_TRUE(runner::wait_for_terminal(&waiter, waiting_line, line_timeout_ms))
        << waiter.terminal;
    ASSERT_EQ(kill(holder.pid, SIGKILL), 0);
    EXPECT_EQ(runner::finish_on_terminal(&holder, client_timeout_ms).end_signal, SIGKILL);
    const runner::Run run = runner::finish_on_terminal(&waiter, client_timeout_ms);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(screen_lines(run.err), std::vector<std::string>{""});
    const std::optional<std::string> sent = runner::read_line(&server_, 6 * line_timeout_ms);
    ASSERT_TRUE(sent.has_value());
    EXPECT_FALSE(sent->empty());
    EXPECT_LT(sent->size(), text.size());
    EXPECT_TRUE(text.compare(0, sent->size(), *sent) == 0)
        << "first difference at " << first_difference(text, *sent);
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "behind the holder");
    EXPECT_TRUE(runner::stays_quiet(&server_, 100));
}

// Timed: an interrupted waiter must end within a second.
using ClientLockTimedTest = ClientLockTest;

TEST_F(ClientLockTimedTest, InterruptWhileWaitingEndsAtOnceAndSendsNothing) {
    const std::string text = printable_text(holder_length);
    runner::TerminalRun holder;
    start_holder(&holder, pid_, text);
    runner::TerminalRun waiter;
    ASSERT_TRUE(runner::start_on_terminal(&waiter, {CLIENT_PROGRAM, pid_, "never sent"}));
    ASSERT_TRUE(runner::wait_for_terminal(&waiter, waiting_line, line_timeout_ms))
        << waiter.terminal;
    ASSERT_EQ(kill(waiter.pid, SIGINT), 0);
    const auto interrupted = std::chrono::steady_clock::now();
    const runner::Run stopped = runner::finish_on_terminal(&waiter, client_timeout_ms);
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(1));
    EXPECT_EQ(stopped.end_signal, SIGINT);
    EXPECT_EQ(screen_lines(stopped.err), std::vector<std::string>{""});

    const runner::Run held = runner::finish_on_terminal(&holder, send_timeout_ms(text.size()));
    EXPECT_EQ(held.exit_status, 0);
    // Each character copies the text so far, which takes a while under the
    // sanitizers for a text this long.
    const std::optional<std::string> line = runner::read_line(&server_, 6 * line_timeout_ms);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(*line == text) << "first difference at " << first_difference(text, *line);
    expect_round_trip("after the interrupted waiter");
}

// Clients that see the server through different /proc mounts or pid
// namespaces, as in a container that shares the server's processes, must
// still take one lock: the holder, on the host, is mid-send when the other
// starts, which must wait for it, and each message arrives whole on a line
// of its own.
constexpr const char unshare_program[] = "/usr/bin/unshare";
constexpr const char nsenter_program[] = "/usr/bin/nsenter";

// Namespaces need root and the two programs; a sandbox may refuse them.
bool can_make_namespaces() {
    return geteuid() == 0 && access(unshare_program, X_OK) == 0 &&
           access(nsenter_program, X_OK) == 0 &&
           runner::run_program({unshare_program, "--mount", "--mount-proc", "/bin/true"}, 10'000)
                   .exit_status == 0;
}

void expect_waiter_waits_for_holder(runner::Server *server, const std::string &host_pid,
                                    const std::vector<std::string> &waiter_argv,
                                    const std::string &waiter_text) {
    const std::string text = printable_text(holder_length);
    runner::TerminalRun holder;
    start_holder(&holder, host_pid, text);
    runner::TerminalRun waiter;
    std::vector<std::string> argv = waiter_argv;
    argv.push_back(waiter_text);
    ASSERT_TRUE(runner::start_on_terminal(&waiter, argv));
    EXPECT_TRUE(runner::wait_for_terminal(&waiter, waiting_line, line_timeout_ms))
        << waiter.terminal;
    const runner::Run held = runner::finish_on_terminal(&holder, send_timeout_ms(text.size()));
    const runner::Run waited = runner::finish_on_terminal(&waiter, send_timeout_ms(text.size()));
    EXPECT_EQ(held.exit_status, 0);
    EXPECT_EQ(waited.exit_status, 0);
    const std::optional<std::string> first = runner::read_line(server, 6 * line_timeout_ms);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first == text) << "first difference at " << first_difference(text, *first);
    EXPECT_EQ(runner::read_line(server, line_timeout_ms), waiter_text);
}

TEST_F(ClientLockLongSendTest, ClientWithItsOwnProcMountWaitsForAHostClient) {
    if (!can_make_namespaces()) {
        GTEST_SKIP() << "needs root, unshare and nsenter, and namespaces allowed";
    }
    expect_waiter_waits_for_holder(
        &server_, pid_, {unshare_program, "--mount", "--mount-proc", CLIENT_PROGRAM, pid_},
        "from a mount of its own");
}

// The server runs as process 1 of a pid namespace, with its own /proc; the
// host's clients know it by another number than those who enter it.
TEST(ClientLockNamespaceLongSendTest, ClientInTheServersPidNamespaceWaitsForAHostClient) {
    if (!can_make_namespaces()) {
        GTEST_SKIP() << "needs root, unshare and nsenter, and namespaces allowed";
    }
    runner::Server server;
    ASSERT_TRUE(runner::start_server(&server, {unshare_program, "--pid", "--fork", "--kill-child",
                                               "--mount-proc", SERVER_PROGRAM}));
    ASSERT_EQ(runner::read_line(&server, line_timeout_ms), "1");
    const std::string children =
        "/proc/" + std::to_string(server.pid) + "/task/" + std::to_string(server.pid) + "/children";
    std::ifstream listing(children);
    std::string host_pid;
    ASSERT_TRUE(listing >> host_pid) << "no server under " << server.pid;
    expect_waiter_waits_for_holder(
        &server, host_pid,
        {nsenter_program, "-t", host_pid, "--pid", "--mount", CLIENT_PROGRAM, "1"},
        "from inside the namespace");
    runner::stop_server(&server);
}

} // namespace
} // namespace programs
