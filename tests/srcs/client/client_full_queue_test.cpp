#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "program_trace.hpp"
#include "programs_fixture.hpp"

namespace programs {
namespace {

// Another process of the server's user holds the whole of that user's queue
// of pending signals: it queues a signal to itself, blocked, until the kernel
// refuses one, and takes them all back once let go. Killed and reaped when
// it goes out of scope still running.
class QueueHolder {
  public:
    QueueHolder() = default;
    QueueHolder(const QueueHolder &) = delete;
    QueueHolder &operator=(const QueueHolder &) = delete;

    ~QueueHolder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {told_fd_, go_fd_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // How many signals it holds once the queue is full under limit; nullopt
    // when it has not said so within timeout_ms.
    std::optional<int> fill(unsigned long limit, int timeout_ms) {
        int told[2];
        int go[2];
        if (pipe2(told, O_CLOEXEC) != 0) {
            return std::nullopt;
        }
        if (pipe2(go, O_CLOEXEC) != 0) {
            close(told[0]);
            close(told[1]);
            return std::nullopt;
        }
        const uid_t owner = runner::queue_owner();
        pid_ = fork();
        if (pid_ == 0) {
            close(told[0]);
            close(go[1]);
            hold(limit, owner, told[1], go[0]);
        }
        close(told[1]);
        close(go[0]);
        told_fd_ = told[0];
        go_fd_ = go[1];
        pollfd answer{told_fd_, POLLIN, 0};
        int held = 0;
        if (pid_ < 0 || poll(&answer, 1, timeout_ms) != 1 ||
            read(told_fd_, &held, sizeof held) != static_cast<ssize_t>(sizeof held)) {
            return std::nullopt;
        }
        return held;
    }

    // Lets it take its signals and end: room comes back.
    bool let_go(int timeout_ms) {
        close(go_fd_);
        go_fd_ = -1;
        const bool ended = runner::exit_status_within(pid_, timeout_ms) == 0;
        pid_ = -1;
        return ended;
    }

  private:
    // A signal of nobody's wire, so that no step of the programs reads it.
    static int held_signal() {
        return SIGRTMIN + 12;
    }

    // Only system calls between the fork and the end: the test process may
    // have threads of its own.
    [[noreturn]] static void hold(unsigned long limit, uid_t owner, int told_fd, int go_fd) {
        // Never outlives a test that lost it.
        alarm(120);
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, held_signal());
        const rlimit queue{limit, limit};
        if (sigprocmask(SIG_BLOCK, &held, nullptr) != 0 ||
            setrlimit(RLIMIT_SIGPENDING, &queue) != 0 || !runner::become_user(owner)) {
            _exit(126);
        }
        int count = 0;
        while (sigqueue(getpid(), held_signal(), sigval{count}) == 0) {
            ++count;
        }
        const bool full = errno == EAGAIN;
        if (write(told_fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count) || !full) {
            _exit(125);
        }
        char go = 0;
        while (read(go_fd, &go, 1) < 0 && errno == EINTR) {
        }
        const timespec none{0, 0};
        while (sigtimedwait(&held, nullptr, &none) == held_signal()) {
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int told_fd_ = -1;
    int go_fd_ = -1;
};

// What the server holds when the client starts.
enum class Left {
    nothing,
    // Bits sent by hand, without marks: three, part of a character, or the
    // seven of an unterminated "V".
    three_plain_bits,
    plain_character,
    // Two characters and three bits of a 7-bit client killed with SIGKILL.
    killed_seven_bit_client,
};

struct Row {
    const char *name;
    Left left;
    // The limit of the server's user's queue; above 0 another process of
    // that user holds all of it as the client starts, for a while.
    unsigned long limit;
    // What the server prints, the client's message last.
    std::vector<std::string> lines;
};

const std::string message = "hello world";
const std::string killed_text = "abcdefg";
constexpr int queue_limit = 16;
// Long enough that a client that did not wait would have sent by then, and
// well inside the 5 seconds after which it says that it waits.
constexpr int held_ms = 2'000;

void leave(Left left, const std::string &pid) {
    switch (left) {
    case Left::nothing:
        break;
    case Left::three_plain_bits:
        ASSERT_TRUE(runner::send_bits(std::stoi(pid), runner::bits_of("x").substr(0, 3)));
        break;
    case Left::plain_character:
        ASSERT_TRUE(runner::send_bits(std::stoi(pid), runner::bits_of("V")));
        break;
    case Left::killed_seven_bit_client: {
        runner::Started killed;
        ASSERT_TRUE(runner::start_program(
            &killed, {CLIENT_PROGRAM, "--seven-bit", pid, killed_text}, {.traced = true}));
        ASSERT_TRUE(runner::halt_before_bit(&killed, 2 * 7 + 3, line_timeout_ms));
        ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
        EXPECT_EQ(runner::finish_program(&killed, client_timeout_ms).end_signal, SIGKILL);
        break;
    }
    }
}

// A full queue of the server's user is waited out on the client's queued
// wire, whatever the server holds, and the message never goes as unmarked
// bits, which would join what a hand sender left or shift it: the queued
// value that begins the message drops part of a character and ends a text
// left unterminated as a line of its own. Only a limit of 0, where the
// queue never has room, sends the message over the 7-bit wire, which then
// refuses 8-bit text. Timed: the client must be seen waiting while the
// queue is held, and sent well before its notice at 5 seconds.
TEST(ClientFullQueueTimedTest, WaitsForRoomOnItsQueuedWireUnlessTheLimitIsZero) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the server and the queue's holder as a user of "
                        "their own";
    }
    const Row rows[] = {
        {"after three plain bits", Left::three_plain_bits, queue_limit, {message}},
        {"after an unterminated plain character",
         Left::plain_character,
         queue_limit,
         {"V", message}},
        {"after a 7-bit client killed mid-character",
         Left::killed_seven_bit_client,
         queue_limit,
         {"ab", message}},
        {"at a limit of 0", Left::nothing, 0, {message}},
    };
    const std::string eight_bit = "caf\xc3\xa9";
    for (const QueuedWire &wire : queued_wires) {
        SCOPED_TRACE(wire.name);
        const SearchableCopy copy(wire.server);
        ASSERT_FALSE(copy.path().empty()) << "cannot copy the server to a folder under /tmp";
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            runner::Server server;
            start_wire_server(&server, {wire.name, copy.path().c_str(), wire.sig_num, wire.bytes},
                              {.signal_queue_limit = row.limit, .as_queue_owner = true});
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            const std::string pid = std::to_string(server.pid);
            leave(row.left, pid);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            QueueHolder holder;
            if (row.limit > 0) {
                EXPECT_EQ(holder.fill(row.limit, line_timeout_ms), static_cast<int>(row.limit));
            }
            runner::Started client;
            ASSERT_TRUE(runner::start_program(&client, {CLIENT_PROGRAM, pid, message}));
            if (row.limit > 0) {
                EXPECT_TRUE(runner::stays_quiet(&server, held_ms));
                const std::optional<char> state = runner::process_state(client.pid);
                EXPECT_TRUE(state && *state != 'Z') << "the client did not wait for room";
                ASSERT_TRUE(holder.let_go(line_timeout_ms));
            }
            const runner::Run run = runner::finish_program(&client, client_timeout_ms);
            EXPECT_EQ(run.exit_status, 0);
            EXPECT_EQ(run.err, "");
            for (const std::string &line : row.lines) {
                EXPECT_EQ(runner::read_line(&server, line_timeout_ms), line);
            }
            EXPECT_TRUE(runner::stays_quiet(&server, 100));

            const runner::Run accented =
                runner::run_program({CLIENT_PROGRAM, pid, eight_bit}, client_timeout_ms);
            if (row.limit > 0) {
                EXPECT_EQ(accented.exit_status, 0);
                EXPECT_EQ(accented.err, "");
                EXPECT_EQ(runner::read_line(&server, line_timeout_ms), eight_bit);
            } else {
                EXPECT_EQ(accented.exit_status, 1);
                EXPECT_EQ(accented.err, "client: byte 4 of the message is 195 (0xc3); server " +
                                            pid +
                                            " takes no queued signal now, and the 7-bit wire "
                                            "takes 7-bit text only; nothing sent\n");
            }
            EXPECT_TRUE(runner::stays_quiet(&server, 100));
        }
    }
}

} // namespace
} // namespace programs
