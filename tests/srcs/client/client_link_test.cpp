#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "client.hpp"
#include "self_receiver.hpp"
#include "velnor.hpp"

namespace {

std::string pid_text() {
    return std::to_string(getpid());
}

// A child that has ended and is not reaped yet: kill still reaches it.
pid_t zombie() {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    return pid;
}

void reap(pid_t pid) {
    waitpid(pid, nullptr, 0);
}

// How the test process shows itself to open_target, undone after each case.
enum class Pose {
    server,
    queued_only,
    seven_bit_asked,
    no_queued,
    other_name,
    ignores_usr1,
    usr2_default
};

struct TargetRow {
    const char *what;
    Pose pose;
    e_outcome outcome;
    e_wire wire;
    std::string errors;
};

void take_pose(Pose pose) {
    self_test::pose_as_server(pose == Pose::queued_only ? e_wire::queued
                              : pose == Pose::no_queued ? e_wire::seven_bit
                                                        : e_wire::wide);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    switch (pose) {
    case Pose::other_name:
        prctl(PR_SET_NAME, "not\ta server");
        break;
    case Pose::ignores_usr1:
        signal(SIGUSR1, SIG_IGN);
        break;
    case Pose::usr2_default:
        sigprocmask(SIG_UNBLOCK, &usr2, nullptr);
        break;
    case Pose::server:
    case Pose::queued_only:
    case Pose::no_queued:
    case Pose::seven_bit_asked:
        break;
    }
}

void drop_pose() {
    signal(SIGUSR1, SIG_DFL);
    const sigset_t set = self_test::carriers();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The test process is the target: a blocked carrier counts as received, one
// that is ignored or would end it refuses it, and so does any other name.
TEST(ClientLinkTest, TheTargetIsCheckedAndItsWireChosen) {
    const std::string me = pid_text();
    const TargetRow rows[] = {
        {"a server that catches 40 and 41", Pose::server, e_outcome::done, e_wire::wide, ""},
        {"a server that catches 40 alone", Pose::queued_only, e_outcome::done, e_wire::queued, ""},
        {"7-bit asked for", Pose::seven_bit_asked, e_outcome::done, e_wire::seven_bit, ""},
        {"a server of another make", Pose::no_queued, e_outcome::done, e_wire::seven_bit, ""},
        {"another program, its name shown printable", Pose::other_name, e_outcome::failed,
         e_wire::seven_bit,
         "client: process " + me + " is not?a server, not " SERVER_NAME "; nothing sent\n"},
        {"SIGUSR1 ignored", Pose::ignores_usr1, e_outcome::failed, e_wire::seven_bit,
         "client: process " + me + " is no server: it ignores SIGUSR1; nothing sent\n"},
        {"SIGUSR2 would end it", Pose::usr2_default, e_outcome::failed, e_wire::seven_bit,
         "client: process " + me + " is no server: SIGUSR2 would end it; nothing sent\n"},
    };
    for (const TargetRow &row : rows) {
        SCOPED_TRACE(row.what);
        take_pose(row.pose);
        t_link link = self_test::fresh_link(row.pose == Pose::seven_bit_asked);
        e_outcome outcome = e_outcome::failed;
        const std::string errors = self_test::error_output([&] { outcome = open_target(&link); });
        drop_pose();
        EXPECT_EQ(outcome, row.outcome);
        EXPECT_EQ(errors, row.errors);
        if (outcome == e_outcome::done) {
            EXPECT_EQ(link.wire, row.wire);
            // Blocked, not caught: the signals wait in the process's set.
            EXPECT_EQ(link.watch, e_watch::whole_process);
            EXPECT_GE(link.pidfd, 0);
            EXPECT_GE(link.status_fd, 0);
        }
        close_target(&link);
    }
}

// A process that is gone, or gone but not reaped, is told as one that
// cannot be signalled, before and after the checks.
TEST(ClientLinkTest, AProcessThatIsGoneCannotBeSignalled) {
    const pid_t gone = zombie();
    const std::string cannot =
        "client: cannot signal process " + std::to_string(gone) + ": No such process\n";
    t_link link = self_test::fresh_link(false);
    link.server_pid = gone;
    e_outcome outcome = e_outcome::done;
    EXPECT_EQ(self_test::error_output([&] { outcome = open_target(&link); }), cannot);
    EXPECT_EQ(outcome, e_outcome::failed);
    close_target(&link);

    // Checked while it was there; gone by the time the lock is had.
    self_test::pose_as_server();
    t_link checked = self_test::self_link(e_wire::wide);
    checked.server_pid = gone;
    checked.status_fd = open_proc_file(gone, "status");
    close(checked.pidfd);
    checked.pidfd = -1;
    EXPECT_EQ(self_test::error_output([&] { outcome = confirm_target(&checked); }), cannot);
    EXPECT_EQ(outcome, e_outcome::failed);
    close_target(&checked);
    reap(gone);

    t_link reaped = self_test::fresh_link(false);
    reaped.server_pid = gone;
    EXPECT_EQ(self_test::error_output([&] { outcome = open_target(&reaped); }), cannot);
    EXPECT_EQ(outcome, e_outcome::failed);
    close_target(&reaped);
}

// The lock lies on the server's lock file where it holds one, else on its
// descriptor folder; either excludes a second holder until given up.
TEST(ClientLinkTest, TheLockIsTheServersFileOrItsFolder) {
    for (const bool with_file : {true, false}) {
        SCOPED_TRACE(with_file ? "the lock file" : "the folder");
        const int file = with_file ? memfd_create(send_lock_name, MFD_CLOEXEC) : -1;
        t_link link = self_test::self_link(e_wire::wide);
        struct stat lock {};
        ASSERT_EQ(fstat(link.lock_fd, &lock), 0);
        if (with_file) {
            struct stat own {};
            fstat(file, &own);
            EXPECT_EQ(lock.st_ino, own.st_ino);
        } else {
            EXPECT_TRUE(S_ISDIR(lock.st_mode));
        }
        const int other =
            open(("/proc/self/fd/" + std::to_string(link.lock_fd)).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_EQ(take_send_lock(&link), e_outcome::done);
        EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
        give_up_send_lock(&link);
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        close(other);
        close_target(&link);
        if (file >= 0) {
            close(file);
        }
    }
}

// Another holder keeps the client waiting until it gives the lock up.
TEST(ClientLinkTest, AHeldLockIsWaitedFor) {
    install_interrupt_handlers();
    const int file = memfd_create(send_lock_name, MFD_CLOEXEC);
    t_link link = self_test::self_link(e_wire::wide);
    const int holder = open(("/proc/self/fd/" + std::to_string(file)).c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flock(holder, LOCK_UN);
    });
    e_outcome outcome = e_outcome::failed;
    const std::int64_t started = now_ns();
    EXPECT_EQ(self_test::error_output([&] { outcome = take_send_lock(&link); }), "");
    release.join();
    EXPECT_EQ(outcome, e_outcome::done);
    EXPECT_GE(now_ns() - started, 300'000'000);
    EXPECT_NE(flock(holder, LOCK_EX | LOCK_NB), 0);
    close(holder);
    close_target(&link);
    close(file);
}

// An interrupt ends the wait at once, with nothing sent and no lock.
TEST(ClientLinkTest, AnInterruptEndsTheWaitForTheLock) {
    install_interrupt_handlers();
    const int file = memfd_create(send_lock_name, MFD_CLOEXEC);
    t_link link = self_test::self_link(e_wire::wide);
    const int holder = open(("/proc/self/fd/" + std::to_string(file)).c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    self_test::Receiver interrupter({.interrupt_ms = 30});
    EXPECT_EQ(take_send_lock(&link), e_outcome::interrupted);
    interrupter.stop();
    EXPECT_EQ(recorded_interrupt(), SIGINT);
    close(holder);
    close_target(&link);
    close(file);
}

// A bit that another sender left is taken before the first of this message;
// an interrupt while it waits sends nothing.
struct LeftRow {
    const char *what;
    int left;
    self_test::Plan plan;
    e_outcome outcome;
};

void PrintTo(const LeftRow &row, std::ostream *out) {
    *out << row.what;
}

class ClientLeftBitTest : public ::testing::TestWithParam<LeftRow> {};

TEST_P(ClientLeftBitTest, TheSendBeginsOnceTheLeftSignalIsTaken) {
    const LeftRow &row = GetParam();
    install_interrupt_handlers();
    t_link link = self_test::self_link(e_wire::wide);
    if (row.left != 0) {
        sigval value{};
        ASSERT_EQ(sigqueue(getpid(), row.left, value), 0);
    }
    self_test::Receiver receiver(row.plan);
    EXPECT_EQ(wait_for_left_bit(&link), row.outcome);
    receiver.stop();
    const std::size_t expected_left = row.left != 0 ? 1 : 0;
    if (row.outcome == e_outcome::done) {
        EXPECT_EQ(receiver.taken().size(), expected_left);
    } else {
        EXPECT_EQ(receiver.left().size(), expected_left);
    }
    close_target(&link);
}

const LeftRow left_rows[] = {
    {"nothing left", 0, {}, e_outcome::done},
    {"a 7-bit bit left", SIGUSR2, {}, e_outcome::done},
    {"a queued value left", queued_signal, {}, e_outcome::done},
    {"interrupted while a bit is left",
     SIGUSR1,
     {.interrupt_ms = 20, .stop_at = 0},
     e_outcome::interrupted},
};

INSTANTIATE_TEST_SUITE_P(Rows, ClientLeftBitTest, ::testing::ValuesIn(left_rows));

// A receiver that ends while a bit waits for it ends the send.
TEST(ClientLinkTest, AReceiverThatEndsDuringTheSendEndsIt) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        self_test::pose_as_server();
        static_cast<void>(write(ready[1], "r", 1));
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    t_link link = self_test::fresh_link(true);
    link.server_pid = child;
    ASSERT_EQ(open_target(&link), e_outcome::done);
    std::thread end([child] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(child, SIGKILL);
    });
    e_outcome outcome = e_outcome::done;
    const std::string errors = self_test::error_output([&] {
        outcome = send_message(&link, {"never taken", 11});
    });
    end.join();
    EXPECT_EQ(outcome, e_outcome::failed);
    EXPECT_EQ(errors,
              "client: cannot signal process " + std::to_string(child) + ": No such process\n");
    close_target(&link);
    reap(child);
    close(ready[0]);
    close(ready[1]);
}

} // namespace

