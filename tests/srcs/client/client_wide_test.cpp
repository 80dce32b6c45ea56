#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client.hpp"
#include "velnor.hpp"

// The client's sending steps on the wide wire, with this process as the
// receiving end: a child sends, this process keeps the wide signal blocked
// and takes each value with sigtimedwait. The child records an interrupt for
// the rest of its life, as the client does, so every send has a child of its
// own.
namespace {

using Clock = std::chrono::steady_clock;

constexpr int receive_timeout_s = 10;

// What the child's send ended in, its error output and its process id.
struct Sent {
    pid_t pid = -1;
    int err_fd = -1;
};

// The child sends text to this process as a client sends it to a server
// that has passed every check; it interrupts itself first when asked.
Sent start_send(const std::string &text, bool interrupted_first) {
    int err[2];
    if (pipe(err) != 0) {
        return {};
    }
    const pid_t receiver = getpid();
    const pid_t child = fork();
    if (child == 0) {
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        // A test run in the background of a shell inherits SIGINT ignored,
        // which the client would keep.
        signal(SIGINT, SIG_DFL);
        install_interrupt_handlers();
        sharpen_timers();
        t_link link{};
        link.server_pid = receiver;
        link.wire = e_wire::wide;
        link.marked_bits = true;
        link.self = getpid();
        link.self_uid = getuid();
        link.stat_fd = -1;
        link.lock_fd = -1;
        link.watch = e_watch::whole_process;
        if (!open_pidfd(&link)) {
            _exit(100);
        }
        link.status_fd = open_proc_file(receiver, "status");
        if (interrupted_first) {
            raise(SIGINT);
        }
        _exit(static_cast<int>(send_message(&link, {text.data(), text.size()})));
    }
    close(err[1]);
    return {child, err[0]};
}

// The child's exit status and everything it wrote to its error output.
struct Ended {
    int status = -1;
    std::string err;
};

Ended finish_send(const Sent &sent) {
    Ended ended;
    char block[512];
    for (ssize_t got = 0; (got = read(sent.err_fd, block, sizeof block)) > 0;) {
        ended.err.append(block, static_cast<std::size_t>(got));
    }
    close(sent.err_fd);
    int status = 0;
    if (waitpid(sent.pid, &status, 0) == sent.pid && WIFEXITED(status)) {
        ended.status = WEXITSTATUS(status);
    }
    return ended;
}

// The values that came, up to the one with the end flag; every one is
// checked as it comes.
std::vector<siginfo_t> receive_message(pid_t sender) {
    sigset_t wide;
    sigemptyset(&wide);
    sigaddset(&wide, wide_signal);
    const timespec wait{receive_timeout_s, 0};
    std::vector<siginfo_t> values;
    for (;;) {
        siginfo_t info{};
        if (sigtimedwait(&wide, &info, &wait) != wide_signal) {
            ADD_FAILURE() << "no end of the message within " << receive_timeout_s << " s";
            return values;
        }
        EXPECT_TRUE(is_wide_value(&info)) << "value " << values.size();
        EXPECT_EQ(info.si_code, SI_QUEUE);
        EXPECT_EQ(info.si_pid, sender);
        EXPECT_EQ(info.si_uid, getuid());
        values.push_back(info);
        if ((wide_framing_of(&info) & wide_end_of_message) != 0) {
            return values;
        }
    }
}

// Whether nothing of the wide wire waits, for quiet_ms.
bool stays_quiet(int quiet_ms) {
    sigset_t wide;
    sigemptyset(&wide);
    sigaddset(&wide, wide_signal);
    const timespec wait{0, quiet_ms * 1'000'000L};
    siginfo_t info{};
    return sigtimedwait(&wide, &info, &wait) < 0 && errno == EAGAIN;
}

// The bytes the values carry, joined, with the flags checked: the first
// marked on the first value alone, the end on the last alone, and every
// value but the last full.
std::string joined_payload(const std::vector<siginfo_t> &values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        const std::uint32_t framing = wide_framing_of(&values[i]);
        EXPECT_EQ((framing & wide_first_of_message) != 0, i == 0);
        EXPECT_EQ((framing & wide_end_of_message) != 0, i + 1 == values.size());
        const unsigned int count = wide_count(framing);
        if (i + 1 < values.size()) {
            EXPECT_EQ(count, wide_bytes_most);
        }
        for (unsigned int at = 0; at < count; ++at) {
            text += static_cast<char>(wide_payload_byte(&values[i], at));
        }
    }
    return text;
}

