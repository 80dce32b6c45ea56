#ifndef CLIENT_HPP
#define CLIENT_HPP

// The client's own steps, shared by its sources and by no other program.

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/types.h>

#include "client_pace.hpp"
#include "status_page.hpp"

// A signal's bit in the masks of /proc/<pid>/status and stat.
constexpr std::uint64_t signal_bit(int sig_num) {
    return 1UL << (sig_num - 1);
}

// The progress line on a terminal's error output; shown_length is how many
// columns of it are on the screen, 0 when none are.
struct s_progress {
    bool on_terminal;
    std::int64_t started_ns;
    std::int64_t next_ns;
    std::size_t total;
    std::size_t shown_length;
};
typedef struct s_progress t_progress;

// The whole of a /proc file as last read, NUL-terminated; the block only
// grows, so that the reads of one send allocate once.
struct s_proc_text {
    char *text;
    std::size_t capacity;
};
typedef struct s_proc_text t_proc_text;

// Where the client sees that the server has taken a signal: in the pending
// set of its only thread (stat), in the set pending for the whole process
// (status), or in either, sent to the thread or to the process, which only
// status shows together.
enum class e_watch { main_thread, whole_process, either };

// The wire a message goes over: seven signals a character, a queued signal
// for every three bytes, or a wide one for every 28 (see velnor.hpp).
enum class e_wire { seven_bit, queued, wide };

// A line sent whose record on the server's status page has not been seen:
// its number among the lines of standard input (0 for the command line's
// message), its length, and lines_written as read before its first signal.
struct s_sent_line {
    std::size_t line;
    std::size_t length;
    std::uint64_t floor;
};
typedef struct s_sent_line t_sent_line;

// The lines sent and not yet seen printed, oldest first, in a ring no longer
// than the page's records, since a line's record is overwritten once that
// many more have been written; next_number is the next record to look at and
// printed counts the lines seen printed.
constexpr std::uint32_t sent_lines_most = records_that_fit(status_page_size);

struct s_sent_lines {
    t_sent_line lines[sent_lines_most];
    std::size_t oldest;
    std::size_t count;
    std::uint64_t next_number;
    std::size_t printed;
};
typedef struct s_sent_lines t_sent_lines;

// The soft limit of pending signals of the server's user, read at the first
// full queue: unknown until then, or when /proc does not tell it.
enum class e_queue_limit { unknown, unread, zero, above_zero };

// The process checked at the start, so that a process id given to another
// process meanwhile is never signalled: its pidfd (-1 where the kernel has
// none), whether a signal can be sent to its thread, its /proc files (-1
// when not open), where its pending signals are watched, and the text of
// the file last read.
struct s_target {
    int pid;
    int pidfd;
    bool thread_signals;
    int status_fd;
    int stat_fd;
    e_watch watch;
    t_proc_text file;
};
typedef struct s_target t_target;

// The send lock's descriptor, and the server's status page mapped
// read-only through it; page null for a server of another make.
// page_records is the count checked when it was mapped, which the server
// may not change under the client.
struct s_lock {
    int fd;
    const t_status_page *page;
    std::size_t page_length;
    std::uint32_t page_records;
};
typedef struct s_lock t_lock;

// The wire and its signals in flight. seven_bit_asked: the 7-bit wire
// whatever the server takes; queue_refused: the first queued signal could
// not be had, so the 7-bit wire took over. marked_bits: the kernel takes
// each bit's mark (see velnor.hpp) along; self and self_uid, read once, go
// into every signal's information. On the queued wires: a signal has been
// queued in this run, how many have been since the server was last seen to
// have taken them all, and when the last went.
struct s_flight {
    e_wire wire;
    bool seven_bit_asked;
    bool queue_refused;
    bool marked_bits;
    pid_t self;
    uid_t self_uid;
    e_queue_limit queue_limit;
    bool queued_proven;
    unsigned int in_flight;
    std::int64_t last_sent_ns;
};
typedef struct s_flight t_flight;

// What the user is told: the line of standard input being sent, counted
// from 1 (0 for the command line's message), the progress line, and
// whether the stall notice has been given.
struct s_report {
    std::size_t line;
    t_progress progress;
    bool stall_told;
};
typedef struct s_report t_report;

