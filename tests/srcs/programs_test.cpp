#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "program_trace.hpp"
#include "programs_fixture.hpp"
#include "velnor.hpp"

namespace programs {
namespace {

TEST_F(ProgramsTest, DeliversEachMessageOnItsOwnLine) {
    const char *messages[] = {
        "hi",
        "",
        "%s",
        "100% of %d and %%",
        "ab",
        "cd",
        " spaces  around ",
        "tab\there, bell\a, escape\x1b, delete\x7f, one\x01",
        "~!\"#$&'()*+,-./:;<=>?@[\\]^_`{|}",
    };
    for (const char *text : messages) {
        SCOPED_TRACE(text);
        expect_round_trip(text);
    }
}

TEST_F(ProgramsTest, CountsSignalsFromAnyProcess) {
    ASSERT_TRUE(runner::send_bits(server_.pid, "0000000"));
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "");
    ASSERT_TRUE(runner::send_bits(server_.pid, runner::bits_of(std::string("hi") + '\0')));
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "hi");
}

TEST_F(ProgramsTest, SixthBitWaitsForTheSeventh) {
    const std::string bits = runner::bits_of(std::string("hi") + '\0');
    ASSERT_TRUE(runner::send_bits(server_.pid, bits.substr(0, 6)));
    EXPECT_TRUE(runner::stays_quiet(&server_, 300));
    ASSERT_TRUE(runner::send_bits(server_.pid, bits.substr(6)));
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "hi");
}

// Bits sent by hand bear no place, so parts sent by hand join as one text; a
// client marks its bits, so its message begins on a line of its own, and a
// partial character left before it is dropped.
TEST_F(ProgramsTest, HandSentTextEndsWhereAClientsMessageBegins) {
    struct Case {
        const char *name;
        std::string by_hand;
        // Sent by hand when the client's text is null.
        std::string more_by_hand;
        const char *client_text;
        std::vector<std::string> lines;
    };
    const std::string three_bits = runner::bits_of("x").substr(0, 3);
    const Case cases[] = {
        {"parts sent by hand join",
         runner::bits_of("ab"),
         runner::bits_of(std::string("cd") + '\0'),
         nullptr,
         {"abcd"}},
        {"an unterminated text, then a client", runner::bits_of("ab"), "", "cd", {"ab", "cd"}},
        {"a hand sender stopped mid-character, then a client",
         three_bits,
         "",
         "arrives intact",
         {"arrives intact"}},
        {"a text and part of a character by hand, then a client",
         runner::bits_of("ab") + three_bits,
         "",
         "arrives intact",
         {"ab", "arrives intact"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(runner::send_bits(server_.pid, c.by_hand));
        EXPECT_TRUE(runner::stays_quiet(&server_, 100));
        if (c.client_text == nullptr) {
            ASSERT_TRUE(runner::send_bits(server_.pid, c.more_by_hand));
        } else {
            const runner::Run run = client({pid_, c.client_text});
            EXPECT_EQ(run.exit_status, 0);
            EXPECT_EQ(run.err, "");
        }
        for (const std::string &line : c.lines) {
            EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), line);
        }
        EXPECT_TRUE(runner::stays_quiet(&server_, 100));
    }
}

// Between this project's own programs every byte from 1 to 255 travels as it
// is, three to a queued signal: text as people write it, and messages whose
// length ends a signal full, one short, or two short.
TEST_F(ProgramsTest, DeliversEveryByteThroughTheQueuedWire) {
    std::string every_byte;
    for (int byte = 1; byte < 256; ++byte) {
        if (byte != '\n') {
            every_byte += static_cast<char>(byte);
        }
    }
    const std::string texts[] = {
        "caf\xc3\xa9",
        "na\xc3\xafve fa\xc3\xa7"
        "ade, 5 \xc2\xb5s",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
        "emoji \xf0\x9f\x98\x80\xf0\x9f\x8e\x89",
        "\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac",
        every_byte,
        "a",
        "ab",
        "abc",
        "abcd",
        "",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        expect_round_trip(text);
    }
    // A newline inside a message is printed as it is.
    const runner::Run run = client({pid_, "two\nlines"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "two");
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "lines");
}

