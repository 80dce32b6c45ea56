#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "programs_fixture.hpp"

namespace programs {
namespace {

// Every send here takes the 7-bit wire, whose pace keeps it going for the
// seconds that the progress line needs.
class ClientProgressTest : public ProgramsTest {};

// What the terminal received between carriage returns, the clearing blanks
// included.
std::vector<std::string> pieces(const std::string &bytes) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        const std::size_t end = std::min(bytes.find('\r', start), bytes.size());
        found.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

// Any of the line's forms, from the whole line down to its percentage alone.
bool is_progress(const std::string &piece, std::size_t total) {
    const std::string n = "[0-9]+";
    const std::string of = n + " of " + std::to_string(total);
    const std::regex forms[] = {
        std::regex("client: sent " + of + " characters, " + n + "%, " + n + " characters/s *"),
        std::regex("client: sent " + of + " characters, " + n + "% *"),
        std::regex("client: sent " + of + ", " + n + "% *"),
        std::regex(of + ", " + n + "% *"),
        std::regex(n + "% *"),
    };
    for (const std::regex &form : forms) {
        if (std::regex_match(piece, form)) {
            return true;
        }
    }
    return false;
}

bool is_blank(const std::string &piece) {
    return piece.find_first_not_of(' ') == std::string::npos;
}

using ClientProgressLongSendTest = ClientProgressTest;

TEST_F(ClientProgressLongSendTest, FitsTheLineToTheTerminalAndLeavesNoRowBehind) {
    const std::string text = printable_text(progress_length);
    // At 19 columns "10000 of 20000, 50%" would fill the last one. 0 is a
    // terminal that does not know its width: the whole line, unwrapped.
    for (const unsigned short columns : {40, 19, 0}) {
        SCOPED_TRACE(columns);
        runner::TerminalRun terminal;
        ASSERT_TRUE(runner::start_on_terminal(
            &terminal, {CLIENT_PROGRAM, "--seven-bit", pid_, text}, columns));
        const runner::Run run = runner::finish_on_terminal(&terminal, send_timeout_ms(text.size()));
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_TRUE(runner::read_line(&server_, line_timeout_ms) == text);

        int shown = 0;
        for (const std::string &piece : pieces(run.err)) {
            if (columns != 0) {
                EXPECT_LT(piece.size(), columns) << piece;
            }
            if (!is_blank(piece)) {
                EXPECT_TRUE(is_progress(piece, progress_length)) << piece;
                EXPECT_TRUE(columns != 0 || piece.find("characters/s") != std::string::npos)
                    << piece;
                ++shown;
            }
        }
        EXPECT_GE(shown, 1) << "no progress line in " << run.err.size() << " bytes";
        EXPECT_EQ(screen_lines(run.err, columns), std::vector<std::string>{""});
    }
}

TEST_F(ClientProgressLongSendTest, FollowsTheTerminalWhenItNarrows) {
    // Long enough to go on for several refreshes after the first line.
    const std::string text = printable_text(2 * progress_length);
    runner::TerminalRun terminal;
    ASSERT_TRUE(
        runner::start_on_terminal(&terminal, {CLIENT_PROGRAM, "--seven-bit", pid_, text}, 100));
    ASSERT_TRUE(runner::wait_for_terminal(&terminal, "characters/s", line_timeout_ms))
        << terminal.terminal;
    ASSERT_TRUE(runner::resize_terminal(&terminal, 30));
    const std::size_t resized_at = terminal.terminal.size();
    const runner::Run run = runner::finish_on_terminal(&terminal, send_timeout_ms(text.size()));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 0);
    // Each character copies the text so far, which takes a while under the
    // sanitizers for a text this long.
    EXPECT_TRUE(runner::read_line(&server_, 6 * line_timeout_ms) == text);

