#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "client.hpp"

namespace {

// Error output on a pseudo-terminal of a width the case sets, and what the
// client wrote there read back from the other end up to a mark that the
// test writes after each step.
class Terminal {
  public:
    Terminal() {
        termios raw{};
        cfmakeraw(&raw);
        winsize size{24, 80, 0, 0};
        if (openpty(&master_, &slave_, nullptr, &raw, &size) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        saved_ = dup(2);
        dup2(slave_, 2);
    }
    ~Terminal() {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
        close(slave_);
        close(master_);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    void set_width(unsigned short columns) {
        const winsize size{24, columns, 0, 0};
        ioctl(master_, TIOCSWINSZ, &size);
    }

    // What body wrote, waited for for a second at most.
    std::string written_by(const std::function<void()> &body) {
        body();
        constexpr char mark = '\x01';
        static_cast<void>(write(slave_, &mark, 1));
        std::string text;
        pollfd readable{master_, POLLIN, 0};
        while (poll(&readable, 1, 1'000) == 1) {
            char c = 0;
            if (read(master_, &c, 1) != 1) {
                break;
            }
            if (c == mark) {
                return text;
            }
            text += c;
        }
        ADD_FAILURE() << "no mark after \"" << text << '"';
        return text;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    int saved_ = -1;
};

enum class Step { show, show_due, waiting_due, clear };

struct ProgressRow {
    const char *what;
    Step step;
    unsigned short columns;
    std::size_t sent;
    std::string written;
};

// One send's line through its life on one terminal: each step after the
// ones before it. A line always leaves the last column free, blanks cover
// the rest of a longer line but never run past the window, and the line is
// cleared back to where it began.
TEST(ClientTerminalProgressTest, TheLineFitsTheWindowAndLeavesNothingBehind) {
    Terminal terminal;
    t_progress progress{};
    start_progress(&progress, 1'000);
    ASSERT_TRUE(progress.on_terminal);
    const ProgressRow rows[] = {
        {"nothing in the first second", Step::show, 80, 10, ""},
        {"a form without the rate, 39 columns free", Step::show_due, 40, 500,
         "\rclient: sent 500 of 1000, 50%"},
        {"no refresh before the next is due", Step::show, 40, 600, ""},
        {"narrowed: blanks up to the window's edge", Step::show_due, 12, 600, "\r60%        "},
        {"widened: the longest form without the rate", Step::show_due, 50, 700,
         "\rclient: sent 700 of 1000 characters, 70%"},
        {"a shorter line: blanks over the rest", Step::show_due, 40, 800,
         "\rclient: sent 800 of 1000, 80%          "},
        {"cleared within the window", Step::clear, 20, 0, "\r                   \r"},
        {"cleared once", Step::clear, 80, 0, ""},
        {"waiting, in the room there is", Step::waiting_due, 20, 0, "\rclient: waiting"},
        {"cleared after waiting", Step::clear, 80, 0, "\r               \r"},
    };
    for (const ProgressRow &row : rows) {
        SCOPED_TRACE(row.what);
        terminal.set_width(row.columns);
        const std::string written = terminal.written_by([&] {
            if (row.step == Step::show_due || row.step == Step::waiting_due) {
                progress.next_ns = 0;
            }
            if (row.step == Step::waiting_due) {
                show_waiting(&progress);
            } else if (row.step == Step::clear) {
                clear_progress(&progress);
            } else {
                show_progress(&progress, row.sent);
            }
        });
        EXPECT_EQ(written, row.written);
    }
}

// Error output that is no terminal never shows the line, due or not.
TEST(ClientTerminalProgressTest, NoLineWhereTheErrorOutputIsNoTerminal) {
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int saved = dup(2);
    dup2(fileno(file), 2);
    t_progress progress{};
    start_progress(&progress, 10);
    const bool on_terminal = progress.on_terminal;
    progress.next_ns = 0;
    show_progress(&progress, 5);
    show_waiting(&progress);
    clear_progress(&progress);
    dup2(saved, 2);
    close(saved);
    EXPECT_FALSE(on_terminal);
    EXPECT_EQ(std::ftell(file), 0L);
    std::fclose(file);
}

} // namespace