// The whole client, for main and the steps that tell of the lines sent.
struct s_link {
    t_target target;
    t_lock lock;
    t_flight flight;
    t_report report;
    t_sent_lines sent;
};
typedef struct s_link t_link;

// Every step before and during the send ends in one of these; interrupted
// means that its line is out and the client ends by the recorded signal;
// stalled, that it was interrupted while the server took no signal, and
// ends without finishing the character.
// queue_full, that it was interrupted while the receiving user's queue of
// signals had no room; unqueued, that the first queued signal could not be
// had, and the 7-bit wire takes over; gone, that the server ended while
// watched, told by a step that knows the lines sent (put_if_gone).
enum class e_outcome { done, failed, interrupted, stalled, queue_full, unqueued, gone };

// Error output (client_error.cpp): each line formatted whole and written at
// once, so that no other output lands inside it on a shared terminal.
// put_error clears the report's progress line first (report null before the
// send has one); put_text writes the progress line itself.
void put_error(t_report *report, const char *format, ...) __attribute__((format(printf, 2, 3)));
void put_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
void put_cannot_signal(t_report *report, int server_pid, int reason);
// Before the first signal: without its /proc files the client can neither
// tell a server nor pace the send.
void put_unreadable_target(t_report *report, int server_pid, const char *file, const char *reason);
void put_lost_check(t_report *report, int server_pid, const char *file, const char *reason);
void put_stall_notice(t_report *report, int server_pid);
void put_queue_full_notice(t_report *report, int server_pid);
// With how many lines of standard input went whole, where they are sent.
void put_interrupted(t_link *link, std::size_t arrived, std::size_t total);
void put_lines_interrupted(t_link *link, std::size_t lines);
void put_interrupted_unsent(t_link *link, std::size_t total);
void put_stalled_interrupt(t_report *report, int server_pid);
// On a queued wire: queued bytes of the message wait for the server, with
// its end, or without it.
void put_queued_rest_interrupt(t_report *report, int server_pid);
void put_queued_stalled_interrupt(t_report *report, int server_pid, std::size_t queued);
void put_queue_full_interrupt(t_report *report, int server_pid);
// The server has the oldest line sent and has not printed it: it failed its
// output (reason, an errno), ended, printed another text for it (length
// bytes), has printed nothing for a while (output: where its output goes),
// or the client was interrupted while it held the lines (bytes_held of the
// only one, 0 where the page does not tell).
void put_output_failed(t_link *link, int reason);
// The server gone while the client watched it: with its reason where its
// page tells that its output failed.
void put_server_gone(t_link *link);
// The outcome gone told so, as failed; any other passes as it is.
e_outcome put_if_gone(t_link *link, e_outcome outcome);
void put_server_ended_unprinted(t_link *link);
void put_printed_otherwise(t_link *link, std::uint64_t length);
void put_print_stall_notice(t_report *report, int server_pid, const char *output);
void put_held_interrupt(t_link *link, std::uint64_t bytes_held);
// More lines were written than the page keeps between two looks.
void put_lines_unseen(t_link *link);

// What the command line asks for (client_arguments.cpp)
enum class e_request { send, usage, help, version, unknown_option };

struct s_request {
    e_request kind;
    bool from_stdin;
    bool seven_bit;
    const char *pid_text;
    // Null when the messages come from standard input.
    const char *message;
    // The option that ended the reading, --help or --version among them.
    const char *option;
};
typedef struct s_request t_request;

t_request read_request(int ac, char **av);
int parse_pid(const char *text);
// Where the first byte is that no wire carries (0) or that the 7-bit wire
// cannot carry (128 and up); length when there is none.
std::size_t first_unsendable(const char *text, std::size_t length, bool seven_bit);

// A message: its text and its length.
struct s_text {
    const char *text;
    std::size_t length;
};
typedef struct s_text t_text;