// Characters of one to four bytes, so that the bytes of a signal cut them
// at every place.
std::string multibyte_text(std::size_t length) {
    std::string text;
    while (text.size() < length) {
        text += "a\xf0\x9f\x98\x80\xc3\xa9\xe2\x82\xac";
    }
    return text.substr(0, length);
}

bool continues_a_character(char byte) {
    return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

// Where the character that holds byte at ends: at the next byte that does
// not continue a UTF-8 character.
std::size_t character_end(const std::string &text, std::size_t at) {
    while (at < text.size() && continues_a_character(text[at])) {
        ++at;
    }
    return at;
}

// The fewest signals of per bytes each after which the text stands inside a
// character of length bytes, or on a boundary where length is 0; 0 when
// none does.
int signals_to_cut(const std::string &text, std::size_t per, std::size_t length) {
    for (std::size_t at = per; at < text.size(); at += per) {
        std::size_t start = at;
        while (start > 0 && continues_a_character(text[start])) {
            --start;
        }
        const std::size_t cut = start == at ? 0 : character_end(text, at) - start;
        if (cut == length) {
            return static_cast<int>(at / per);
        }
    }
    return 0;
}

// An interrupt on a queued wire ends the text on a character boundary with
// its end: the signals after it carry the rest of the character that the
// last one cut. The client is halted where the interrupt comes, so that it
// comes between two given signals, or in a drain: the client takes it once
// the signal it was about to queue has gone, or once the drain is done and
// the signal that waited for it has gone. Where the drain waits a second,
// the server being stopped, the send ends where it stands, and the server
// prints what came once the next message begins. One that comes before the
// first signal sends nothing, not even an end: the send starts by looking
// whether its error output is a terminal. Each wire's text runs past a
// window and its drain, and its last signal carries one byte.
TEST_F(ProgramsTest, InterruptOnTheQueuedWireEndsOnACharacterBoundary) {
    constexpr int window = 64;
    struct Case {
        const char *name;
        runner::Halt halt;
        bool server_stopped;
        // Where the signals that go whole stop, and whether a character
        // goes on there, whose rest the client sends unless it stalls.
        std::size_t stands;
        bool cut;
    };
    for (const QueuedWire &wire : queued_wires) {
        SCOPED_TRACE(wire.name);
        runner::Server server;
        start_wire_server(&server, wire);
        if (HasFatalFailure()) {
            return;
        }
        const std::string pid = std::to_string(server.pid);
        const std::string text = multibyte_text((2 * window + 5) * wire.bytes + 1);
        const int signals = static_cast<int>(text.size() / wire.bytes) + 1;
        const auto after = [&wire](int sent) {
            return static_cast<std::size_t>(sent) * wire.bytes;
        };
        const auto in_signal = [&](int number) {
            return runner::Halt{wire.sig_num, number - 1, std::nullopt};
        };
        const int into_four = signals_to_cut(text, wire.bytes, 4);
        const int into_two = signals_to_cut(text, wire.bytes, 2);
        const int into_three = signals_to_cut(text, wire.bytes, 3);
        const int on_boundary = signals_to_cut(text, wire.bytes, 0);
        ASSERT_TRUE(into_four > 0 && into_two > 0 && into_three > 0 && on_boundary > 0)
            << "no signal of the text makes one of the cuts";
        const Case cases[] = {
            {"before its first signal, once its checks are done",
             {wire.sig_num, 0, SYS_ioctl},
             false,
             0,
             false},
            {"within a character of four bytes", in_signal(into_four), false, after(into_four),
             true},
            {"within a character of two bytes", in_signal(into_two), false, after(into_two), true},
            {"within a character of three bytes", in_signal(into_three), false, after(into_three),
             true},
            {"on a character boundary", in_signal(on_boundary), false, after(on_boundary), false},
            {"at the drain of a window",
             {wire.sig_num, window, SYS_pread64},
             false,
             after(window + 1),
             false},
            {"after the drain of a window", in_signal(window + 2), false, after(window + 2), true},
            {"in its end signal", in_signal(signals), false, text.size(), false},
            {"at a drain that the stopped server keeps waiting",
             {wire.sig_num, window, SYS_pread64},
             true,
             after(window),
             true},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(character_end(text, c.stands) != c.stands, c.cut)
                << "the case names another cut";
            // At a stopped server the signals queued wait, taken by none.
            const std::size_t arrived = c.server_stopped ? c.stands : character_end(text, c.stands);
            const std::size_t taken = c.server_stopped ? 0 : arrived;
            runner::Started interrupted;
            ASSERT_TRUE(
                runner::start_program(&interrupted, {CLIENT_PROGRAM, pid, text}, {.traced = true}));
            if (c.server_stopped) {
                ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
                ASSERT_TRUE(runner::wait_for_state(server.pid, 'T', line_timeout_ms));
            }
            ASSERT_TRUE(runner::halt_at(&interrupted, c.halt, line_timeout_ms));
            ASSERT_EQ(kill(interrupted.pid, SIGINT), 0);
            ASSERT_TRUE(runner::release(&interrupted));
            const runner::Run run = runner::finish_program(&interrupted, client_timeout_ms);
            EXPECT_EQ(run.end_signal, SIGINT);
            std::string err = "client: interrupted after " + std::to_string(taken) + " of " +
                              std::to_string(text.size()) + " characters\n";
            if (c.server_stopped) {
                err += "client: server " + pid + " is stalled; the " + std::to_string(arrived) +
                       " characters queued for it print as a line of their own when the next "
                       "message begins\n";
                ASSERT_EQ(kill(server.pid, SIGCONT), 0);
            }
            EXPECT_EQ(run.err, err);
            const runner::Run next =
                runner::run_program({CLIENT_PROGRAM, pid, "after an interrupt"}, client_timeout_ms);
            EXPECT_EQ(next.exit_status, 0);
            EXPECT_EQ(next.err, "");
            if (arrived > 0) {
                const std::optional<std::string> line = runner::read_line(&server, line_timeout_ms);
                ASSERT_TRUE(line.has_value());
                EXPECT_TRUE(*line == text.substr(0, arrived))
                    << line->size() << " bytes, differing from byte "
                    << first_difference(text.substr(0, arrived), *line);
            }
            EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "after an interrupt");
            EXPECT_TRUE(runner::stays_quiet(&server, 100));
        }
    }
}