// Every byte but 0, in an order that a byte out of place disturbs.
std::string every_byte(std::size_t length) {
    std::string text;
    for (std::size_t i = 0; text.size() < length; ++i) {
        text += static_cast<char>(1 + (i * 7) % 255);
    }
    return text;
}

class ClientWideTest : public ::testing::Test {
  protected:
    // A child of a case that failed early may still send once its case has
    // let the signal in again: ignored, a value that is not waited for is
    // dropped, where its default action would end every case after it. A
    // blocked signal waits whatever its action, for sigtimedwait.
    void SetUp() override {
        signal(wide_signal, SIG_IGN);
        sigset_t wide;
        sigemptyset(&wide);
        sigaddset(&wide, wide_signal);
        ASSERT_EQ(sigprocmask(SIG_BLOCK, &wide, &before_), 0);
    }

    void TearDown() override {
        EXPECT_TRUE(stays_quiet(0));
        while (!stays_quiet(0)) {
        }
        sigprocmask(SIG_SETMASK, &before_, nullptr);
    }

    sigset_t before_{};
};

// 28 bytes a value, the first marked first, the last with the end, for
// lengths that end a value full, one short, one over, and none at all.
TEST_F(ClientWideTest, CarriesEveryByteTwentyEightToAValue) {
    const std::size_t lengths[] = {0, 1, 27, 28, 29, 56, 255, 64 * 28, 64 * 28 + 1, 3'000};
    for (const std::size_t length : lengths) {
        SCOPED_TRACE(length);
        const std::string text = every_byte(length);
        const Sent sent = start_send(text, false);
        ASSERT_GT(sent.pid, 0);
        const std::vector<siginfo_t> values = receive_message(sent.pid);
        const Ended ended = finish_send(sent);
        EXPECT_EQ(ended.status, static_cast<int>(e_outcome::done));
        EXPECT_EQ(ended.err, "");
        EXPECT_EQ(values.size(),
                  length == 0 ? 1 : (length + wide_bytes_most - 1) / wide_bytes_most);
        EXPECT_EQ(joined_payload(values), text);
    }
}

// An interrupt before the first signal sends nothing, not even an end.
TEST_F(ClientWideTest, InterruptBeforeTheFirstSignalSendsNothing) {
    const Sent sent = start_send("never sent", true);
    ASSERT_GT(sent.pid, 0);
    const Ended ended = finish_send(sent);
    EXPECT_EQ(ended.status, static_cast<int>(e_outcome::interrupted));
    EXPECT_EQ(ended.err, "client: interrupted after 0 of 10 characters\n");
    EXPECT_TRUE(stays_quiet(200));
}

// Whether the thread sleeps in the system call, as /proc shows it.
bool sleeps_in(pid_t pid, long call) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return static_cast<bool>(file >> number) && number == call;
}

// The child fills a window of 64 values, which this process leaves waiting
// until the child naps in its drain; the interrupt comes there. The value
// after the drain was made before it, with the first two bytes of a 4-byte
// character; then the interrupt ends the text after that character's other
// two, with the end flag.
TEST_F(ClientWideTest, InterruptEndsTheTextAfterTheCharacterItCut) {
    constexpr std::size_t window_bytes = 64 * wide_bytes_most;
    std::string text(window_bytes + wide_bytes_most - 2, 'a');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    text += "\xf0\x9f\x98\x80";
    const std::size_t arrived = text.size();
    text += std::string(200, 'z');
    const Sent sent = start_send(text, false);
    ASSERT_GT(sent.pid, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(receive_timeout_s);
    // Its first naps are short, so the nap is seen once, not looked for again.
    bool napped = false;
    while (!(napped = sleeps_in(sent.pid, SYS_ppoll)) && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(napped) << "the child never napped in its drain";
    ASSERT_EQ(kill(sent.pid, SIGINT), 0);
    const std::vector<siginfo_t> values = receive_message(sent.pid);
    const Ended ended = finish_send(sent);
    EXPECT_EQ(ended.status, static_cast<int>(e_outcome::interrupted));
    EXPECT_EQ(ended.err, "client: interrupted after " + std::to_string(arrived) + " of " +
                             std::to_string(text.size()) + " characters\n");
    ASSERT_EQ(values.size(), 66U);
    EXPECT_EQ(wide_count(wide_framing_of(&values[65])), 2U);
    EXPECT_EQ(joined_payload(values), text.substr(0, arrived));
}

} // namespace