    // The piece in progress at the resize was measured against the old width.
    const std::size_t next = run.err.find('\r', resized_at);
    ASSERT_NE(next, std::string::npos);
    int shown = 0;
    for (const std::string &piece : pieces(run.err.substr(next + 1))) {
        EXPECT_LT(piece.size(), 30U) << piece;
        if (!is_blank(piece)) {
            EXPECT_TRUE(is_progress(piece, 2 * progress_length)) << piece;
            ++shown;
        }
    }
    EXPECT_GE(shown, 1) << "no refresh after the resize";
    EXPECT_EQ(screen_lines(run.err.substr(next), 30), std::vector<std::string>{""});
}

// A client in the background of an interactive shell leaves the terminal to
// the job in the foreground; the same send in the foreground shows its line.
TEST_F(ClientProgressLongSendTest, DrawsNothingFromTheBackgroundOfAShell) {
    runner::Shell shell;
    ASSERT_TRUE(runner::start_shell(&shell));
    ASSERT_TRUE(runner::wait_for_shell(&shell, "$ ", line_timeout_ms)) << shell.screen;
    const std::string length = std::to_string(progress_length);
    ASSERT_TRUE(runner::type_line(&shell, "m=$(head -c " + length + " /dev/zero | tr '\\0' b)"));
    const std::string send = std::string(CLIENT_PROGRAM) + " --seven-bit " + pid_ + " \"$m\"";
    const std::string text(progress_length, 'b');

    ASSERT_TRUE(runner::type_line(&shell, send + " & wait; echo background-$((1 + 1))"));
    ASSERT_TRUE(runner::wait_for_shell(&shell, "background-2", send_timeout_ms(text.size())))
        << shell.screen;
    EXPECT_TRUE(runner::read_line(&server_, line_timeout_ms) == text);
    EXPECT_EQ(shell.screen.find("characters/s"), std::string::npos) << shell.screen;

    const std::size_t shown_before = shell.screen.size();
    ASSERT_TRUE(runner::type_line(&shell, send + "; echo foreground-$((1 + 2))"));
    ASSERT_TRUE(runner::wait_for_shell(&shell, "foreground-3", send_timeout_ms(text.size())))
        << shell.screen;
    EXPECT_TRUE(runner::read_line(&server_, line_timeout_ms) == text);
    EXPECT_NE(shell.screen.find("characters/s", shown_before), std::string::npos) << shell.screen;
}

// Ctrl-Z, then bg, leaves the terminal to the shell, and fg gives it back.
TEST_F(ClientProgressLongSendTest, StopsDrawingInTheBackgroundAndGoesOnInTheForeground) {
    runner::Shell shell;
    ASSERT_TRUE(runner::start_shell(&shell));
    ASSERT_TRUE(runner::wait_for_shell(&shell, "$ ", line_timeout_ms)) << shell.screen;
    // Several seconds even at the pacing bound.
    constexpr std::size_t length = 4 * progress_length;
    ASSERT_TRUE(runner::type_line(&shell, "m=$(head -c " + std::to_string(length) +
                                              " /dev/zero | tr '\\0' b)"));
    ASSERT_TRUE(runner::type_line(&shell, std::string(CLIENT_PROGRAM) + " --seven-bit " + pid_ +
                                              " \"$m\""));
    ASSERT_TRUE(runner::wait_for_shell(&shell, "characters/s", line_timeout_ms)) << shell.screen;

    ASSERT_TRUE(runner::type_line(&shell, "\x1a"));
    ASSERT_TRUE(runner::wait_for_shell(&shell, "Stopped", line_timeout_ms)) << shell.screen;
    ASSERT_TRUE(runner::type_line(&shell, "bg"));
    ASSERT_TRUE(runner::wait_for_shell(&shell, "\"$m\" &", line_timeout_ms)) << shell.screen;
    const std::size_t in_background = shell.screen.size();
    EXPECT_FALSE(runner::wait_for_shell(&shell, "characters/s", 1'500, in_background))
        << shell.screen.substr(in_background);

    // The line passes what the server's output pipe holds, and the client
    // ends once it is printed, so it is read meanwhile. The server may still
    // be taking in what its ring holds, and each character copies the text
    // so far, which the sanitizers slow down.
    std::optional<std::string> line;
    std::thread reader([&] { line = runner::read_line(&server_, send_timeout_ms(length)); });
    const std::size_t in_foreground = shell.screen.size();
    EXPECT_TRUE(runner::type_line(&shell, "fg"));
    EXPECT_TRUE(runner::wait_for_shell(&shell, "characters/s", line_timeout_ms, in_foreground))
        << shell.screen.substr(in_foreground);
    // Read on to the prompt after the send: an unread terminal fills with
    // progress lines and holds the client in its write.
    EXPECT_TRUE(runner::wait_for_shell(&shell, "$ ", send_timeout_ms(length), in_foreground))
        << shell.screen.substr(in_foreground);
    reader.join();
    EXPECT_TRUE(line == std::string(length, 'b'));
}

// A server printing to the client's own terminal starts its line where the
// cursor is once the terminator is in: the progress line must be gone by
// then, or the message would begin behind it, or lose its start to the
// clearing.
TEST(ClientProgressOnSharedTerminalLongSendTest, LeavesTheServersLineWhole) {
    runner::Shell shell;
    ASSERT_TRUE(runner::start_shell(&shell));
    ASSERT_TRUE(runner::wait_for_shell(&shell, "$ ", line_timeout_ms)) << shell.screen;
    constexpr std::size_t columns = 80;
    static_assert(progress_length % columns == 0);
    ASSERT_TRUE(runner::type_line(&shell, "m=$(head -c " + std::to_string(progress_length) +
                                              " /dev/zero | tr '\\0' Q)"));
    // The shell prints nothing until the server has long printed the message.
    ASSERT_TRUE(runner::type_line(
        &shell, std::string(SERVER_PROGRAM) + " & sleep 1; " + CLIENT_PROGRAM +
                    " --seven-bit $! \"$m\"; sleep 5; kill $!; echo done-$((1 + 1))"));
    ASSERT_TRUE(runner::wait_for_shell(&shell, "done-2", send_timeout_ms(progress_length)))
        << shell.screen;
    const std::vector<std::string> rows = screen_lines(shell.screen, columns);
    const auto whole = std::count(rows.begin(), rows.end(), std::string(columns, 'Q'));
    EXPECT_EQ(static_cast<std::size_t>(whole), progress_length / columns) << shell.screen;
    EXPECT_NE(shell.screen.find("characters/s"), std::string::npos) << "no progress line";
}

} // namespace
} // namespace programs