// A server of another make catches only the two carriers: it gets 7-bit
// text over the 7-bit wire, and 8-bit text is refused before anything goes.
TEST(ProgramsSevenBitServerTest, GetsSevenBitTextAndRefusesEightBit) {
    runner::Server server;
    ASSERT_TRUE(runner::start_server(&server, SEVEN_BIT_SERVER_PROGRAM));
    const std::string pid = std::to_string(server.pid);
    ASSERT_EQ(runner::read_line(&server, line_timeout_ms), pid);
    const runner::Run plain =
        runner::run_program({CLIENT_PROGRAM, pid, "plain"}, client_timeout_ms);
    EXPECT_EQ(plain.exit_status, 0);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "plain");
    const runner::Run accented =
        runner::run_program({CLIENT_PROGRAM, pid, "caf\xc3\xa9"}, client_timeout_ms);
    EXPECT_EQ(accented.exit_status, 1);
    EXPECT_EQ(accented.err, "client: byte 4 of the message is 195 (0xc3); server " + pid +
                                " takes 7-bit text only; nothing sent\n");
    EXPECT_TRUE(runner::stays_quiet(&server, 100));
    runner::stop_server(&server);
}

// The limit's line of the process's limits file, blanks squeezed.
std::string pending_signals_limit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max pending signals", 0) == 0) {
            line.erase(std::unique(line.begin(), line.end(),
                                   [](char a, char b) { return a == ' ' && b == ' '; }),
                       line.end());
            return line;
        }
    }
    return "";
}

