#ifndef PROGRAM_RUNNER_HPP
#define PROGRAM_RUNNER_HPP

// Runs the built programs as real processes for the end-to-end tests. Every
// wait has a deadline, and every process started here is killed and reaped.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace runner {

// Killed and reaped when it goes out of scope still running, also when a
// case that stopped it with SIGSTOP ends early.
struct Server {
    pid_t pid = -1;
    int out_fd = -1;
    std::string unread;

    Server() = default;
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    ~Server();
};

// nonblocking_output sets O_NONBLOCK on the server's end of its output pipe,
// as a descriptor shared with another program may have it; carriers_blocked
// starts it with SIGUSR1 and SIGUSR2 blocked, as a parent may leave them, and
// sigpipe_ignored with SIGPIPE ignored. As root, as_nobody runs it without
// privileges. no_signal_queue sets its RLIMIT_SIGPENDING to 0, so that the
// kernel keeps no information along with the signals sent to it;
// signal_queue_limit sets it to that many. The limit counts the signals
// queued for every process of the server's user, so as_queue_owner runs it,
// as root, as a user of its own, whose queue holds only what its test sends.
// out_path puts its standard output on that file (created afresh) instead of
// the pipe, and file_size_limit sets its RLIMIT_FSIZE to that many bytes.
struct ServerOptions {
    bool nonblocking_output = false;
    bool carriers_blocked = false;
    bool sigpipe_ignored = false;
    bool as_nobody = false;
    bool no_signal_queue = false;
    std::optional<unsigned long> signal_queue_limit = std::nullopt;
    bool as_queue_owner = false;
    const char *out_path = nullptr;
    std::optional<unsigned long> file_size_limit = std::nullopt;
};

// The user of its own that as_queue_owner runs a server as, told by the
// test process's id, so read before a fork; become_user makes the calling
// process, as root, that user: another process of the server's user, whose
// pending signals count in the same queue.
uid_t queue_owner();
bool become_user(uid_t user);

// Starts the server with its standard output on a pipe.
bool start_server(Server *server, const char *program, const ServerOptions &options = {});

// The same for any program that prints lines, argv[0] with the arguments after it.
bool start_server(Server *server, const std::vector<std::string> &argv,
                  const ServerOptions &options = {});

// The next line the server prints, without its newline; nullopt when none
// is complete within timeout_ms.
std::optional<std::string> read_line(Server *server, int timeout_ms);

// True when the server prints nothing at all for quiet_ms.
bool stays_quiet(Server *server, int quiet_ms);

// Waits up to timeout_ms for the server's output pipe to hold all it can:
// the server is then held in a write, a line taken and not yet printed.
bool output_full_within(const Server *server, int timeout_ms);

void stop_server(Server *server);

// The exit status of a program started here once it has ended, reaped; -1
// when it has not exited within timeout_ms, or ended by a signal.
int exit_status_within(pid_t pid, int timeout_ms);

// The state letter of the process's stat file, such as 'T' once it has
// stopped; nullopt when it is gone.
std::optional<char> process_state(pid_t pid);

// Waits up to timeout_ms for the process to be in state.
bool wait_for_state(pid_t pid, char state, int timeout_ms);

// Waits up to timeout_ms for the process to be blocked in the system call
// numbered call, as its syscall file shows.
bool wait_in_call(pid_t pid, long call, int timeout_ms);

struct Run {
    bool finished = false;
    int exit_status = -1;
    // The signal that ended the program, 0 when it exited or was not reaped.
    int end_signal = 0;
    std::string out;
    std::string err;
};

