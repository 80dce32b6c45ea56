#ifndef CLIENT_HPP
#define CLIENT_HPP

// The client's own steps, shared by its sources and by no other program.

#include <cstddef>

constexpr long ns_per_s = 1'000'000'000L;

// The progress line on a terminal's error output; shown_length is how many
// columns of it are on the screen, 0 when none are.
struct s_progress {
    bool on_terminal;
    long started_ns;
    long next_ns;
    std::size_t total;
    std::size_t shown_length;
};
typedef struct s_progress t_progress;

// Where the server's pending signals can be watched; fd is -1 when they
// cannot, and the fixed pause alone paces the sending.
struct s_link {
    int server_pid;
    int status_fd;
    t_progress progress;
};
typedef struct s_link t_link;

// Error output (client_error.cpp)
void put_error(const char *text);
void put_error_number(long n);

// Command-line checks (client_arguments.cpp)
int parse_pid(const char *text);
bool is_seven_bit_text(const char *msg);

// Pacing and the delivery check (client_delivery.cpp)
void sharpen_pause();
long now_ns();
int open_status(int server_pid);
bool send_signal(t_link *link, int sig_num);

// The progress line (client_progress.cpp)
void start_progress(t_progress *progress, std::size_t total);
void show_progress(t_progress *progress, std::size_t sent);
// While waiting to send, after start_progress(progress, 0); clear it before
// starting the send's own line.
void show_waiting(t_progress *progress);
void clear_progress(t_progress *progress);

#endif