// Where the server's user has no room left for queued signals, the first
// one is refused for a second and the client falls back to the 7-bit wire;
// the kernel still delivers each bit, without its mark, and the server counts
// them as it counts bits sent by hand: text sent by hand before a message
// joins it. 8-bit text, which the 7-bit wire cannot carry, is refused with
// its first such byte named, a line of standard input after the lines
// printed.
TEST(ProgramsSignalQueueTest, ServerWithoutRoomForSignalInformationTakesMessages) {
    runner::Server server;
    ASSERT_TRUE(runner::start_server(&server, SERVER_PROGRAM, {.no_signal_queue = true}));
    const std::string pid = std::to_string(server.pid);
    ASSERT_EQ(runner::read_line(&server, line_timeout_ms), pid);
    EXPECT_EQ(pending_signals_limit(server.pid), "Max pending signals 0 0 signals ");
    const std::string refused = "195 (0xc3); server " + pid +
                                " takes no queued signal now, and the 7-bit wire takes 7-bit "
                                "text only; ";
    struct Case {
        const char *name;
        std::string by_hand;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"ASCII",
         "",
         {pid, "sent with marks that the kernel drops"},
         "",
         0,
         "",
         {"sent with marks that the kernel drops"}},
        {"and the next one", "", {pid, "and the next one"}, "", 0, "", {"and the next one"}},
        {"text sent by hand before it",
         runner::bits_of("by hand, "),
         {pid, "then a client"},
         "",
         0,
         "",
         {"by hand, then a client"}},
        {"8-bit text",
         "",
         {pid, "caf\xc3\xa9"},
         "",
         1,
         "client: byte 4 of the message is " + refused + "nothing sent\n",
         {}},
        {"lines of standard input, the second 8-bit",
         "",
         {"--stdin", pid},
         "plain\nna\xc3\xafve\nnever sent\n",
         1,
         "client: byte 3 of line 2 is " + refused + "1 line printed\n",
         {"plain"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(runner::send_bits(server.pid, c.by_hand));
        const InputFile input(c.input);
        ASSERT_FALSE(input.path().empty());
        std::vector<std::string> argv{CLIENT_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const runner::Run run =
            runner::run_program(argv, client_timeout_ms, {.in_path = input.path().c_str()});
        EXPECT_EQ(run.exit_status, c.status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        for (const std::string &line : c.lines) {
            EXPECT_EQ(runner::read_line(&server, line_timeout_ms), line);
        }
        EXPECT_TRUE(runner::stays_quiet(&server, 100));
    }
}

// A queue that stays full past the first signal, the server's own limit
// reached while it is stopped, holds the send without a byte dropped: the
// client says after 5 seconds that it waits, as it does for a server that
// takes no signal, and an interrupt ends its back-off at once, where the
// send stands. The server prints what was queued once the next message
// begins. Timed: the interrupt must end the client within half a second.
TEST(ProgramsSignalQueueTimedTest, QueueFullPastTheFirstSignalIsToldAndAnInterruptEndsItAtOnce) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the server as a user of its own";
    }
    constexpr unsigned long limit = 16;
    for (const QueuedWire &wire : queued_wires) {
        SCOPED_TRACE(wire.name);
        const SearchableCopy copy(wire.server);
        ASSERT_FALSE(copy.path().empty()) << "cannot copy the server to a folder under /tmp";
        runner::Server server;
        start_wire_server(&server, {wire.name, copy.path().c_str(), wire.sig_num, wire.bytes},
                          {.signal_queue_limit = limit, .as_queue_owner = true});
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        const std::string pid = std::to_string(server.pid);
        ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
        ASSERT_TRUE(runner::wait_for_state(server.pid, 'T', line_timeout_ms));
        const std::string text = printable_text(1'000);
        runner::TerminalRun terminal;
        ASSERT_TRUE(runner::start_on_terminal(&terminal, {CLIENT_PROGRAM, pid, text}));
        const std::string notice = "client: the signal queue of server " + pid +
                                   "'s user has been full for 5 seconds; waiting (Ctrl-C ends)";
        ASSERT_TRUE(runner::wait_for_terminal(&terminal, notice, line_timeout_ms))
            << terminal.terminal;
        const auto interrupted = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(terminal.pid, SIGINT), 0);
        const runner::Run run = runner::finish_on_terminal(&terminal, client_timeout_ms);
        EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::milliseconds(500));
        EXPECT_EQ(run.end_signal, SIGINT);
        const std::size_t queued = limit * wire.bytes;
        const std::vector<std::string> expected{
            notice, "client: interrupted after " + std::to_string(queued) + " of 1000 characters",
            "client: the signal queue of server " + pid +
                "'s user is full; it prints them as the next message begins",
            ""};
        EXPECT_EQ(screen_lines(run.err), expected);
        ASSERT_EQ(kill(server.pid, SIGCONT), 0);
        const runner::Run next =
            runner::run_program({CLIENT_PROGRAM, pid, "next"}, client_timeout_ms);
        EXPECT_EQ(next.exit_status, 0);
        EXPECT_EQ(next.err, "");
        EXPECT_EQ(runner::read_line(&server, line_timeout_ms), text.substr(0, queued));
        EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "next");
        EXPECT_TRUE(runner::stays_quiet(&server, 100));
    }
}

