/*
 * Runs the client program against child processes that are no server and checks its exit status
 * and exact error text. The refusal cases fork a child with chosen dispositions, wait until it has
 * set them, run the client, and make sure the child survived before ending it. The zombie case
 * instead leaves an ended child unreaped while the client runs.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "programs_fixture.hpp"

namespace programs {
namespace {

// Its body does not matter: being installed makes the disposition neither SIG_DFL nor SIG_IGN.
void caught(int sig_num) {
    static_cast<void>(sig_num);
}

// A child that sets its dispositions for SIGUSR1 and SIGUSR2, then waits; -1
// when it could not be started or did not say within 5 seconds that it was
// ready.
pid_t start_child(void (*usr1)(int), void (*usr2)(int)) {
    int ready[2];
    if (pipe(ready) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGUSR1, usr1);
        signal(SIGUSR2, usr2);
        const char byte = 'r';
        // Written after both dispositions are set, so the client cannot look at the child too
        // early.
        if (write(ready[1], &byte, 1) != 1) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    // With the parent's write end closed, a child that dies early closes the pipe: poll returns at
    // once and read gives 0, without the 5 seconds' wait.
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
    // With WNOHANG, 0 means that the child exists and has not ended.
    return waitpid(pid, nullptr, WNOHANG) == 0;
}

void end_child(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

runner::Run client_to(pid_t pid) {
    return runner::run_program({CLIENT_PROGRAM, std::to_string(pid), "x"}, client_timeout_ms);
}

TEST(ClientTargetTest, RefusesAProcessThatWouldDieOfOrIgnoreASignal) {
    struct Case {
        void (*usr1)(int);
        void (*usr2)(int);
        const char *reason;
    };
    // SIGUSR1 is judged first, so a reason about SIGUSR2 shows only when SIGUSR1 is caught.
    const Case cases[] = {
        {SIG_DFL, SIG_DFL, "SIGUSR1 would end it"}, {SIG_IGN, SIG_IGN, "it ignores SIGUSR1"},
        {caught, SIG_DFL, "SIGUSR2 would end it"},  {caught, SIG_IGN, "it ignores SIGUSR2"},
        {SIG_IGN, caught, "it ignores SIGUSR1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        const pid_t child = start_child(c.usr1, c.usr2);
        ASSERT_GT(child, 0);
        const runner::Run run = client_to(child);
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "client: process " + std::to_string(child) +
                               " does not receive SIGUSR1 and SIGUSR2, so it is no server: " +
                               c.reason + "\n");
        // A single signal of a kind left at SIG_DFL would have ended the child, so its survival
        // shows that none was sent.
        EXPECT_TRUE(is_alive(child));
        end_child(child);
    }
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
        // WNOWAIT leaves the child a zombie for the client to find. While it still runs, WNOHANG
        // returns 0 with si_pid 0, and the loop goes on.
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(info.si_pid, child) << "the child did not end";
    const runner::Run run = client_to(child);
    // Reaped only after the client has run, since the process id could be reused from then on.
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "client: cannot signal process " + std::to_string(child) + ": " +
                           std::strerror(ESRCH) + "\n");
}

} // namespace
} // namespace programs