// Standard input, read in one growing block, with the lines handed out so
// far: from start to end is read and not yet handed out, and up to scanned
// holds no newline.
struct s_line_reader {
    int fd;
    char *block;
    std::size_t capacity;
    std::size_t start;
    std::size_t scanned;
    std::size_t end;
    bool at_end;
    std::size_t number;
};
typedef struct s_line_reader t_line_reader;

enum class e_line { line, end, interrupted, failed };

// The next line without its newline, valid until the next call; a last line
// without a newline is a line too. Failed with errno set.
e_line next_line(t_line_reader *reader, t_text *line);
void free_line_reader(t_line_reader *reader);

// What ends a message or the input before it is sent (client_error.cpp)
void put_unsendable(t_link *link, std::size_t at, unsigned char value);
// Standard input read no further: interrupted or failed, with its line.
e_outcome put_unread_input(t_link *link, e_line read);

// Interrupts (client_interrupt.cpp)
void install_interrupt_handlers();
int recorded_interrupt();
// A ppoll of count descriptors for up to timeout_ns (-1: no end), made
// only when no interrupt is recorded, with the interrupts let in only
// during the wait: one that comes at any moment ends it at once. -1 with
// errno EINTR when interrupted.
int wait_unless_interrupted(pollfd *fds, nfds_t count, std::int64_t timeout_ns);
[[noreturn]] void end_by_signal(int sig_num);

// The waits whose lengths the pace sets (client_pace.cpp)
// The default timer slack stretches a sleep of microseconds to several
// times that.
void sharpen_timers();
void spin_until(std::int64_t until_ns);
// An interrupt that comes before it or during it cuts it short, so that its
// caller sees the signal at once.
void nap(std::int64_t ns);
// SIGALRM, whose handler only cuts a blocking call short, every every_ns
// from now until stop_wakeups.
void start_wakeups(std::int64_t every_ns);
void stop_wakeups();
// A wait that has lasted waited_ns: the stall notice once, then a nap that
// grows with it.
void go_on_waiting(int server_pid, t_report *report, std::int64_t waited_ns);

// Reading /proc (client_proc.cpp): the files, then the fields of status and
// stat.
int open_proc_file(int pid, const char *name);
bool proc_file_owner(int pid, const char *name, uid_t *owner);
bool is_own_proc();
bool read_proc_file(int fd, t_proc_text *into);
void free_proc_text(t_proc_text *text);
bool status_hex(const char *status, const char *name, std::uint64_t *value);
bool status_decimal(const char *status, const char *name, long *value);
bool status_state(const char *status, char *state);
bool stat_state_and_pending(const char *stat, char *state, std::uint64_t *pending);
bool is_gone_state(char state);
// The soft column of "Max pending signals" in /proc/<pid>/limits,
// "unlimited" as the largest value; false when it cannot be read.
bool pending_signals_limit(int pid, t_proc_text *file, unsigned long *limit);

// The process checked and signalled (client_pidfd.cpp)
bool open_pidfd(t_target *target);
int signal_server(const t_target *target, int sig_num);
// One bit, its mark (marked_bit in velnor.hpp) along where the kernel takes it.
int signal_marked(const t_target *target, t_flight *flight, int sig_num, int mark);
// One signal of the queued wire carrying value (queued_value in velnor.hpp).
int signal_queued(const t_target *target, const t_flight *flight, std::uint64_t value);
// One signal of the wide wire carrying count bytes, at most 28 (velnor.hpp).
int signal_wide(const t_target *target, const t_flight *flight, const unsigned char *bytes,
                unsigned int count, bool first, bool end);

// The target check and the choice of watch (client_target.cpp)
e_outcome open_target(t_link *link);
// A /proc file of the target that cannot be read: gone with its process, or
// else the client sends nothing.
e_outcome refuse_unreadable(const t_target *target, t_report *report, const char *file,
                            const char *reason);
void close_target(t_target *target);
// A link to server_pid with nothing open yet, on the 7-bit wire until the
// target's check chooses; closed whole, the target and the lock, at the end.
t_link new_link(int server_pid, bool seven_bit_asked);
void close_link(t_link *link);

