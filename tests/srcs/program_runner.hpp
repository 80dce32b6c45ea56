#ifndef PROGRAM_RUNNER_HPP
#define PROGRAM_RUNNER_HPP

// Runs the built programs as real processes for the end-to-end tests. Every
// wait has a deadline, and every process started here is killed and reaped.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace runner {

struct Server {
    pid_t pid = -1;
    int out_fd = -1;
    std::string unread;
};

// Starts the server with its standard output on a pipe; nonblocking_output
// sets O_NONBLOCK on the server's end, as a descriptor shared with another
// program may have it.
bool start_server(Server *server, const char *program, bool nonblocking_output = false);

// The next line the server prints, without its newline; nullopt when none
// is complete within timeout_ms.
std::optional<std::string> read_line(Server *server, int timeout_ms);

// True when the server prints nothing at all for quiet_ms.
bool stays_quiet(Server *server, int quiet_ms);

void stop_server(Server *server);

struct Run {
    bool finished = false;
    int exit_status = -1;
    // The signal that ended the program, 0 when it exited or was not reaped.
    int end_signal = 0;
    std::string out;
    std::string err;
};

// Runs argv[0] with the arguments after it; it is killed once timeout_ms
// has passed. As root, as_nobody runs it without privileges.
Run run_program(const std::vector<std::string> &argv, int timeout_ms, bool as_nobody = false);

// A program with its standard error on a pseudo-terminal in raw mode, so that
// every byte it writes there arrives unchanged, and its standard output on a
// pipe. Killed and reaped when it goes out of scope still running.
struct TerminalRun {
    pid_t pid = -1;
    int out_fd = -1;
    int terminal_fd = -1;
    std::string out;
    std::string terminal;

    TerminalRun() = default;
    TerminalRun(const TerminalRun &) = delete;
    TerminalRun &operator=(const TerminalRun &) = delete;
    ~TerminalRun();
};

// A terminal of 0 columns reports no width, as one whose size is unknown.
bool start_on_terminal(TerminalRun *run, const std::vector<std::string> &argv,
                       unsigned short columns = 0);

// Gives the running program's terminal a new width.
bool resize_terminal(TerminalRun *run, unsigned short columns);

// Reads what the program writes until the terminal has received needle;
// false when it has not within timeout_ms.
bool wait_for_terminal(TerminalRun *run, const std::string &needle, int timeout_ms);

// Reads to the end and reaps the program, which is killed once timeout_ms has
// passed; err holds every byte written to the terminal.
Run finish_on_terminal(TerminalRun *run, int timeout_ms);

// A signal mask line of the process's status file, such as "ShdPnd" or
// "SigBlk"; nullopt when the file or the line cannot be read.
std::optional<unsigned long> status_mask(pid_t pid, const std::string &name);

// Sends one signal per character of bits, '1' as SIGUSR1 and '0' as SIGUSR2,
// each only once the one before has been taken.
bool send_bits(pid_t pid, const std::string &bits);

// The seven bits of every character of text, most significant first.
std::string bits_of(const std::string &text);

} // namespace runner

#endif
