/*
 * Starts programs as child processes, feeds and drains them, and reports how they ended, with
 * every wait bounded by a steady-clock deadline except reaping after SIGKILL. Each start function
 * forks, prepares the child's descriptors, limits and user, then execs; the parent keeps the pid
 * and its own descriptor ends in a struct whose destructor kills and reaps a child still recorded
 * there. A pid or descriptor of -1 means there is nothing left to kill or close. Other functions
 * watch a running process through /proc, and send_bits uses that to hand over a string of bits as
 * two signals, one at a time.
 */
#include "program_runner.hpp"
#include "program_trace.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as wait for ever. Fractions are cut off,
// so with 0.9 ms left this gives 0 and callers treat the time as over.
int ms_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Appends what is readable now; false at end of file or on error.
bool read_some(int fd, std::string *into) {
    char chunk[65536];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
        into->append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    // An interrupted read counts as success with nothing appended, so callers simply try again. A
    // terminal whose other side is closed fails with EIO here, which callers handle like end of
    // file.
    return got < 0 && errno == EINTR;
}

// Waits up to timeout_ms for fd to become readable.
bool readable(int fd, int timeout_ms) {
    pollfd watch{fd, POLLIN, 0};
    // A hang-up also makes poll return 1, so a closed pipe counts as readable and the read that
    // follows finds its end.
    return poll(&watch, 1, timeout_ms) > 0;
}

// The signals that end a program with a core file leave none behind a test.
void no_core_files() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// An empty folder over the entry of pid, seen only by this process and
// what it starts.
bool hide_proc_entry(pid_t pid) {
    const std::string entry = "/proc/" + std::to_string(pid);
    // The mounts must be made private before the tmpfs goes on. With shared propagation the new
    // mount would spread back to the namespace of the test and hide the entry there too.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", entry.c_str(), "tmpfs", 0, nullptr) == 0;
}

bool become_nobody() {
    return become_user(65534);
}

// Needs at least one argument, and argv[0] must be a path, as execv does not search PATH. The
// pointers refer to the strings in argv, which stay alive until the program replaces this process.
[[noreturn]] void exec_or_die(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror("exec");
    // _exit skips the exit handlers and stdio buffers copied from the test process by fork, which
    // would otherwise run or be written a second time.
    _exit(127);
}