// The kill program on the search path, empty when there is none.
std::string kill_program() {
    const char *path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/kill";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

// A new process for every bit, as a user at a shell sends them, each once
// the one before has been taken.
TEST_F(ProgramsTest, TakesBitsFromTheKillProgramOneProcessPerBit) {
    const std::string program = kill_program();
    ASSERT_FALSE(program.empty()) << "no kill program on the search path";
    for (const char bit : runner::bits_of(std::string("by kill") + '\0')) {
        const char *name = bit == '1' ? "USR1" : "USR2";
        const runner::Run run = runner::run_program({program, "-s", name, pid_}, 10'000);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        ASSERT_TRUE(runner::wait_until_taken(server_.pid, bit == '1' ? SIGUSR1 : SIGUSR2, 5'000));
    }
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "by kill");
    expect_round_trip("after the kill program");
}

// Every form of the command line that is not a send prints the usage line
// and exits 0: a wrong count of arguments, with or without options.
TEST_F(ProgramsTest, WrongArgumentCountPrintsUsageAndSendsNothing) {
    const std::vector<std::vector<std::string>> arg_lists = {
        {},
        {pid_},
        {pid_, "a", "b"},
        {"--stdin"},
        {"--stdin", pid_, "a"},
        {"--seven-bit"},
        {"--seven-bit", pid_},
        {"--", pid_},
        {"--seven-bit", "--stdin"},
    };
    for (const std::vector<std::string> &args : arg_lists) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const runner::Run run = client(args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, usage_line);
        EXPECT_EQ(run.err, "");
    }
    EXPECT_TRUE(runner::stays_quiet(&server_, 50));
    expect_round_trip("after usage");
}