// The send lock (client_lock.cpp), and with it the status page where the
// server has one.
e_outcome open_send_lock(const t_target *target, t_lock *lock, t_report *report);
e_outcome take_send_lock(const t_lock *lock, t_report *report);
void give_up_send_lock(const t_lock *lock);
// Closing the descriptor releases the lock.
void close_send_lock(t_lock *lock);

// The server's status page (client_page.cpp): mapped read-only from the
// lock file fd and checked as text from another process; null, with nothing
// mapped, when it is no page of this make. length: how much is mapped;
// records: the count of line records checked.
const t_status_page *map_status_page(int fd, std::size_t *length, std::uint32_t *records);
void unmap_status_page(t_lock *lock);
// A record read whole (seqlock); false while the server rewrites it, or when
// it holds another line than number.
struct s_seen_record {
    std::int32_t sender;
    std::uint64_t length;
    std::uint32_t ended;
};
typedef struct s_seen_record t_seen_record;
bool read_line_record(const t_lock *lock, std::uint64_t number, t_seen_record *seen);
std::uint64_t page_lines_written(const t_lock *lock);

// Exit 0 means printed (client_printed.cpp): the lines sent, watched on the
// status page until the server has written them.
// After a line's end has been taken; floor is lines_written as read under
// the lock before the line's first signal; line as in t_report.
void note_sent(const t_lock *lock, t_sent_lines *sent, std::size_t line, std::size_t length,
               std::uint64_t floor);
// Before a line of standard input: the oldest is waited for only when the
// ring of lines sent is full.
e_outcome make_room_for_line(t_link *link);
// Until every line noted is printed, or the server can print them no more.
e_outcome wait_until_printed(t_link *link);
// The lines seen printed by now, counting the records written since the
// last look, and the first line not seen printed: the oldest noted, else
// the line being sent.
std::size_t lines_printed(const t_link *link);
std::size_t first_unprinted(const t_link *link);

// The server's pending signals watched (client_watch.cpp)
e_outcome confirm_target(t_link *link);
// Before the first bit: until the server has taken a bit that another sender left.
e_outcome wait_for_left_bit(t_link *link);
// Until none of signals, sent at since_ns, waits for the server any more,
// where the watch sees them. These two leave a server gone to their caller,
// which knows the lines to name (put_if_gone).
e_outcome wait_until_taken(t_target *target, t_report *report, e_watch where, std::uint64_t signals,
                           std::int64_t since_ns);
// After the terminator: whether the server was still there to take it.
e_outcome confirm_delivered(t_target *target, t_report *report);

// One message over the link's wire, with its progress line and its end
// (client_message.cpp)
e_outcome send_message(t_link *link, t_text msg);
// Where the first byte is that the flight's wire cannot carry; msg.length
// when there is none.
std::size_t first_unsendable_on(const t_flight *flight, t_text msg);

// The 7-bit wire (client_seven_bit.cpp): the seven bits of c, the first
// marked as the message's when first_of_message.
e_outcome send_char(t_target *target, t_flight *flight, t_report *report, char c,
                    bool first_of_message);

// The queued wires (client_queued.cpp): count bytes, at most what one
// signal of the flight's wire carries, marked as the message's first and as
// its end as asked.
e_outcome send_queued(t_target *target, t_flight *flight, t_report *report, const char *bytes,
                      std::size_t count, bool first, bool end);
// Until the server has taken every queued signal sent.
e_outcome drain_queued(t_target *target, t_flight *flight, t_report *report);
// The signal of a queued wire.
int queued_wire_signal(e_wire wire);

// The progress line's text, in its longest form that fits in limit columns
// (client_progress_line.cpp), named as the program was started; null when
// memory runs out.
[[nodiscard]] char *fitted_progress(const t_progress *progress, std::size_t sent,
                                    std::int64_t elapsed_ns, std::size_t limit);
[[nodiscard]] char *fitted_waiting(std::size_t limit);

// The progress line on the terminal (client_progress.cpp)
void start_progress(t_progress *progress, std::size_t total);
void show_progress(t_progress *progress, std::size_t sent);
// While waiting to send, after start_progress(progress, 0); clear it before
// starting the send's own line.
void show_waiting(t_progress *progress);
void clear_progress(t_progress *progress);

#endif
