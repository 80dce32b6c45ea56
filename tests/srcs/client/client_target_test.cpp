#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "programs_fixture.hpp"

namespace programs {
namespace {

// A signal that reaches the child ends it, so a child alive afterwards has
// been sent nothing.
void caught(int sig_num) {
    _exit(sig_num);
}

// A child of the given name that sets its dispositions for SIGUSR1 and
// SIGUSR2, then waits; -1 when it could not be started or did not say
// within 5 seconds that it was ready.
pid_t start_child(const char *name, void (*usr1)(int), void (*usr2)(int)) {
    int ready[2];
    if (pipe(ready) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name);
        signal(SIGUSR1, usr1);
        signal(SIGUSR2, usr2);
        const char byte = 'r';
        if (write(ready[1], &byte, 1) != 1) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char byte = 0;
    pollfd watch{ready[0], POLLIN, 0};
    const bool is_ready = pid > 0 && poll(&watch, 1, 5'000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (pid > 0 && !is_ready) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

bool is_alive(pid_t pid) {
    return waitpid(pid, nullptr, WNOHANG) == 0;
}

void end_child(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

runner::Run client_to(pid_t pid, const runner::Options &options = {}) {
    return runner::run_program({CLIENT_PROGRAM, std::to_string(pid), "x"}, client_timeout_ms,
                               options);
}

void expect_refusal(const runner::Run &run, pid_t pid, const std::string &reason) {
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "client: process " + std::to_string(pid) + " " + reason + "\n");
}

const std::string not_server = std::string(", not ") + SERVER_NAME + "; nothing sent";

// Only the server program is signalled, and only when it would take both
// signals; a process that names itself is shown by printable bytes alone.
TEST(ClientTargetTest, RefusesAnyOtherProgramAndAServerThatWouldDieOrIgnore) {
    struct Case {
        const char *name;
        void (*usr1)(int);
        void (*usr2)(int);
        std::string reason;
    };
    const Case cases[] = {
        {SERVER_NAME, SIG_DFL, SIG_DFL, "is no server: SIGUSR1 would end it; nothing sent"},
        {SERVER_NAME, SIG_IGN, SIG_IGN, "is no server: it ignores SIGUSR1; nothing sent"},
        {SERVER_NAME, caught, SIG_DFL, "is no server: SIGUSR2 would end it; nothing sent"},
        {SERVER_NAME, caught, SIG_IGN, "is no server: it ignores SIGUSR2; nothing sent"},
        {SERVER_NAME, SIG_IGN, caught, "is no server: it ignores SIGUSR1; nothing sent"},
        {"logd", caught, caught, "is logd" + not_server},
        {"server-old", caught, caught, "is server-old" + not_server},
        {"\x1b[2J\x7f", caught, caught, "is ?[2J?" + not_server},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        const pid_t child = start_child(c.name, c.usr1, c.usr2);
        ASSERT_GT(child, 0);
        expect_refusal(client_to(child), child, c.reason);
        EXPECT_TRUE(is_alive(child));
        end_child(child);
    }
}

// An interactive shell catches both signals only to clean up and end.
TEST(ClientTargetTest, LeavesAnInteractiveShellAlive) {
    runner::Shell shell;
    ASSERT_TRUE(runner::start_shell(&shell));
    ASSERT_TRUE(runner::wait_for_shell(&shell, "$ ", line_timeout_ms)) << shell.screen;
    expect_refusal(client_to(shell.pid), shell.pid, "is bash" + not_server);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(is_alive(shell.pid));
    ASSERT_TRUE(runner::type_line(&shell, "echo alive-$((40 + 2))"));
    EXPECT_TRUE(runner::wait_for_shell(&shell, "alive-42", line_timeout_ms)) << shell.screen;
}

// A daemon that reopens its logs on SIGUSR1 would take the bits as orders.
TEST(ClientTargetTest, SendsNothingToADaemonThatCatchesBothSignals) {
    const char *daemon = "import os, signal, time\n"
                         "def log(sig_num, frame): print('got', sig_num, flush=True)\n"
                         "signal.signal(signal.SIGUSR1, log)\n"
                         "signal.signal(signal.SIGUSR2, log)\n"
                         "print(os.getpid(), flush=True)\n"
                         "while True: time.sleep(1)\n";
    runner::Server logger;
    ASSERT_TRUE(runner::start_server(&logger, {"/usr/bin/env", "python3", "-c", daemon}));
    ASSERT_EQ(runner::read_line(&logger, line_timeout_ms), std::to_string(logger.pid))
        << "python3 did not start";
    expect_refusal(client_to(logger.pid), logger.pid, "is python3" + not_server);
    EXPECT_TRUE(runner::stays_quiet(&logger, 300));
    EXPECT_TRUE(is_alive(logger.pid));
    runner::stop_server(&logger);
}

// Without the target's /proc files the client can tell neither what runs
// there nor when a signal has been taken.
TEST(ClientTargetTest, RefusesToSendWithoutProc) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace of its own";
    }
    runner::Server sleeper;
    ASSERT_TRUE(runner::start_server(&sleeper, {"/usr/bin/env", "sleep", "60"}));
    const runner::Run run = client_to(sleeper.pid, {.proc_hidden = sleeper.pid});
    ASSERT_NE(run.exit_status, 125) << "no mount namespace without the target's /proc entry";
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "client: /proc/" + std::to_string(sleeper.pid) +
                           "/status: " + std::strerror(ENOENT) + "; nothing sent\n");
    EXPECT_TRUE(is_alive(sleeper.pid));
    runner::stop_server(&sleeper);
}

// In a pid namespace of its own whose /proc is still the one outside, the
// numbers of /proc name other processes than the client's: the sleep of the
// namespace is 2, while /proc/2 is a process outside.
TEST(ClientTargetTest, RefusesAProcOfAnotherPidNamespace) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a pid namespace of its own";
    }
    const std::string script = "sleep 5 & exec " + std::string(CLIENT_PROGRAM) + " $! x";
    const runner::Run run = runner::run_program(
        {"/usr/bin/env", "unshare", "--pid", "--fork", "/bin/sh", "-c", script}, client_timeout_ms);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "client: /proc shows another pid namespace; nothing sent\n");
}

// Ended but not yet reaped: a signal to it succeeds and is lost.
TEST(ClientTargetTest, TakesAZombieForAProcessThatIsGone) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    ASSERT_GT(child, 0);
    siginfo_t info{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (info.si_pid != child && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(info.si_pid, child) << "the child did not end";
    const runner::Run run = client_to(child);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "client: cannot signal process " + std::to_string(child) + ": " +
                           std::strerror(ESRCH) + "\n");
}

} // namespace
} // namespace programs
