#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <vector>

#include "client.hpp"
#include "named_client.hpp"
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
    std::string what;
    e_wire wire;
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
        if (self_test::ends_message(value) == ends) {
            bytes += self_test::shown({value}).size();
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
    t_link link = self_test::self_link(row.wire);
    link.flight.queued_proven = row.proven;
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
    close_link(&link);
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
    if (row.wire == e_wire::seven_bit) {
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
    EXPECT_EQ(sent.taken, self_test::queued_signals(row.wire, text, whole));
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
    if (row.wire == e_wire::seven_bit) {
        const std::vector<Taken> all = self_test::seven_bit_signals(row.message);
        EXPECT_EQ(sent.taken, std::vector<Taken>(all.begin(), all.begin() + row.plan.stop_at));
        EXPECT_EQ(sent.left, std::vector<Taken>(1, all[row.plan.stop_at]));
        EXPECT_EQ(sent.errors,
                  interrupted_line(row.plan.stop_at / 7, row.message.size()) + stalled);
        return;
    }
    std::vector<Taken> queued = sent.taken;
    queued.insert(queued.end(), sent.left.begin(), sent.left.end());
    const std::vector<Taken> all = self_test::queued_signals(row.wire, row.message);
    ASSERT_LT(queued.size(), all.size());
    EXPECT_EQ(queued, std::vector<Taken>(all.begin(), all.begin() + queued.size()));
    // Without a page the values queued count as taken; they print once the
    // server goes on and the next message begins.
    const std::size_t went = self_test::shown(queued).size();
    EXPECT_EQ(sent.errors, interrupted_line(went, row.message.size()) + "client: server " +
                               std::to_string(getpid()) + " is stalled; the " +
                               std::to_string(went) +
                               " characters queued for it print as a line of their own when "
                               "the next message begins\n");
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
    std::vector<Taken> expected = self_test::queued_signals(row.wire, text, text.size());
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
    EXPECT_EQ(sent.link.flight.wire, e_wire::seven_bit);
    EXPECT_TRUE(sent.link.flight.queue_refused);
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
        EXPECT_EQ(sent.taken, row.wire == e_wire::seven_bit
                                  ? self_test::seven_bit_signals(row.message)
                                  : self_test::queued_signals(row.wire, row.message));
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

const std::string accents = repeated("\xc3\xa9", 200);
const std::string euros = repeated("\xe2\x82\xac", 200);
const std::string faces = repeated("\xf0\x9f\x98\x80", 200);

// At least values signals of the wire, in four-byte characters.
std::string faces_for(e_wire wire, std::size_t values) {
    return repeated("\xf0\x9f\x98\x80", values * self_test::bytes_per_signal(wire) / 4 + 1);
}

std::vector<SendCase> send_cases() {
    std::vector<SendCase> rows = {
        {"7-bit: empty", e_wire::seven_bit, "", {}, false, End::whole},
        {"7-bit: a line", e_wire::seven_bit, "Hi, there~", {}, false, End::whole},
        {"7-bit: interrupted inside a character",
         e_wire::seven_bit,
         "interrupt me",
         {.interrupt_at = 10},
         false,
         End::interrupted},
        {"7-bit: interrupted on the last bit of one",
         e_wire::seven_bit,
         "interrupt me",
         {.interrupt_at = 14},
         false,
         End::interrupted},
        {"7-bit: interrupted in the terminator",
         e_wire::seven_bit,
         "abc",
         {.interrupt_at = 24},
         false,
         End::interrupted},
        {"7-bit: interrupted before the first bit",
         e_wire::seven_bit,
         "never",
         {},
         false,
         End::unsent},
        {"7-bit: stalled inside a character",
         e_wire::seven_bit,
         "stall",
         {.interrupt_at = 17, .stop_at = 17},
         false,
         End::stalled},
    };
    for (const e_wire wire : {e_wire::queued, e_wire::wide}) {
        const std::string name = wire == e_wire::wide ? "wide: " : "queued: ";
        const std::size_t most = self_test::bytes_per_signal(wire);
        const std::string window(pace.window * most, 'w');
        const std::string past_window = faces_for(wire, 2 * pace.window + 30);
        const SendCase wire_rows[] = {
            {"empty", wire, "", {}, false, End::whole},
            {"one full value", wire, std::string(most, 'a'), {}, false, End::whole},
            {"the end with one byte", wire, std::string(most + 1, 'b'), {}, false, End::whole},
            {"8-bit text", wire, accents, {}, false, End::whole},
            {"a window of values", wire, window, {}, false, End::whole},
            {"past a window", wire, window + "past", {}, false, End::whole},
            {"several windows", wire, repeated(window, 3) + "end", {}, false, End::whole},
            {"interrupted, two-byte characters",
             wire,
             accents,
             {.interrupt_at = 3},
             false,
             End::interrupted},
            {"interrupted, three-byte characters",
             wire,
             euros,
             {.interrupt_at = 5},
             false,
             End::interrupted},
            {"interrupted, four-byte characters",
             wire,
             faces,
             {.interrupt_at = 2},
             false,
             End::interrupted},
            {"interrupted past a window",
             wire,
             past_window,
             {.interrupt_at = 70},
             false,
             End::interrupted},
            {"interrupted before the first value", wire, "never", {}, false, End::unsent},
            {"a full queue waited out at the start",
             wire,
             euros,
             {.fill_queue_at = 0, .free_queue_ms = 30},
             true,
             End::whole},
            {"a full queue waited out inside",
             wire,
             faces,
             {.fill_queue_at = 4, .free_queue_ms = 30},
             false,
             End::whole},
            {"interrupted while the queue is full",
             wire,
             past_window,
             {.interrupt_at = 70, .fill_queue_at = 70},
             false,
             End::queue_full},
            {"interrupted while the queue is full at the start",
             wire,
             faces,
             {.interrupt_ms = 20, .fill_queue_at = 0},
             true,
             End::queue_full},
            {"no queue at the start falls back",
             wire,
             "plain text",
             {.fill_queue_at = 0},
             false,
             End::fallen_back},
            {"no queue at the start, 8-bit text refused",
             wire,
             "a\xc3\xa9",
             {.fill_queue_at = 0},
             false,
             End::refused},
        };
        for (SendCase row : wire_rows) {
            row.what = name + row.what;
            rows.push_back(row);
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientSendTest, ::testing::ValuesIn(send_cases()));

// The receiver lets the signals wait long enough for the client to send all
// it may: a window at a time, or, stalled, a window and no more. Timed:
// under load the client might send fewer in that time.
class ClientSendTimedTest : public ClientSendTest {};

TEST_P(ClientSendTimedTest, NoMoreThanAWindowIsInFlight) {
    const SendCase &row = GetParam();
    const Sent sent = send_to_self(row);
    expect_end(row, sent);
    if (row.end == End::whole) {
        const std::size_t values = self_test::queued_signals(row.wire, row.message).size();
        std::vector<std::size_t> windows(values / pace.window, pace.window);
        if (values % pace.window != 0) {
            windows.push_back(values % pace.window);
        }
        EXPECT_EQ(sent.batches, windows);
    } else {
        EXPECT_EQ(sent.taken.size() + sent.left.size(), pace.window);
    }
}

std::vector<SendCase> timed_cases() {
    std::vector<SendCase> rows;
    for (const e_wire wire : {e_wire::queued, e_wire::wide}) {
        const std::string name = wire == e_wire::wide ? "wide: " : "queued: ";
        const std::string many_windows(pace.window * self_test::bytes_per_signal(wire) * 9 / 2,
                                       'm');
        rows.push_back(
            {name + "a window at a time", wire, many_windows, {.batch_ms = 50}, false, End::whole});
        rows.push_back({name + "stalled with a window in flight",
                        wire,
                        many_windows,
                        {.interrupt_ms = 100, .stop_at = 1},
                        false,
                        End::stalled});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientSendTimedTest, ::testing::ValuesIn(timed_cases()));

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
    struct sigaction action {};
    action.sa_sigaction = catch_carrier;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    const sigset_t set = self_test::carriers();
    const std::string texts[] = {"", "one", "a line longer than a wide value's 28 bytes"};
    for (const e_wire wire : {e_wire::seven_bit, e_wire::queued, e_wire::wide}) {
        self_test::pose_as_server(wire);
        for (const int sig_num : {SIGUSR1, SIGUSR2, queued_signal, wide_signal}) {
            struct sigaction offered {};
            sigaction(sig_num, nullptr, &offered);
            if (sig_num == SIGUSR1 || sig_num == SIGUSR2 || offered.sa_handler != SIG_DFL) {
                sigaction(sig_num, &action, nullptr);
            }
        }
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        for (const std::string &text : texts) {
            SCOPED_TRACE(std::to_string(static_cast<int>(wire)) + ": \"" + text + '"');
            t_link link = self_test::fresh_link(wire == e_wire::seven_bit);
            ASSERT_EQ(open_target(&link), e_outcome::done);
            EXPECT_EQ(link.target.watch, e_watch::main_thread);
            EXPECT_EQ(link.flight.wire, wire);
            e_outcome outcome = e_outcome::failed;
            const std::string errors = self_test::error_output([&] {
                outcome = send_message(&link, {text.c_str(), text.size()});
            });
            close_link(&link);
            EXPECT_EQ(outcome, e_outcome::done);
            EXPECT_EQ(errors, "");
            EXPECT_EQ(taken_by_handler(), wire == e_wire::seven_bit
                                              ? self_test::seven_bit_signals(text)
                                              : self_test::queued_signals(wire, text));
        }
        sigprocmask(SIG_BLOCK, &set, nullptr);
    }
    // Left as found: a caught carrier would make the next link watch the thread.
    for (const int sig_num : {SIGUSR1, SIGUSR2, queued_signal, wide_signal}) {
        signal(sig_num, SIG_DFL);
    }
}

} // namespace

namespace {

// A server with a status page, as the test process holds one: known by its
// page whatever its name, the wire from the page's offer, and the send done
// once the line's record is there, as main sends one message.
struct PrintedCase {
    std::string what;
    bool seven_bit_asked;
    std::uint32_t wires;
    e_wire wire;
    self_test::Print print;
    int interrupt_ms;
    e_outcome outcome;
    // What the error output must hold; nothing when empty.
    std::string told;
};

void PrintTo(const PrintedCase &row, std::ostream *out) {
    *out << row.what;
}

class ClientPrintedInProcessTest : public ::testing::TestWithParam<PrintedCase> {};

TEST_P(ClientPrintedInProcessTest, TheSendEndsWithTheLinesRecord) {
    const PrintedCase &row = GetParam();
    install_interrupt_handlers();
    self_test::Page page(row.wires);
    self_test::pose_as_server(e_wire::wide);
    prctl(PR_SET_NAME, "renamed copy");
    t_link link = self_test::fresh_link(row.seven_bit_asked);
    ASSERT_EQ(open_target(&link), e_outcome::done);
    ASSERT_NE(link.lock.page, nullptr);
    EXPECT_EQ(link.flight.wire, row.wire);
    const std::string text = "hello";
    self_test::Receiver receiver(
        {.interrupt_ms = row.interrupt_ms, .page = &page, .print = row.print});
    e_outcome outcome = e_outcome::failed;
    const std::string errors = self_test::error_output([&] {
        ASSERT_EQ(take_send_lock(&link.lock, &link.report), e_outcome::done);
        const std::uint64_t floor = page_lines_written(&link.lock);
        outcome = send_message(&link, {text.c_str(), text.size()});
        if (outcome == e_outcome::done) {
            note_sent(&link.lock, &link.sent, link.report.line, text.size(), floor);
        }
        give_up_send_lock(&link.lock);
        if (outcome == e_outcome::done) {
            outcome = wait_until_printed(&link);
        }
    });
    receiver.stop();
    EXPECT_EQ(outcome, row.outcome);
    if (row.told.empty()) {
        EXPECT_EQ(errors, "");
    } else {
        EXPECT_NE(errors.find(row.told), std::string::npos) << errors;
    }
    EXPECT_EQ(self_test::shown(receiver.taken()),
              row.wire == e_wire::seven_bit ? text + "\\0" : text);
    close_link(&link);
}

constexpr std::uint32_t every_wire = speaks_seven_bit | speaks_queued | speaks_wide;

const PrintedCase printed_cases[] = {
    {"printed, wide", false, every_wire, e_wire::wide, self_test::Print::printed, 0,
     e_outcome::done, ""},
    {"printed, queued as the page offers", false, speaks_seven_bit | speaks_queued, e_wire::queued,
     self_test::Print::printed, 0, e_outcome::done, ""},
    {"printed, 7-bit as the page offers", false, speaks_seven_bit, e_wire::seven_bit,
     self_test::Print::printed, 0, e_outcome::done, ""},
    {"printed, 7-bit as asked", true, every_wire, e_wire::seven_bit, self_test::Print::printed, 0,
     e_outcome::done, ""},
    {"printed longer, joined by text before it", false, every_wire, e_wire::wide,
     self_test::Print::longer, 0, e_outcome::done, ""},
    {"printed shorter", false, every_wire, e_wire::wide, self_test::Print::shorter, 0,
     e_outcome::failed, "printed 4 bytes in place of the 5"},
    {"the output failed", false, every_wire, e_wire::wide, self_test::Print::output_fails, 0,
     e_outcome::failed, "Input/output error"},
    {"held, then interrupted", false, every_wire, e_wire::wide, self_test::Print::unprinted, 50,
     e_outcome::interrupted, "holds 5 bytes of"},
    {"held on the 7-bit wire, then interrupted", true, every_wire, e_wire::seven_bit,
     self_test::Print::unprinted, 50, e_outcome::interrupted, "unprinted"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClientPrintedInProcessTest, ::testing::ValuesIn(printed_cases));

} // namespace
