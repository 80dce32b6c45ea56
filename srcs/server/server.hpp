#ifndef SERVER_HPP
#define SERVER_HPP

// The server's own steps, shared by its sources and its tests: the handlers,
// the main loop's pass, its rest while idle and its last line.

#include <csignal>
#include <cstdint>
#include <sys/types.h>

#include "server_handover.hpp"
#include "status_page.hpp"
#include "velnor.hpp"

// The handlers are installed with SA_SIGINFO: context is the ucontext_t
// whose mask the kernel restores when they return.
void sig_handler_1(int sig_num, siginfo_t *info, void *context);
void sig_handler_2(int sig_num, siginfo_t *info, void *context);
// The queued and the wide signals' handler, run only inside the idle sleep:
// up to three or 28 bytes a signal.
void sig_handler_queued(int sig_num, siginfo_t *info, void *context);
void init_message();
// False once a message cannot be printed for good, with errno telling why.
bool concat_msg();
// After concat_msg, the values of the queued carriers that wait in the
// kernel, taken by the main loop itself; false as for concat_msg.
bool take_queued_values();

// The steps of a text that both the ring's runs and the main loop's own
// values take (server_message.cpp): a run of bytes, a heap string that the
// text takes over (null when memory refused it); the line that a terminator
// from sender ends (0: unknown), and the unfinished text that a message's
// start ends as a line cut; each false when the output has failed for good.
// release_text frees every piece of the text.
void append_run(char *piece);
bool finish_message(pid_t sender);
bool end_unfinished_message();
void release_text();

// Whether the wide wire's bytes arrive here as sent (server_wide_self_test.cpp);
// runs with the wide signal blocked, before the handlers are installed.
bool wide_self_test_passes();

// The anonymous file whose flock the clients take, and the status page at
// its start when it could be made (server_status_page.cpp): page is null
// then, and the file the bare lock.
struct s_status_file {
    int fd;
    t_status_page *page;
};
typedef struct s_status_file t_status_file;

extern t_status_file status_file;

void make_status_page();
// Its size under a file-size limit of soft_limit bytes; 0 when no record
// would fit.
std::uint32_t status_page_bytes(std::uint64_t soft_limit);
// What the main loop tells the page (server_status_publish.cpp), each a
// step without a system call but the wake of the waiters on changes: a line
// written whole, its newline's write returned; the bytes of the message in
// progress held; the output's failure for good.
void publish_line(std::uint32_t ended, pid_t sender, std::uint64_t length);
void publish_bytes_held(std::uint64_t bytes);
void publish_output_error(int error);

// When the main loop last saw a signal come or a character wait
// (server_idle.cpp).
struct s_idle_watch {
    unsigned int signals_seen;
    std::int64_t since_ns;
};
typedef struct s_idle_watch t_idle_watch;

void start_idle_watch(t_idle_watch *watch);
// Called after every pass: sleeps until the next signal once none has come
// for a while, so that a server without senders costs no processor time.
void rest_when_idle(t_idle_watch *watch);

// The server's last line, on standard error, when its output has failed for
// good with errno telling why; returns the exit status that says so.
int report_output_failure();

#endif