// --help and --version answer on standard output and exit 0, whatever
// follows them; an unknown option before the process id is an error of its
// own, status 2, as a user of other commands expects, and sends nothing.
TEST_F(ProgramsTest, AnswersHelpAndVersionAndRefusesUnknownOptions) {
    const std::string help =
        usage_line + "  --stdin      before the pid: send each line of standard input as a "
                     "message\n"
                     "  --seven-bit  before the pid: use the 7-bit wire whatever the server "
                     "takes\n"
                     "  --help       print this help\n"
                     "  --version    print the version\n";
    // The hint names the command as typed.
    const std::string hint = std::string(CLIENT_PROGRAM) + " --help lists them\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"--help"}, 0, help, ""},
        {{"--help", pid_, "x"}, 0, help, ""},
        {{"--stdin", "--help"}, 0, help, ""},
        {{"--version"}, 0, "client (velnor) " VELNOR_VERSION "\n", ""},
        {{"--frobnicate", pid_, "x"}, 2, "", "client: unknown option \"--frobnicate\"; " + hint},
        {{"-x", pid_, "x"}, 2, "", "client: unknown option \"-x\"; " + hint},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const runner::Run run = client(c.args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    EXPECT_TRUE(runner::stays_quiet(&server_, 50));
    expect_round_trip("after the options");
}

// An installed copy names itself as it was started, in its error lines and
// its version; its usage line is the one fixed for every build, and its
// hint names the command as typed.
TEST(ProgramsNameTest, AClientCopyNamesItselfAsStarted) {
    const SearchableCopy copy(CLIENT_PROGRAM, 0755, "velnor-client");
    ASSERT_FALSE(copy.path().empty()) << "cannot copy the client to a folder under /tmp";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        // Above any process id the kernel hands out.
        {{"2147483647", "x"},
         1,
         "",
         std::string("velnor-client: cannot signal process 2147483647: ") + std::strerror(ESRCH) +
             "\n"},
        {{"0", "x"}, 1, "", "velnor-client: not a process id from 1 to 2147483647: \"0\"\n"},
        {{"-x"},
         2,
         "",
         "velnor-client: unknown option \"-x\"; " + copy.path() + " --help lists them\n"},
        {{"--version"}, 0, "velnor-client (velnor) " VELNOR_VERSION "\n", ""},
        {{}, 0, usage_line, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> argv{copy.path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const runner::Run run = runner::run_program(argv, client_timeout_ms);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

// After the process id every argument is the message, options and "-" too.
TEST_F(ProgramsTest, SendsWhatFollowsThePidAsItStands) {
    const std::vector<std::vector<std::string>> arg_lists = {
        {pid_, "-"},
        {pid_, "--help"},
        {"--", pid_, "--stdin"},
        {"--seven-bit", pid_, "-"},
        {"--seven-bit", "--", pid_, "--version"},
    };
    for (const std::vector<std::string> &args : arg_lists) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const runner::Run run = client(args);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), args.back());
    }
}

TEST_F(ProgramsTest, RefusesTextsThatDenoteNoProcessId) {
    // 2^32 + the server's id would wrap around to the server itself.
    const std::string wrapping = std::to_string(4294967296L + server_.pid);
    // Nothing but white space may follow the digits, or a slip would signal
    // the process the leading digits happen to name.
    const std::vector<std::string> texts = {
        "",           "abc",
        "+",          "0",
        "000",        "-5",
        "-0",         "2147483648",
        wrapping,     "99999999999999999999999",
        pid_ + "abc", pid_ + " " + pid_,
        pid_ + ".5",  pid_ + "e3",
        "++" + pid_,  "  +" + pid_ + " 12",
        pid_ + "\n1",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        expect_refused(client({text, "x"}), "not a process id");
    }
    expect_round_trip("after refusals");
}

TEST_F(ProgramsTest, ReadsProcessIdsWithBlanksAndSign) {
    const std::vector<std::string> texts = {
        " \t\n" + pid_, "+" + pid_, "000" + pid_, pid_ + " ", " +" + pid_, pid_ + "\n",
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const std::string text = "read as the id, case " + std::to_string(i);
        const runner::Run run = client({texts[i], text});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), text);
    }
}