namespace {

// What the watch reads may fail it: the client then says the check is lost,
// or, for a file that went with its process, that the server is gone; it
// never counts a signal as taken that it could not see taken.
struct WatchRow {
    const char *what;
    // The descriptor put in place of the status file: /dev/null, none, or
    // the status of a process that has ended since.
    enum class Source { empty, closed, ended } source;
    std::string errors;
};

TEST(ClientLinkTest, AWatchThatCannotSeeThePendingSignalsEndsTheSend) {
    const pid_t ended = zombie();
    const std::string me = pid_text();
    const WatchRow rows[] = {
        {"a status without pending signals", WatchRow::Source::empty,
         "client: delivery check lost: /proc/" + me + "/status: it shows no pending signals\n"},
        {"a status that cannot be read", WatchRow::Source::closed,
         "client: delivery check lost: /proc/" + me + "/status: Bad file descriptor\n"},
        {"a process that ended during the send", WatchRow::Source::ended,
         "client: cannot signal process " + me + ": No such process\n"},
    };
    for (const WatchRow &row : rows) {
        SCOPED_TRACE(row.what);
        t_link link = self_test::self_link(e_wire::seven_bit);
        close(link.status_fd);
        if (row.source == WatchRow::Source::empty) {
            link.status_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        } else if (row.source == WatchRow::Source::closed) {
            link.status_fd = -1;
        } else {
            link.status_fd = open_proc_file(ended, "status");
        }
        self_test::Receiver receiver;
        e_outcome outcome = e_outcome::done;
        const std::string errors = self_test::error_output([&] {
            outcome = send_message(&link, {"x", 1});
        });
        receiver.stop();
        EXPECT_EQ(outcome, e_outcome::failed);
        EXPECT_EQ(errors, row.errors);
        close_target(&link);
    }
    reap(ended);
}

} // namespace
