#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "client.hpp"
#include "self_receiver.hpp"
#include "velnor.hpp"

namespace {

using self_test::never;
using self_test::Plan;
using self_test::Taken;

// How the send must end. whole: every signal of the message went, and the
// client says nothing. interrupted: the character in progress went whole,
// then the end. stalled: the receiver stopped taking signals, and the client
// ended the send where it stood a second after the interrupt. queue_full:
// interrupted while no signal could be queued, so no end went. unsent:
// interrupted before the first signal. fallen_back: no queued signal could
// be had at the start, and the 7-bit wire carried the message. refused:
// after the fall-back, the 7-bit wire could not carry it.
enum class End { whole, interrupted, stalled, queue_full, unsent, fallen_back, refused };

struct SendCase {
    const char *what;
    bool seven_bit;
    std::string message;
    Plan plan;
    // A queued signal went before in this run: a full queue is waited out.
    bool proven;
    End end;
};

void PrintTo(const SendCase &row, std::ostream *out) {
    *out << row.what;
}

std::string interrupted_line(std::size_t arrived, std::size_t total) {
    return "client: interrupted after " + std::to_string(arrived) + " of " + std::to_string(total) +
           " characters\n";
}

// A continuation byte of UTF-8, which an interrupt never leaves as the last.
bool continues(const std::string &text, std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80;
}

std::size_t queued_bytes(const std::vector<Taken> &values, bool ends) {
    std::size_t bytes = 0;
    for (const Taken &value : values) {
        if (((value.value & queued_end_of_message) != 0) == ends) {
            bytes += queued_count(value.value);
        }
    }
    return bytes;
}

struct Sent {
    e_outcome outcome;
    std::string errors;
    std::vector<Taken> taken;
    std::vector<Taken> left;
    std::vector<std::size_t> batches;
    t_link link;
};

Sent send_to_self(const SendCase &row) {
    install_interrupt_handlers();
    t_link link = self_test::self_link(row.seven_bit);
    EXPECT_EQ(link.wire, row.seven_bit ? e_wire::seven_bit : e_wire::queued);
    link.queued_proven = row.proven;
    self_test::Receiver receiver(row.plan);
    if (row.end == End::unsent) {
        raise(SIGINT);
    }
    e_outcome outcome = e_outcome::failed;
    const std::string errors = self_test::error_output([&] {
        outcome = send_message(&link, {row.message.c_str(), row.message.size()});
    });
    receiver.stop();
    Sent sent{outcome, errors, receiver.taken(), receiver.left(), receiver.batches(), link};
    close_target(&link);
    return sent;
}

// Every signal is queued information from the client itself, but for bits
// that a full queue stripped of theirs.
void expect_from_client(const std::vector<Taken> &signals) {
    for (const Taken &taken : signals) {
        if (taken.code != SI_USER) {
            EXPECT_EQ(taken.code, SI_QUEUE);
            EXPECT_EQ(taken.sender, getpid());
        }
    }
}

// The prefix of the message that an interrupted send carried, checked to end
// on a character boundary with the client's count of it.
std::string carried_prefix(const SendCase &row, const std::string &carried) {
    EXPECT_EQ(carried, row.message.substr(0, carried.size()));
    EXPECT_FALSE(continues(row.message, carried.size())) << "cut inside a character";
    return carried;
}

void expect_interrupted(const SendCase &row, const Sent &sent) {
    EXPECT_EQ(sent.outcome, e_outcome::interrupted);
    EXPECT_TRUE(sent.left.empty());
    if (row.seven_bit) {
        ASSERT_EQ(sent.taken.size() % 7, 0U);
        const std::size_t arrived = sent.taken.size() / 7 - 1;
        const std::string text = carried_prefix(row, row.message.substr(0, arrived));
        // The character that the interrupt came in went whole, and the
        // interrupt is looked at once a character.
        const std::size_t in_progress = (row.plan.interrupt_at + 6) / 7;
        EXPECT_GE(arrived, std::min(in_progress, row.message.size()));
        EXPECT_LE(arrived, in_progress + 1);
        EXPECT_EQ(sent.taken, self_test::seven_bit_signals(text));
        EXPECT_EQ(sent.errors, interrupted_line(arrived, row.message.size()));
        return;
    }
    const std::size_t whole = queued_bytes(sent.taken, false);
    const std::string text = carried_prefix(row, self_test::shown(sent.taken));
    EXPECT_EQ(sent.taken, self_test::queued_signals(text, whole));
    EXPECT_EQ(sent.errors, interrupted_line(text.size(), row.message.size()));
}

// What the receiver never took waits, and what came before it is what the
// client counts as arrived: whole characters on the 7-bit wire, the values
// queued on the other.
void expect_stalled(const SendCase &row, const Sent &sent) {
    EXPECT_EQ(sent.outcome, e_outcome::interrupted);
    const std::string stalled = "client: server " + std::to_string(getpid()) +
                                " is stalled; it prints them as the next message begins\n";
    ASSERT_EQ(sent.taken.size(), row.plan.stop_at);
    if (row.seven_bit) {
        const std::vector<Taken> all = self_test::seven_bit_signals(row.message);
        EXPECT_EQ(sent.taken, std::vector<Taken>(all.begin(), all.begin() + row.plan.stop_at));
        EXPECT_EQ(sent.left, std::vector<Taken>(1, all[row.plan.stop_at]));
        EXPECT_EQ(sent.errors,
                  interrupted_line(row.plan.stop_at / 7, row.message.size()) + stalled);
        return;
    }
    std::vector<Taken> queued = sent.taken;
    queued.insert(queued.end(), sent.left.begin(), sent.left.end());
    const std::vector<Taken> all = self_test::queued_signals(row.message);
    ASSERT_LT(queued.size(), all.size());
    EXPECT_EQ(queued, std::vector<Taken>(all.begin(), all.begin() + queued.size()));
    EXPECT_EQ(sent.errors,
              interrupted_line(self_test::shown(queued).size(), row.message.size()) + stalled);
}

// No end went: the values queued before the queue filled are all there is,
// whole values, which may end inside a character. The client does not wait
// for the last of them to be taken.
void expect_queue_full(const SendCase &row, const Sent &sent) {
    EXPECT_EQ(sent.outcome, e_outcome::interrupted);
    std::vector<Taken> queued = sent.taken;
    queued.insert(queued.end(), sent.left.begin(), sent.left.end());
    const std::string text = self_test::shown(queued);
    EXPECT_EQ(text, row.message.substr(0, text.size()));
    EXPECT_EQ(queued_bytes(queued, true), 0U);
    std::vector<Taken> expected = self_test::queued_signals(text, text.size());
    expected.pop_back();
    EXPECT_EQ(queued, expected);
    std::string errors = interrupted_line(text.size(), row.message.size());
    if (!text.empty()) {
        errors += "client: the signal queue of server " + std::to_string(getpid()) +
                  "'s user is full; it prints them as the next message begins\n";
    }
    EXPECT_EQ(sent.errors, errors);
}

// A full queue drops a bit's information but never the bit.
void expect_fallen_back(const SendCase &row, const Sent &sent) {
    EXPECT_EQ(sent.outcome, e_outcome::done);
    EXPECT_EQ(sent.link.wire, e_wire::seven_bit);
    EXPECT_TRUE(sent.link.queue_refused);
    const std::vector<Taken> all = self_test::seven_bit_signals(row.message);
    ASSERT_EQ(sent.taken.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(sent.taken[i].signo, all[i].signo) << "bit " << i;
    }
    EXPECT_EQ(sent.errors, "");
}

void expect_end(const SendCase &row, const Sent &sent) {
    expect_from_client(sent.taken);
    switch (row.end) {
    case End::whole:
        EXPECT_EQ(sent.outcome, e_outcome::done);
        EXPECT_EQ(sent.errors, "");
        EXPECT_EQ(sent.taken, row.seven_bit ? self_test::seven_bit_signals(row.message)
                                            : self_test::queued_signals(row.message));
        EXPECT_TRUE(sent.left.empty());
        break;
    case End::interrupted:
        expect_interrupted(row, sent);
        break;
    case End::stalled:
        expect_stalled(row, sent);
        break;
    case End::queue_full:
        expect_queue_full(row, sent);
        break;
    case End::unsent:
        EXPECT_EQ(sent.outcome, e_outcome::interrupted);
        EXPECT_TRUE(sent.taken.empty());
        EXPECT_EQ(sent.errors, interrupted_line(0, row.message.size()));
        break;
    case End::fallen_back:
        expect_fallen_back(row, sent);
        break;
    case End::refused:
        EXPECT_EQ(sent.outcome, e_outcome::failed);
        EXPECT_TRUE(sent.taken.empty());
        EXPECT_EQ(sent.errors, "client: byte 2 of the message is 195 (0xc3); server " +
                                   std::to_string(getpid()) +
                                   " takes no queued signal now, and the 7-bit wire takes 7-bit "
                                   "text only; nothing sent\n");
        break;
    }
}

// Each case in a process of its own, since an interrupt stays recorded.
class ClientSendTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(ClientSendTest, EachSignalCarriesWhatTheMessageMustProduce) {
    expect_end(GetParam(), send_to_self(GetParam()));
}

std::string repeated(const std::string &piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

const std::string window_of_bytes(pace.window *queued_bytes_most, 'w');
const std::string accents = repeated("\xc3\xa9", 60);
const std::string euros = repeated("\xe2\x82\xac", 40);
const std::string faces = repeated("\xf0\x9f\x98\x80", 40);

const SendCase cases[] = {
    {"7-bit: empty", true, "", {}, false, End::whole},
    {"7-bit: a line", true, "Hi, there~", {}, false, End::whole},
    {"7-bit: interrupted inside a character",
     true,
     "interrupt me",
     {.interrupt_at = 10},
     false,
     End::interrupted},
    {"7-bit: interrupted on the last bit of one",
     true,
     "interrupt me",
     {.interrupt_at = 14},
     false,
     End::interrupted},
    {"7-bit: interrupted in the terminator",
     true,
     "abc",
     {.interrupt_at = 24},
     false,
     End::interrupted},
    {"7-bit: interrupted before the first bit", true, "never", {}, false, End::unsent},
    {"7-bit: stalled inside a character",
     true,
     "stall",
     {.interrupt_at = 17, .stop_at = 17},
     false,
     End::stalled},
    {"queued: empty", false, "", {}, false, End::whole},
    {"queued: one value", false, "abc", {}, false, End::whole},
    {"queued: the end with one byte", false, "abcd", {}, false, End::whole},
    {"queued: 8-bit text", false, accents, {}, false, End::whole},
    {"queued: a window of values", false, window_of_bytes, {}, false, End::whole},
    {"queued: past a window", false, window_of_bytes + "past", {}, false, End::whole},
    {"queued: several windows", false, repeated("0123456789", 100), {}, false, End::whole},
    {"queued: interrupted, two-byte characters",
     false,
     accents,
     {.interrupt_at = 3},
     false,
     End::interrupted},
    {"queued: interrupted, three-byte characters",
     false,
     euros,
     {.interrupt_at = 5},
     false,
     End::interrupted},
    {"queued: interrupted, four-byte characters",
     false,
     faces,
     {.interrupt_at = 2},
     false,
     End::interrupted},
    {"queued: interrupted past a window",
     false,
     repeated(faces, 3),
     {.interrupt_at = 70},
     false,
     End::interrupted},
    {"queued: interrupted before the first value", false, "never", {}, false, End::unsent},
    {"queued: a full queue waited out at the start",
     false,
     euros,
     {.fill_queue_at = 0, .free_queue_ms = 30},
     true,
     End::whole},
    {"queued: a full queue waited out inside",
     false,
     faces,
     {.fill_queue_at = 4, .free_queue_ms = 30},
     false,
     End::whole},
    {"queued: interrupted while the queue is full",
     false,
     repeated(faces, 3),
     {.interrupt_at = 70, .fill_queue_at = 70},
     false,
     End::queue_full},
    {"queued: interrupted while the queue is full at the start",
     false,
     faces,
     {.interrupt_ms = 20, .fill_queue_at = 0},
     true,
     End::queue_full},
    {"queued: no queue at the start falls back",
     false,
     "plain text",
     {.fill_queue_at = 0},
     false,
     End::fallen_back},
    {"queued: no queue at the start, 8-bit text refused",
     false,
     "a\xc3\xa9",
     {.fill_queue_at = 0},
     false,
     End::refused},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClientSendTest, ::testing::ValuesIn(cases));

// The receiver lets the signals wait long enough for the client to send all
// it may: a window at a time, or, stalled, a window and no more. Timed:
// under load the client might send fewer in that time.
class ClientSendTimedTest : public ClientSendTest {};

TEST_P(ClientSendTimedTest, NoMoreThanAWindowIsInFlight) {
    const SendCase &row = GetParam();
    const Sent sent = send_to_self(row);
    expect_end(row, sent);
    if (row.end == End::whole) {
        const std::size_t values = self_test::queued_signals(row.message).size();
        std::vector<std::size_t> windows(values / pace.window, pace.window);
        if (values % pace.window != 0) {
            windows.push_back(values % pace.window);
        }
        EXPECT_EQ(sent.batches, windows);
    } else {
        EXPECT_EQ(sent.taken.size() + sent.left.size(), pace.window);
    }
}

const std::string many_windows = repeated("0123456789", 90);
const SendCase timed_cases[] = {
    {"a window at a time", false, many_windows, {.batch_ms = 50}, false, End::whole},
    {"stalled with a window in flight",
     false,
     many_windows,
     {.interrupt_ms = 100, .stop_at = 1},
     false,
     End::stalled},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClientSendTimedTest, ::testing::ValuesIn(timed_cases));

// A receiver as the server is one: a single thread that catches the
// carriers, so that the client sends each bit to that thread and watches it
// in stat. The handler keeps the information as it came.
constexpr std::size_t caught_most = 4'096;
siginfo_t caught[caught_most];
volatile std::sig_atomic_t caught_count = 0;

void catch_carrier(int sig_num, siginfo_t *info, void *context) {
    static_cast<void>(sig_num);
    static_cast<void>(context);
    if (caught_count < static_cast<std::sig_atomic_t>(caught_most)) {
        caught[caught_count] = *info;
        caught_count = caught_count + 1;
    }
}

std::vector<Taken> taken_by_handler() {
    std::vector<Taken> taken;
    for (std::sig_atomic_t i = 0; i < caught_count; ++i) {
        taken.push_back(self_test::taken_from(caught[i]));
    }
    caught_count = 0;
    return taken;
}

TEST(ClientSendHandlerTest, ASingleThreadThatCatchesTheCarriersIsSentToAndWatchedAsAThread) {
    self_test::pose_as_server();
    struct sigaction action {};
    action.sa_sigaction = catch_carrier;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    const sigset_t set = self_test::carriers();
    for (const int sig_num : {SIGUSR1, SIGUSR2, queued_signal, wide_signal}) {
        sigaction(sig_num, &action, nullptr);
    }
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    const std::string texts[] = {"", "one", "a line of the 7-bit wire"};
    for (const bool seven_bit : {true, false}) {
        for (const std::string &text : texts) {
            SCOPED_TRACE((seven_bit ? "7-bit: \"" : "queued: \"") + text + '"');
            t_link link = self_test::fresh_link(seven_bit);
            ASSERT_EQ(open_target(&link), e_outcome::done);
            EXPECT_EQ(link.watch, e_watch::main_thread);
            EXPECT_EQ(link.wire, seven_bit ? e_wire::seven_bit : e_wire::queued);
            e_outcome outcome = e_outcome::failed;
            const std::string errors = self_test::error_output([&] {
                outcome = send_message(&link, {text.c_str(), text.size()});
            });
            close_target(&link);
            EXPECT_EQ(outcome, e_outcome::done);
            EXPECT_EQ(errors, "");
            EXPECT_EQ(taken_by_handler(), seven_bit ? self_test::seven_bit_signals(text)
                                                    : self_test::queued_signals(text));
        }
    }
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

} // namespace