// The 7-bit wire would change a byte from 128 up, or take it for the end of
// the message: the first such byte is named and nothing is sent.
TEST_F(ProgramsTest, RefusesBytesTheSevenBitWireCannotCarry) {
    struct Case {
        const char *text;
        const char *named;
    };
    // The b of "a\x80b" is written \x62, since a hex escape would swallow it.
    const Case cases[] = {
        {"\xc2\xa3", "byte 1 of the message is 194 (0xc2)"},
        {"a\x80\x62", "byte 2 of the message is 128 (0x80)"},
        {"caf\xc3\xa9", "byte 4 of the message is 195 (0xc3)"},
        {"\xff", "byte 1 of the message is 255 (0xff)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const runner::Run run = client({"--seven-bit", pid_, c.text});
        expect_refused(run, "");
        EXPECT_EQ(run.err, std::string("client: ") + c.named +
                               "; the 7-bit wire takes 7-bit text only; nothing sent\n");
    }
    expect_round_trip("after refusals");
}

TEST_F(ProgramsTest, StopsAtOnceWhenNoSuchProcess) {
    // Above any process id the kernel hands out.
    const runner::Run run = client({"2147483647", "x"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("2147483647"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(std::strerror(ESRCH)), std::string::npos) << run.err;
}

TEST_F(ProgramsTest, StopsAtOnceWhenNotPermitted) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the client as another user";
    }
    const SearchableCopy copy(CLIENT_PROGRAM);
    ASSERT_FALSE(copy.path().empty()) << "cannot copy the client to a folder under /tmp";
    const runner::Run run =
        runner::run_program({copy.path(), pid_, "x"}, client_timeout_ms, {.as_nobody = true});
    expect_refused(run, pid_);
    EXPECT_NE(run.err.find(std::strerror(EPERM)), std::string::npos) << run.err;
    expect_round_trip("after refusal");
}

std::string stall_notice(const std::string &pid) {
    return "client: server " + pid + " has taken no signal for 5 seconds; waiting (Ctrl-C ends)";
}

TEST_F(ProgramsTest, WaitsOnAStoppedServerUntilItEnds) {
    ASSERT_EQ(kill(server_.pid, SIGSTOP), 0);
    // Until the server has stopped, a signal sent to its thread is taken
    // before the stop that waits for the whole process.
    ASSERT_TRUE(runner::wait_for_state(server_.pid, 'T', line_timeout_ms));
    runner::TerminalRun terminal;
    ASSERT_TRUE(runner::start_on_terminal(&terminal, {CLIENT_PROGRAM, pid_, "x"}));
    ASSERT_TRUE(runner::wait_for_terminal(&terminal, "(Ctrl-C ends)", line_timeout_ms))
        << terminal.terminal;
    // Not reaped yet, as a busy parent would leave it: a zombie takes nothing.
    ASSERT_EQ(kill(server_.pid, SIGKILL), 0);
    const runner::Run run = runner::finish_on_terminal(&terminal, client_timeout_ms);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 1);
    const std::vector<std::string> expected{
        stall_notice(pid_), "client: cannot signal process " + pid_ + ": " + std::strerror(ESRCH),
        ""};
    EXPECT_EQ(screen_lines(run.err), expected);
}

using ProgramsLongSendTest = ProgramsTest;