// Polls with WNOHANG because waitpid has no timeout. The first look comes before the deadline
// check, so a child that has already ended is reaped even when no time is left. True means the pid
// is used up and must not be waited for or killed again.
bool wait_exit(pid_t pid, Clock::time_point deadline, int *status) {
    for (;;) {
        const pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid) {
            return true;
        }
        if (done < 0 || ms_left(deadline) == 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Reads whichever of the two descriptors has something, for up to
// timeout_ms; a descriptor at its end is closed and set to -1.
void read_both(int *fds, std::string **into, int timeout_ms) {
    // poll skips an entry whose descriptor is -1 and leaves its revents at 0, so one ended stream
    // does not disturb the other.
    pollfd watch[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (poll(watch, 2, timeout_ms) <= 0) {
        return;
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0 && watch[i].revents != 0 && !read_some(fds[i], into[i])) {
            close(fds[i]);
            fds[i] = -1;
        }
    }
}

void close_terminal_run(TerminalRun *run) {
    for (int *fd : {&run->out_fd, &run->terminal_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

} // namespace

// No account names it, and it differs from one test process to the next,
// so that no other test, nor a copy of this one run at the same time, runs
// a program as it.
uid_t queue_owner() {
    return 1'000'000 + static_cast<uid_t>(getpid());
}

// The user must change last: after setuid to an ordinary user the process may no longer drop its
// groups or change its group. It works only from a privileged process.
bool become_user(uid_t user) {
    return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0;
}

Server::~Server() {
    stop_server(this);
}

bool start_server(Server *server, const char *program, const ServerOptions &options) {
    return start_server(server, std::vector<std::string>{program}, options);
}

// True means only that the fork worked. A failed setup or exec shows up later as exit status 124
// to 127 and as the end of the output. The server must not still hold a running program, since its
// pid and descriptor are overwritten.
bool start_server(Server *server, const std::vector<std::string> &argv,
                  const ServerOptions &options) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    // O_NONBLOCK belongs to the open pipe end, so it survives dup2 and exec and the program's own
    // writes to a full pipe fail with EAGAIN. The read end kept by the test is unaffected.
    if (options.nonblocking_output && fcntl(out[1], F_SETFL, O_NONBLOCK) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    // Taken before the fork, as getpid in the child would give another number than the one the
    // test gets from queue_owner.
    const uid_t owner = queue_owner();
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (pid == 0) {
        const int out_fd = options.out_path != nullptr
                               ? open(options.out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600)
                               : out[1];
        // The copy made by dup2 does not carry O_CLOEXEC, so descriptor 1 outlives exec while both
        // original pipe ends close by themselves.
        if (out_fd < 0 || dup2(out_fd, 1) < 0) {
            _exit(124);
        }
        // The 0 is only a filler for an unset option; the limit is applied only when the option
        // has a value.
        const rlimit file_size{options.file_size_limit.value_or(0),
                               options.file_size_limit.value_or(0)};
        if (options.file_size_limit && setrlimit(RLIMIT_FSIZE, &file_size) != 0) {
            _exit(124);
        }
        // Both the signal mask and an ignored signal survive exec, so the program begins with
        // these settings already in force.
        if (options.carriers_blocked) {
            sigset_t both;
            sigemptyset(&both);
            sigaddset(&both, SIGUSR1);
            sigaddset(&both, SIGUSR2);
            sigprocmask(SIG_BLOCK, &both, nullptr);
        }
        if (options.sigpipe_ignored) {
            signal(SIGPIPE, SIG_IGN);
        }
        // no_signal_queue wins over signal_queue_limit. The kernel counts queued signals per real
        // user, so a user that runs nothing else keeps other processes out of the count.
        const rlim_t queue = options.no_signal_queue ? 0 : options.signal_queue_limit.value_or(0);
        const rlimit queue_limit{queue, queue};
        if ((options.no_signal_queue || options.signal_queue_limit) &&
            setrlimit(RLIMIT_SIGPENDING, &queue_limit) != 0) {
            _exit(125);
        }
        // Comes after the limits, because an ordinary user could not raise a hard limit.
        if ((options.as_nobody && !become_nobody()) ||
            (options.as_queue_owner && !become_user(owner))) {
            _exit(126);
        }
        exec_or_die(argv);
    }
    // The write end must be closed here, or the pipe would never report its end after the program
    // exits.
    close(out[1]);
    server->pid = pid;
    server->out_fd = out[0];
    server->unread.clear();
    return true;
}

// Returns a line without its newline and keeps the rest for the next call: from "ab\ncd" it
// returns "ab" and leaves "cd" in unread. On timeout or at the end of output the result is empty
// and an unfinished line stays in unread.
std::optional<std::string> read_line(Server *server, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const std::size_t end = server->unread.find('\n');
        if (end != std::string::npos) {
            std::string line = server->unread.substr(0, end);
            server->unread.erase(0, end + 1);
            return line;
        }
        if (!readable(server->out_fd, ms_left(deadline)) ||
            !read_some(server->out_fd, &server->unread)) {
            return std::nullopt;
        }
    }
}

// Bytes already read but not yet handed out count as output. So does the end of the pipe, which
// means a program that has exited is not quiet.
bool stays_quiet(Server *server, int quiet_ms) {
    return server->unread.empty() && !readable(server->out_fd, quiet_ms);
}

// Compares the bytes waiting in the pipe with its capacity, without reading any: in a pipe of
// 65536 bytes, 65535 is not yet full. Text already moved to unread is not counted.
bool output_full_within(const Server *server, int timeout_ms) {
    const int capacity = fcntl(server->out_fd, F_GETPIPE_SZ);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int held = 0;
        if (capacity <= 0 || ioctl(server->out_fd, FIONREAD, &held) != 0) {
            return false;
        }
        if (held >= capacity) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// May be called again, also by the destructor after an explicit stop, since pid and out_fd are set
// to -1. The waitpid after SIGKILL keeps the child from staying behind as a zombie.
void stop_server(Server *server) {
    if (server->pid > 0) {
        kill(server->pid, SIGKILL);
        waitpid(server->pid, nullptr, 0);
        server->pid = -1;
    }
    if (server->out_fd >= 0) {
        close(server->out_fd);
        server->out_fd = -1;
    }
}

// Gives -1 both on timeout and when a signal ended the program; real exit statuses are 0 to 255.
// Once the program has ended it is reaped here, so a second call for the same pid cannot get its
// status.
int exit_status_within(pid_t pid, int timeout_ms) {
    int status = 0;
    if (!wait_exit(pid, Clock::now() + std::chrono::milliseconds(timeout_ms), &status)) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool wait_in_call(pid_t pid, long call, int timeout_ms) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    // The file starts with the number of the call the process is blocked in. The trailing space
    // makes the match exact: "7 " does not match a line starting with "73 ".
    const std::string prefix = std::to_string(call) + " ";
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::FILE *file = std::fopen(path.c_str(), "r");
        char text[64] = {};
        const bool read = file != nullptr && std::fgets(text, sizeof text, file) != nullptr;
        if (file != nullptr) {
            std::fclose(file);
        }
        if (read && std::string(text).rfind(prefix, 0) == 0) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<char> process_state(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return std::nullopt;
    }
    char state = 0;
    // Skips the pid and the name in parentheses, so "1234 (cat) S" gives 'S'. Skipped fields are
    // not counted, hence the comparison with 1.
    const bool read = std::fscanf(file, "%*d (%*[^)]) %c", &state) == 1;
    std::fclose(file);
    return read ? std::optional<char>(state) : std::nullopt;
}

bool wait_for_state(pid_t pid, char state, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // An unreadable entry gives an empty optional, which differs from every state, so a process
    // that is gone is waited for until the timeout.
    while (process_state(pid) != state) {
        if (ms_left(deadline) == 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Started::~Started() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (const int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// O_CLOEXEC on all pipes matters most for the input: if the program inherited the write end of its
// own stdin, close_input would never give it an end of file.
bool start_program(Started *started, const std::vector<std::string> &argv, const Options &options) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    // Closed before the fork so that neither process holds a read end. Writes by the program to
    // its stderr then raise SIGPIPE or fail with EPIPE.
    if (options.err_unread) {
        close(err[0]);
        err[0] = -1;
    }
    int in[2] = {-1, -1};
    if (options.in_pipe && pipe2(in, O_CLOEXEC) != 0) {
        for (const int fd : {out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int out_fd = options.out_path != nullptr ? open(options.out_path, O_WRONLY) : out[1];
        // in_pipe takes precedence over in_path, and without either the program reads an immediate
        // end of file instead of the input of the test.
        const int in_fd = options.in_pipe              ? in[0]
                          : options.in_path != nullptr ? open(options.in_path, O_RDONLY)
                                                       : open("/dev/null", O_RDONLY);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err[1], 2);
        no_core_files();
        // Must precede become_nobody, as unshare and mount need privileges that the change of user
        // gives up.
        if (options.proc_hidden != 0 && !hide_proc_entry(options.proc_hidden)) {
            _exit(125);
        }
        if (options.as_nobody && !become_nobody()) {
            _exit(126);
        }
        if (options.stdin_closed) {
            close(0);
        }
        if (options.file_size_limit) {
            const rlimit size_limit{*options.file_size_limit, *options.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &size_limit) != 0) {
                _exit(125);
            }
        }
        // After PTRACE_TRACEME a successful exec stops the program with SIGTRAP before its first
        // instruction. The parent handles that stop in halt_at_start, once the pid is stored in
        // started.
        if (options.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(124);
        }
        exec_or_die(argv);
    }
    close(out[1]);
    close(err[1]);
    if (in[0] >= 0) {
        close(in[0]);
    }
    started->pid = pid;
    started->in_fd = in[1];
    started->out_fd = out[0];
    started->err_fd = err[0];
    if (pid < 0) {
        close(out[0]);
        started->out_fd = -1;
        return false;
    }
    return !options.traced || halt_at_start(started);
}

// A program that has stopped reading its input must not end the test.
bool write_input(Started *started, const std::string &text) {
    // With SIGPIPE ignored, writing to a pipe without a reader fails with EPIPE and this returns
    // false. The setting covers the whole process and remains after the return. There is no
    // timeout: write blocks while the pipe is full.
    signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(started->in_fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

void close_input(Started *started) {
    if (started->in_fd >= 0) {
        close(started->in_fd);
        started->in_fd = -1;
    }
}

// Drains both pipes together, since a program blocked on a full stderr would never finish its
// stdout. A program that reads to the end of an input pipe needs close_input first, as this leaves
// in_fd open.
Run finish_program(Started *started, int timeout_ms) {
    Run run;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd watch[2] = {{started->out_fd, POLLIN, 0}, {started->err_fd, POLLIN, 0}};
    std::string *into[2] = {&run.out, &run.err};
    int open_pipes = (started->out_fd >= 0 ? 1 : 0) + (started->err_fd >= 0 ? 1 : 0);
    while (open_pipes > 0 && poll(watch, 2, ms_left(deadline)) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (watch[i].fd >= 0 && watch[i].revents != 0 && !read_some(watch[i].fd, into[i])) {
                watch[i].fd = -1;
                --open_pipes;
            }
        }
    }
    int status = 0;
    // Reached when both pipes have ended or time is up, for instance when a grandchild still holds
    // a pipe. Exit status 3 gives finished true, 3 and 0; death by SIGKILL gives false, -1 and 9.
    // If the program still runs, pid is kept so that the destructor kills it.
    if (started->pid > 0 && wait_exit(started->pid, deadline, &status)) {
        run.finished = WIFEXITED(status);
        run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.end_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        started->pid = -1;
    }
    return run;
}

Run run_program(const std::vector<std::string> &argv, int timeout_ms, const Options &options) {
    // Being local, this kills a program that outlives the timeout and closes the pipes on return.
    Started started;
    if (!start_program(&started, argv, options)) {
        return Run{};
    }
    return finish_program(&started, timeout_ms);
}

TerminalRun::~TerminalRun() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close_terminal_run(this);
}

// Only stderr goes to the terminal; stdout has a pipe of its own and stdin is inherited from the
// test. Raw mode keeps the terminal from turning "\n" into "\r\n", so the text arrives as the
// program wrote it.
bool start_on_terminal(TerminalRun *run, const std::vector<std::string> &argv,
                       unsigned short columns) {
    termios raw{};
    cfmakeraw(&raw);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    int terminal = -1;
    int terminal_side = -1;
    if (openpty(&terminal, &terminal_side, nullptr, &raw, &size) != 0) {
        return false;
    }
    // openpty sets no close-on-exec flag, so it is added here. A stray copy of terminal_side in
    // another program would keep the terminal from ever reporting its end.
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    fcntl(terminal_side, F_SETFD, FD_CLOEXEC);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(terminal);
        close(terminal_side);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(terminal_side, 2);
        no_core_files();
        exec_or_die(argv);
    }
    close(out[1]);
    close(terminal_side);
    run->pid = pid;
    run->out_fd = out[0];
    run->terminal_fd = terminal;
    if (pid < 0) {
        close_terminal_run(run);
        return false;
    }
    return true;
}

// Changes the width the program gets when it next asks its stderr for the size; the 24 rows match
// start_on_terminal.
bool resize_terminal(TerminalRun *run, unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    return ioctl(run->terminal_fd, TIOCSWINSZ, &size) == 0;
}

// Searches all terminal text gathered so far, so a needle seen earlier succeeds at once. Stdout is
// drained as well, to keep the program from blocking on a full pipe before it writes the needle.
bool wait_for_terminal(TerminalRun *run, const std::string &needle, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int fds[2] = {run->out_fd, run->terminal_fd};
    std::string *into[2] = {&run->out, &run->terminal};
    while (run->terminal.find(needle) == std::string::npos && fds[1] >= 0 &&
           ms_left(deadline) > 0) {
        read_both(fds, into, ms_left(deadline));
    }
    // read_both may have closed a descriptor and set its copy to -1; without copying back, the
    // number would be closed a second time later.
    run->out_fd = fds[0];
    run->terminal_fd = fds[1];
    return run->terminal.find(needle) != std::string::npos;
}

// The result holds everything gathered since the start, including what wait_for_terminal read,
// with the terminal text as err. One deadline covers both reading and exit, and a program still
// running after it is killed and reaped here.
Run finish_on_terminal(TerminalRun *run, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int fds[2] = {run->out_fd, run->terminal_fd};
    std::string *into[2] = {&run->out, &run->terminal};
    // The terminal reports its end only once the program and every process
    // it started have closed it.
    while ((fds[0] >= 0 || fds[1] >= 0) && ms_left(deadline) > 0) {
        read_both(fds, into, ms_left(deadline));
    }
    run->out_fd = fds[0];
    run->terminal_fd = fds[1];
    close_terminal_run(run);
    Run done;
    done.out = run->out;
    done.err = run->terminal;
    int status = 0;
    if (run->pid > 0 && wait_exit(run->pid, deadline, &status)) {
        done.finished = WIFEXITED(status);
        done.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        done.end_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    } else if (run->pid > 0) {
        kill(run->pid, SIGKILL);
        waitpid(run->pid, nullptr, 0);
    }
    run->pid = -1;
    return done;
}

Shell::~Shell() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (terminal_fd >= 0) {
        close(terminal_fd);
    }
}

bool start_shell(Shell *shell) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    const char *path = std::getenv("PATH");
    // Built before the fork, so the child only has to exec. The fixed environment and the skipped
    // startup files give the same "$ " prompt whatever the user's own settings are.
    const std::string path_setting =
        std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin");
    const char *args[] = {"bash", "--norc", "--noprofile", "-i", nullptr};
    const char *environment[] = {path_setting.c_str(), "PS1=$ ", "TERM=dumb", nullptr};
    int terminal = -1;
    // forkpty makes the terminal the child's controlling terminal and its stdin, stdout and
    // stderr, which interactive job control in the shell relies on.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    if (pid == 0) {
        no_core_files();
        execvpe(args[0], const_cast<char **>(args), const_cast<char **>(environment));
        _exit(127);
    }
    if (pid < 0) {
        return false;
    }
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    shell->pid = pid;
    shell->terminal_fd = terminal;
    return true;
}

bool type_line(Shell *shell, const std::string &line) {
    const std::string typed = line + "\n";
    return write(shell->terminal_fd, typed.data(), typed.size()) ==
           static_cast<ssize_t>(typed.size());
}

// Looks only at screen text from the offset on. Taking screen.size() before type_line and passing
// it here leaves out older output, though the echo of the typed line can still match. False comes
// early if the shell closes the terminal before the needle appears.
bool wait_for_shell(Shell *shell, const std::string &needle, int timeout_ms, std::size_t from) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (shell->screen.find(needle, from) == std::string::npos && ms_left(deadline) > 0) {
        if (readable(shell->terminal_fd, ms_left(deadline)) &&
            !read_some(shell->terminal_fd, &shell->screen)) {
            return false;
        }
    }
    return shell->screen.find(needle, from) != std::string::npos;
}

std::optional<unsigned long> status_mask(pid_t pid, const std::string &name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return std::nullopt;
    }
    // The space matches the tab in the file, so "ShdPnd:\t0000000000000200" gives 0x200, the bit
    // of signal 10. name becomes part of a scanf format and so must not contain a percent sign.
    const std::string pattern = name + ": %lx";
    std::optional<unsigned long> mask;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long value = 0;
        if (std::sscanf(line, pattern.c_str(), &value) == 1) {
            mask = value;
            break;
        }
    }
    std::fclose(file);
    return mask;
}