// How a program is started. As root, as_nobody runs it without privileges,
// and proc_hidden, when not 0, in a mount namespace of its own where an
// empty folder covers /proc/<proc_hidden>, as if no /proc were mounted, while
// the program's own entry stays for the sanitizers' runtime. out_path puts
// its standard output on that file instead of a pipe; err_unread puts its
// standard error on a pipe whose reader has gone; stdin_closed starts it with
// descriptor 0 closed, in_path with that file as its standard input, and
// in_pipe with a pipe there whose writing end Started::in_fd holds (a
// program started otherwise reads /dev/null). traced starts it under this
// process's trace, halted at its start (see program_trace.hpp).
// file_size_limit, in bytes, sets its RLIMIT_FSIZE.
struct Options {
    bool as_nobody = false;
    pid_t proc_hidden = 0;
    const char *out_path = nullptr;
    bool err_unread = false;
    bool stdin_closed = false;
    const char *in_path = nullptr;
    bool in_pipe = false;
    bool traced = false;
    std::optional<unsigned long> file_size_limit = std::nullopt;
};

// A program running in the background, its output read when it is finished.
// Killed and reaped when it goes out of scope still running.
struct Started {
    pid_t pid = -1;
    int in_fd = -1;
    int out_fd = -1;
    int err_fd = -1;

    Started() = default;
    Started(const Started &) = delete;
    Started &operator=(const Started &) = delete;
    ~Started();
};

// Runs argv[0] with the arguments after it.
bool start_program(Started *started, const std::vector<std::string> &argv,
                   const Options &options = {});

// Writes text to the program's standard input pipe (in_pipe), all of it
// unless the program stops reading.
bool write_input(Started *started, const std::string &text);

// Closes the writing end of the program's standard input pipe: its input ends.
void close_input(Started *started);

// Reads its output to the end and reaps it; it is killed once timeout_ms has
// passed.
Run finish_program(Started *started, int timeout_ms);

Run run_program(const std::vector<std::string> &argv, int timeout_ms, const Options &options = {});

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

// An interactive shell on a pseudo-terminal of its own, 80 columns wide, with
// job control as on a user's terminal; screen holds every byte it showed.
// Killed and reaped when it goes out of scope.
struct Shell {
    pid_t pid = -1;
    int terminal_fd = -1;
    std::string screen;

    Shell() = default;
    Shell(const Shell &) = delete;
    Shell &operator=(const Shell &) = delete;
    ~Shell();
};

bool start_shell(Shell *shell);

// Types line and a newline, as a user at the keyboard would.
bool type_line(Shell *shell, const std::string &line);

// Reads what the shell shows until it has shown needle at from or later;
// false when it has not within timeout_ms.
bool wait_for_shell(Shell *shell, const std::string &needle, int timeout_ms, std::size_t from = 0);

// A signal mask line of the process's status file, such as "ShdPnd" or
// "SigBlk"; nullopt when the file or the line cannot be read.
std::optional<unsigned long> status_mask(pid_t pid, const std::string &name);

// Its bit in a signal mask line of the status file.
constexpr unsigned long mask_bit(int sig_num) {
    return 1UL << (sig_num - 1);
}

// Whether one of signals (mask bits) waits for the process, sent to it or to
// its main thread.
bool any_pending(pid_t pid, unsigned long signals);

// Whether SIGUSR1 or SIGUSR2 waits for the process, sent to it or to its
// main thread.
bool bit_pending(pid_t pid);

// Waits up to timeout_ms for a bit to wait for the process.
bool wait_for_pending_bit(pid_t pid, int timeout_ms);

// Waits up to timeout_ms for the process to take the signal sig_num sent to it.
bool wait_until_taken(pid_t pid, int sig_num, int timeout_ms);

// Sends one signal per character of bits, '1' as SIGUSR1 and '0' as SIGUSR2,
// each only once the one before has been taken.
bool send_bits(pid_t pid, const std::string &bits);

// The seven bits of every character of text, most significant first. Inline,
// so that the in-process tests of the server share it without the runner.
inline std::string bits_of(const std::string &text) {
    std::string bits;
    for (const char c : text) {
        for (int mask = 64; mask != 0; mask >>= 1) {
            bits += (c & mask) != 0 ? '1' : '0';
        }
    }
    return bits;
}

} // namespace runner

#endif