// The next message comes while the server prints the longest one into a pipe
// that nobody reads yet. Over the 7-bit wire the handlers take it while the
// server is held in the write; over the queued wire its values wait in the
// kernel, and its sender with them, until the reader goes on. Each client
// ends once its line is printed, so both run while the reader waits.
TEST_F(ProgramsLongSendTest, LongestMessageArrivesIntactWhileTheNextComes) {
    // One byte under the kernel's bound on a single argument.
    const std::string text = printable_text(131'071);
    // Long enough to outlast the filling of the pipe.
    const std::string next_text(2'000, 'n');
    for (const bool seven_bit : {true, false}) {
        SCOPED_TRACE(seven_bit ? "the next over the 7-bit wire" : "the next over the queued wire");
        runner::Started longest;
        ASSERT_TRUE(runner::start_program(&longest, {CLIENT_PROGRAM, pid_, text}));
        ASSERT_TRUE(runner::output_full_within(&server_, send_timeout_ms(text.size())));
        std::vector<std::string> argv{CLIENT_PROGRAM, pid_, next_text};
        if (seven_bit) {
            argv.insert(argv.begin() + 1, "--seven-bit");
        }
        runner::Started next;
        ASSERT_TRUE(runner::start_program(&next, argv));
        if (seven_bit) {
            // Its end taken, it waits for its line.
            EXPECT_TRUE(runner::wait_in_call(next.pid, SYS_futex, client_timeout_ms));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_TRUE(runner::wait_for_state(next.pid, 'S', line_timeout_ms))
                << "the queued sender did not wait";
        }

        const std::optional<std::string> line = runner::read_line(&server_, 600'000);
        ASSERT_TRUE(line.has_value());
        ASSERT_EQ(line->size(), text.size());
        EXPECT_TRUE(*line == text) << "first difference at " << first_difference(text, *line);
        EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), next_text);
        const runner::Run longest_run = runner::finish_program(&longest, client_timeout_ms);
        EXPECT_EQ(longest_run.exit_status, 0);
        // Seconds of sending, yet no progress line: the error output is a pipe.
        EXPECT_EQ(longest_run.err, "");
        EXPECT_EQ(runner::finish_program(&next, client_timeout_ms).exit_status, 0);
    }
}

// The 7-bit wire, whose pace bounds the rate and keeps the send going for
// seconds.
TEST_F(ProgramsLongSendTest, ShowsProgressOnATerminalAndClearsIt) {
    const std::string text = printable_text(progress_length);
    runner::TerminalRun terminal;
    ASSERT_TRUE(runner::start_on_terminal(&terminal, {CLIENT_PROGRAM, "--seven-bit", pid_, text}));
    const runner::Run run = runner::finish_on_terminal(&terminal, send_timeout_ms(text.size()));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(runner::read_line(&server_, line_timeout_ms) == text);

    // Every piece between carriage returns is a progress line or blanks.
    const std::regex progress("client: sent ([0-9]+) of " + std::to_string(progress_length) +
                              " characters, ([0-9]+)%, ([0-9]+) characters/s *");
    const std::regex blanks(" *");
    long shown = 0;
    long last_sent = 0;
    std::size_t start = 0;
    while (start <= run.err.size()) {
        const std::size_t end = std::min(run.err.find('\r', start), run.err.size());
        const std::string piece = run.err.substr(start, end - start);
        start = end + 1;
        std::smatch parts;
        if (std::regex_match(piece, blanks)) {
            continue;
        }
        ASSERT_TRUE(std::regex_match(piece, parts, progress)) << piece;
        SCOPED_TRACE(piece);
        const long sent = std::stol(parts[1]);
        EXPECT_GT(sent, last_sent);
        EXPECT_LE(sent, static_cast<long>(progress_length));
        EXPECT_EQ(std::stol(parts[2]), sent * 100 / static_cast<long>(progress_length));
        // No send outruns seven paced signals per character.
        EXPECT_GT(std::stol(parts[3]), 0);
        EXPECT_LE(std::stol(parts[3]), 14'285);
        last_sent = sent;
        ++shown;
    }
    EXPECT_GE(shown, 1) << "no progress line in " << run.err.size() << " bytes";
    EXPECT_EQ(screen_lines(run.err), std::vector<std::string>{""});
}

// Timed: a short send must be done before the second after which the progress line would show.
using ProgramsTimedTest = ProgramsTest;

TEST_F(ProgramsTimedTest, ShowsNoProgressOnATerminalForAShortSend) {
    runner::TerminalRun terminal;
    ASSERT_TRUE(runner::start_on_terminal(&terminal, {CLIENT_PROGRAM, pid_, "short"}));
    const runner::Run run = runner::finish_on_terminal(&terminal, client_timeout_ms);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), "short");
}

// The notice replaces the progress line, which goes on below it once the
// server is continued; the 7-bit wire keeps the send going for seconds.
TEST_F(ProgramsLongSendTest, ClearsProgressBeforeTheStallNoticeAndGoesOn) {
    const std::string text = printable_text(progress_length);
    runner::TerminalRun terminal;
    ASSERT_TRUE(runner::start_on_terminal(&terminal, {CLIENT_PROGRAM, "--seven-bit", pid_, text}));
    ASSERT_TRUE(runner::wait_for_terminal(&terminal, "characters/s", line_timeout_ms))
        << terminal.terminal;
    ASSERT_EQ(kill(server_.pid, SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(runner::wait_for_terminal(&terminal, "(Ctrl-C ends)", line_timeout_ms))
        << terminal.terminal;
    std::this_thread::sleep_until(stopped + std::chrono::seconds(6));
    ASSERT_EQ(kill(server_.pid, SIGCONT), 0);
    const runner::Run run = runner::finish_on_terminal(&terminal, send_timeout_ms(text.size()));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> expected{stall_notice(pid_), ""};
    EXPECT_EQ(screen_lines(run.err), expected);
    const std::optional<std::string> line = runner::read_line(&server_, line_timeout_ms);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(*line == text) << "first difference at " << first_difference(text, *line);
}

} // namespace
} // namespace programs