// Signals sent to the whole process are in ShdPnd, those aimed at the one thread in SigPnd. A
// process that cannot be read counts as having none pending.
bool any_pending(pid_t pid, unsigned long signals) {
    const std::optional<unsigned long> process = status_mask(pid, "ShdPnd");
    const std::optional<unsigned long> thread = status_mask(pid, "SigPnd");
    return ((process.value_or(0) | thread.value_or(0)) & signals) != 0;
}

bool bit_pending(pid_t pid) {
    return any_pending(pid, mask_bit(SIGUSR1) | mask_bit(SIGUSR2));
}

bool wait_for_pending_bit(pid_t pid, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!bit_pending(pid)) {
        if (ms_left(deadline) == 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Looks only at ShdPnd, where kill puts its signals. True means the signal is no longer pending,
// not that a handler has finished. Unlike wait_for_pending_bit, it fails at once when the status
// cannot be read.
bool wait_until_taken(pid_t pid, int sig_num, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const std::optional<unsigned long> pending = status_mask(pid, "ShdPnd");
        if (!pending) {
            return false;
        }
        if ((*pending & mask_bit(sig_num)) == 0) {
            return true;
        }
        if (ms_left(deadline) == 0) {
            return false;
        }
        // send_bits waits here once per bit, so a longer sleep would add up over a long string.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Sends "101" as SIGUSR1, SIGUSR2, SIGUSR1. Each must be taken before the next goes out: a second
// SIGUSR1 would merge with one still pending, and two different pending signals could arrive in
// another order. On false, earlier bits have already been delivered.
bool send_bits(pid_t pid, const std::string &bits) {
    for (const char bit : bits) {
        const int sig_num = bit == '1' ? SIGUSR1 : SIGUSR2;
        if (kill(pid, sig_num) != 0 || !wait_until_taken(pid, sig_num, 5'000)) {
            return false;
        }
    }
    return true;
}

} // namespace runner
