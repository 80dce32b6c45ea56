#ifndef SELF_RECEIVER_HPP
#define SELF_RECEIVER_HPP

// The test process as the client's receiving end: the carriers are blocked
// in every thread from before main, and a thread of the process takes them
// with sigtimedwait and records each one, so that the values a send made
// are checked one by one. The client counts a blocked signal as received and
// watches the pending set of the whole process, as it does a receiver that
// takes the signals with sigwait.

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "client.hpp"
#include "error_output.hpp"

namespace self_test {

// One signal as the receiver took it: the 7-bit wire's mark or the queued
// wire's value in value, the wide wire's bytes in wide.
struct Taken {
    int signo;
    int code;
    pid_t sender;
    std::uint64_t value;
    std::string wide;
    bool wide_framed;
};

// The kind and what it carries; its code and sender are checked apart.
bool operator==(const Taken &a, const Taken &b);
void PrintTo(const Taken &taken, std::ostream *out);

constexpr std::size_t never = SIZE_MAX;

// The server's status page as this process holds it: the send-lock file,
// sealed and mapped, with the header filled and magic stored last.
class Page {
  public:
    explicit Page(std::uint32_t wires);
    ~Page();
    Page(const Page &) = delete;
    Page &operator=(const Page &) = delete;

    // A line written whole: its record, then lines_written, then the wake.
    void write_line(std::int32_t sender, std::uint64_t length);
    // The output failed for good with reason (an errno).
    void fail_output(int reason);
    void hold_bytes(std::uint64_t bytes);

  private:
    void wake();

    int fd_ = -1;
    t_status_page *page_ = nullptr;
};

// What the receiver, as the server, makes of a message once its end is
// taken: the line's record; one a byte longer (unmarked text before it
// joined it) or shorter (a byte of it lost); nothing; or an output failure.
enum class Print { printed, longer, shorter, unprinted, output_fails };

// What the receiver does once it has taken a number of signals: send the
// process SIGINT, take no more (a stalled server), or let no signal be queued
// any more (RLIMIT_SIGPENDING of 0; at 0 before the receiver starts), for
// free_queue_ms when above 0. interrupt_ms above 0: SIGINT that long after
// the start, whatever was taken. batch_ms above 0: the receiver lets the
// signals wait that long and then takes every pending one at once, recording
// how many came together.
struct Plan {
    std::size_t interrupt_at = never;
    int interrupt_ms = 0;
    std::size_t stop_at = never;
    std::size_t fill_queue_at = never;
    int free_queue_ms = 0;
    int batch_ms = 0;
    Page *page = nullptr;
    Print print = Print::printed;
};

class Receiver {
  public:
    explicit Receiver(Plan plan = {});
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    // Ends the thread, then takes whatever is still pending into left().
    void stop();
    std::vector<Taken> taken();
    const std::vector<Taken> &left() const {
        return left_;
    }
    const std::vector<std::size_t> &batches() const {
        return batches_;
    }

  private:
    void run();
    bool take(int timeout_ms);
    void act(std::size_t count);
    void fill_queue();
    void print_line(const Taken &taken);

    Plan plan_;
    std::mutex mutex_;
    std::vector<Taken> taken_;
    std::vector<Taken> left_;
    std::vector<std::size_t> batches_;
    std::atomic<bool> ending_{false};
    bool filled_ = false;
    long filled_at_ms_ = 0;
    long started_ms_ = 0;
    bool interrupted_ = false;
    std::uint64_t message_length_ = 0;
    int bits_ = 0;
    char character_ = 0;
    std::thread thread_;
};

// The signals that carry a message, and SIGALRM's and the interrupts' absence
// from them: the receiver blocks everything, so that those land on the
// thread that sends.
sigset_t carriers();
Taken taken_from(const siginfo_t &info);

// RLIMIT_SIGPENDING's soft limit of the process, which bounds the signals
// queued for it; the hard limit stays.
void set_pending_limit(rlim_t soft);
void restore_pending_limit();

// The process named as the server and catching the queued wires' signals
// up to widest (never run, since they stay blocked), so that open_target
// takes it and chooses that wire.
void pose_as_server(e_wire widest = e_wire::wide);
// A link as the client's main makes it, then opened on the test process for
// the wire asked (the 7-bit one as --seven-bit asks it).
t_link fresh_link(bool seven_bit_asked);
t_link self_link(e_wire wire);

using client_test::error_output;

// What a message must produce on each wire, signal by signal: the 7-bit
// wire's carriers with their marks, then the terminator's; a queued wire's
// full values up to cut, then the end with the bytes from cut on. A whole
// message's end carries its last bytes, up to a full value.
std::vector<Taken> seven_bit_signals(const std::string &text);
std::vector<Taken> queued_signals(e_wire wire, const std::string &text, std::size_t cut);
std::vector<Taken> queued_signals(e_wire wire, const std::string &text);
std::size_t bytes_per_signal(e_wire wire);
// Of a queued wire's signal: whether it ends the message, and its bytes.
bool ends_message(const Taken &taken);

// The message's text as the taken signals carry it, for messages in checks.
std::string shown(const std::vector<Taken> &signals);

} // namespace self_test

#endif
