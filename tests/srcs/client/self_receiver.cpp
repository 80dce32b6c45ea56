/*
 * Makes the test process both ends of a send: the client code sends to its own process id, and a
 * Receiver's thread takes the blocked signals and records them as Taken values. Tests compare
 * those with the lists that seven_bit_signals and queued_signals build. A Plan can make the
 * receiver stall, interrupt or refuse queueing, and one with a Page also makes it report lines
 * there as the server would. Only taken() locks, so left() and batches() are to be read after
 * stop().
 */
#include "self_receiver.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "velnor.hpp"

namespace self_test {
namespace {

// Before main, so that every thread the process ever has inherits the mask.
const bool carriers_blocked = [] {
    // While blocked, a carrier stays pending even at its default disposition, which for SIGUSR1
    // would otherwise end the process.
    const sigset_t set = carriers();
    return sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
}();

long now_ms() {
    return static_cast<long>(now_ns() / 1'000'000);
}

// Holds the real soft limit only once pending_limit_set is true.
rlim_t original_pending_soft = RLIM_INFINITY;
bool pending_limit_set = false;

void ignore_signal(int sig_num, siginfo_t *info, void *context) {
    static_cast<void>(sig_num);
    static_cast<void>(info);
    static_cast<void>(context);
}

// The code and the sender 0 are fillers here, since operator== compares neither.
Taken carrier(int sig_num, std::uint64_t value) {
    return {sig_num, SI_QUEUE, 0, value, "", false};
}

// The signal of a queued wire that carries count bytes of text from from.
Taken queued_piece(e_wire wire, const std::string &text, std::size_t from, std::size_t count,
                   bool end) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data() + from);
    const auto length = static_cast<unsigned int>(count);
    if (wire == e_wire::wide) {
        // The piece at offset 0 is marked as the first, so a message that fits one signal is first
        // and end at once.
        return {wide_signal,
                SI_QUEUE,
                0,
                wide_framing(length, from == 0, end),
                text.substr(from, count),
                true};
    }
    return carrier(queued_signal, queued_value(bytes, length, from == 0, end));
}

} // namespace

sigset_t carriers() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig_num : {SIGUSR1, SIGUSR2, queued_signal, wide_signal}) {
        sigaddset(&set, sig_num);
    }
    return set;
}

// An expected wide signal has wide_framed true, so one taken without a recognised framing differs
// even when its bytes match.
bool operator==(const Taken &a, const Taken &b) {
    return a.signo == b.signo && a.value == b.value && a.wide == b.wide &&
           a.wide_framed == b.wide_framed;
}

void PrintTo(const Taken &taken, std::ostream *out) {
    char line[96];
    std::snprintf(line, sizeof line, "{%d, 0x%llx}", taken.signo,
                  static_cast<unsigned long long>(taken.value));
    *out << line;
    if (taken.signo == wide_signal) {
        *out << " \"" << taken.wide << '"';
    }
}

Taken taken_from(const siginfo_t &info) {
    Taken taken{info.si_signo, info.si_code, info.si_pid, 0, "", false};
    if (info.si_signo == wide_signal) {
        const std::uint32_t framing = wide_framing_of(&info);
        taken.value = framing;
        taken.wide_framed = is_wide_value(&info);
        // The count comes with the signal itself, so the loop also stops at the most bytes a wide
        // signal can hold.
        for (unsigned int i = 0; i < wide_count(framing) && i < wide_bytes_most; ++i) {
            taken.wide += static_cast<char>(wide_payload_byte(&info, i));
        }
    } else if (info.si_signo == queued_signal) {
        taken.value = reinterpret_cast<std::uintptr_t>(info.si_value.sival_ptr);
    } else if (info.si_code == SI_QUEUE) {
        // Through unsigned int, so that a negative mark is not sign-extended: -1 becomes
        // 0xffffffff, not sixteen f digits. A signal sent with kill has another code and keeps
        // value 0.
        taken.value = static_cast<unsigned int>(info.si_value.sival_int);
    }
    return taken;
}

Page::Page(std::uint32_t wires) {
    fd_ = memfd_create(send_lock_name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // The size comes before the seals, since F_SEAL_GROW makes a later growing ftruncate fail. The
    // new file reads as zeros, so the counters start at 0.
    if (fd_ < 0 || ftruncate(fd_, status_page_size) != 0 ||
        fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        ADD_FAILURE() << "no status page";
        return;
    }
    void *at = mmap(nullptr, status_page_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (at == MAP_FAILED) {
        ADD_FAILURE() << "no status page";
        return;
    }
    page_ = static_cast<t_status_page *>(at);
    page_->layout = status_page_layout;
    page_->size = status_page_size;
    page_->records = records_that_fit(status_page_size);
    page_->wires = wires;
    // The release store publishes the header: a reader that loads this magic with acquire also
    // sees the fields stored above.
    page_->magic.store(status_page_magic, std::memory_order_release);
}

// The file and the mapping are checked apart, since the constructor may have stopped between the
// two.
Page::~Page() {
    if (page_ != nullptr) {
        munmap(page_, status_page_size);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

void Page::wake() {
    // The count changes before the wake, so a waiter that still compares the old value does not
    // fall asleep and miss it. The futex is not a private one, so waiters in other processes that
    // map the page wake too.
    page_->changes.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, &page_->changes, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

void Page::write_line(std::int32_t sender, std::uint64_t length) {
    const std::uint64_t number = page_->lines_written.load() + 1;
    auto *record = reinterpret_cast<t_line_record *>(reinterpret_cast<char *>(page_) +
                                                     line_record_offset(number, page_->records));
    // The sequence is odd while the record is being filled and even once it is whole: 1 and then 2
    // for a record's first use. A reader can thus tell a half-written record.
    record->sequence.fetch_add(1);
    record->sender = sender;
    record->number = number;
    record->length = length;
    record->ended = line_terminated;
    record->sequence.fetch_add(1, std::memory_order_release);
    // Cleared before the new count is published, so that a reader who sees the line does not still
    // find its bytes held.
    page_->bytes_held = 0;
    page_->lines_written.store(number, std::memory_order_release);
    wake();
}

void Page::fail_output(int reason) {
    page_->output_error.store(reason, std::memory_order_release);
    wake();
}

void Page::hold_bytes(std::uint64_t bytes) {
    page_->bytes_held = bytes;
}

// Counts the message's bytes as the server would and, at its end, prints it
// as the plan says.
void Receiver::print_line(const Taken &taken) {
    bool end = false;
    if (taken.signo == SIGUSR1 || taken.signo == SIGUSR2) {
        // The first bit taken ends up highest: SIGUSR1 twice, SIGUSR2 four times and SIGUSR1 once
        // make 1100001, an 'a'. Seven zeros are the terminator, which adds nothing to the length.
        character_ = static_cast<char>(character_ << 1 | (taken.signo == SIGUSR1 ? 1 : 0));
        if (++bits_ < 7) {
            return;
        }
        end = character_ == 0;
        message_length_ += end ? 0 : 1;
        bits_ = 0;
        character_ = 0;
    } else {
        message_length_ += shown({taken}).size();
        end = ends_message(taken);
    }
    plan_.page->hold_bytes(message_length_);
    if (!end) {
        return;
    }
    // For a message of 5 bytes the record says 5 when printed, 6 when longer and 4 when shorter.
    switch (plan_.print) {
    case Print::printed:
        plan_.page->write_line(taken.sender, message_length_);
        break;
    case Print::longer:
        plan_.page->write_line(taken.sender, message_length_ + 1);
        break;
    case Print::shorter:
        plan_.page->write_line(taken.sender, message_length_ - 1);
        break;
    case Print::output_fails:
        plan_.page->fail_output(EIO);
        break;
    // Nothing clears bytes_held here, so the page shows the whole message as held until the next
    // one's bytes are counted.
    case Print::unprinted:
        break;
    }
    message_length_ = 0;
}

Receiver::Receiver(Plan plan) : plan_(plan), started_ms_(now_ms()) {
    // act() sees counts from 1 up, so a plan for 0 has to be carried out here, before the thread
    // can take anything.
    if (plan_.fill_queue_at == 0) {
        fill_queue();
    }
    thread_ = std::thread([this] { run(); });
}

// With a soft limit of 0 sigqueue to this process fails with EAGAIN; signals already queued stay
// pending.
void Receiver::fill_queue() {
    set_pending_limit(0);
    filled_ = true;
    filled_at_ms_ = now_ms();
}

Receiver::~Receiver() {
    stop();
}

// A second call finds the thread joined and returns, so the destructor may follow an explicit
// stop().
void Receiver::stop() {
    if (!thread_.joinable()) {
        return;
    }
    ending_ = true;
    thread_.join();
    const sigset_t set = carriers();
    const timespec none{};
    siginfo_t info{};
    // The zero timeout only polls. Emptying the pending set keeps one test's signals from reaching
    // the next test's receiver.
    while (sigtimedwait(&set, &info, &none) > 0) {
        left_.push_back(taken_from(info));
    }
    if (filled_) {
        restore_pending_limit();
    }
}

std::vector<Taken> Receiver::taken() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return taken_;
}

bool Receiver::take(int timeout_ms) {
    const sigset_t set = carriers();
    // The whole wait goes into the nanoseconds, so timeout_ms must stay below 1000; 0 takes only
    // what is already pending.
    const timespec wait{0, timeout_ms * 1'000'000L};
    siginfo_t info{};
    if (sigtimedwait(&set, &info, &wait) <= 0) {
        return false;
    }
    std::size_t count = 0;
    const Taken taken = taken_from(info);
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        taken_.push_back(taken);
        count = taken_.size();
    }
    // The page is brought up to date before act(), so an interrupt planned for a message's last
    // signal comes after its line is recorded.
    if (plan_.page != nullptr) {
        print_line(taken);
    }
    act(count);
    return true;
}

// The count grows by one with each signal taken, so an equal count comes up once, and never is not
// reached.
void Receiver::act(std::size_t count) {
    if (count == plan_.fill_queue_at) {
        fill_queue();
    }
    if (count == plan_.interrupt_at) {
        kill(getpid(), SIGINT);
    }
}

// Every signal blocked here, so that the interrupts and the client's wake-ups
// land on the thread that sends.
void Receiver::run() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (!ending_) {
        if (plan_.interrupt_ms > 0 && !interrupted_ &&
            now_ms() - started_ms_ >= plan_.interrupt_ms) {
            kill(getpid(), SIGINT);
            interrupted_ = true;
        }
        if (filled_ && plan_.free_queue_ms > 0 && now_ms() - filled_at_ms_ >= plan_.free_queue_ms) {
            restore_pending_limit();
            filled_ = false;
        }
        const std::size_t count = taken().size();
        // The loop goes on without taking, so signals pile up as pending while the timed interrupt
        // and the freeing of the queue still work.
        if (count >= plan_.stop_at) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (plan_.batch_ms == 0) {
            take(2);
            continue;
        }
        if (!take(2)) {
            continue;
        }
        // The signal just taken starts the wait and counts as 1; if 63 more come meanwhile, the
        // batch is 64. The limit of stop_at is not looked at inside a batch.
        std::this_thread::sleep_for(std::chrono::milliseconds(plan_.batch_ms));
        std::size_t batch = 1;
        while (take(0)) {
            ++batch;
        }
        batches_.push_back(batch);
    }
}

void set_pending_limit(rlim_t soft) {
    rlimit limit{};
    getrlimit(RLIMIT_SIGPENDING, &limit);
    // Only the first call saves the limit. Otherwise a second call, after a limit of 0, would save
    // that 0 as the original.
    if (!pending_limit_set) {
        original_pending_soft = limit.rlim_cur;
        pending_limit_set = true;
    }
    limit.rlim_cur = soft;
    setrlimit(RLIMIT_SIGPENDING, &limit);
}

void restore_pending_limit() {
    if (pending_limit_set) {
        set_pending_limit(original_pending_soft);
    }
}

void pose_as_server(e_wire widest) {
    // This names the calling thread alone, and the process is known by its main thread's name, so
    // call it from the main thread.
    prctl(PR_SET_NAME, SERVER_NAME);
    struct sigaction action {};
    action.sa_sigaction = ignore_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int sig_num : {queued_signal, wide_signal}) {
        const bool offered =
            sig_num == queued_signal ? widest != e_wire::seven_bit : widest == e_wire::wide;
        if (offered) {
            sigaction(sig_num, &action, nullptr);
        } else {
            // An earlier test may have offered this signal in the same process, so its handler is
            // taken back.
            signal(sig_num, SIG_DFL);
        }
    }
}

t_link fresh_link(bool seven_bit_asked) {
    return new_link(getpid(), seven_bit_asked);
}

t_link self_link(e_wire wire) {
    // The dispositions must be in place before open_target looks at them to choose the wire.
    pose_as_server(wire);
    t_link link = fresh_link(wire == e_wire::seven_bit);
    const e_outcome opened = open_target(&link);
    if (opened != e_outcome::done) {
        ADD_FAILURE() << "the test process is no target";
    }
    EXPECT_EQ(link.flight.wire, wire);
    return link;
}

std::vector<Taken> seven_bit_signals(const std::string &text) {
    std::vector<Taken> signals;
    // The terminator is sent like a character, so "a" gives 14 signals, the last seven all
    // SIGUSR2. With an empty text the terminator's first bit bears the start mark.
    const std::string with_end = text + '\0';
    for (std::size_t i = 0; i < with_end.size(); ++i) {
        for (unsigned int position = 0; position < 7; ++position) {
            const bool one = ((static_cast<unsigned char>(with_end[i]) >> (6 - position)) & 1) != 0;
            const auto mark =
                static_cast<unsigned int>(marked_bit(position, i == 0 && position == 0));
            signals.push_back(carrier(one ? SIGUSR1 : SIGUSR2, mark));
        }
    }
    return signals;
}

std::size_t bytes_per_signal(e_wire wire) {
    return wire == e_wire::wide ? wide_bytes_most : queued_bytes_most;
}

bool ends_message(const Taken &taken) {
    return taken.signo == wide_signal ? (taken.value & wide_end_of_message) != 0
                                      : (taken.value & queued_end_of_message) != 0;
}

std::vector<Taken> queued_signals(e_wire wire, const std::string &text, std::size_t cut) {
    std::vector<Taken> signals;
    const std::size_t most = bytes_per_signal(wire);
    // Each piece here is a full value, so cut must be a multiple of most and no more than the
    // text's size. A cut at the very end leaves an end signal without bytes.
    for (std::size_t from = 0; from < cut; from += most) {
        signals.push_back(queued_piece(wire, text, from, most, false));
    }
    signals.push_back(queued_piece(wire, text, cut, text.size() - cut, true));
    return signals;
}

std::vector<Taken> queued_signals(e_wire wire, const std::string &text) {
    const std::size_t most = bytes_per_signal(wire);
    // Subtracting 1 keeps a full last value in the end signal: with 4 bytes a signal, 9 bytes cut
    // at 8 and 8 bytes cut at 4. The first test also keeps an empty text from wrapping below 0.
    return queued_signals(wire, text, text.size() <= most ? 0 : (text.size() - 1) / most * most);
}

std::string shown(const std::vector<Taken> &signals) {
    std::string text;
    char bits = 0;
    int count = 0;
    for (const Taken &taken : signals) {
        if (taken.signo == wide_signal) {
            text += taken.wide;
        } else if (taken.signo == queued_signal) {
            for (unsigned int i = 0; i < queued_count(taken.value); ++i) {
                text += static_cast<char>(queued_byte(taken.value, i));
            }
        } else {
            bits = static_cast<char>(bits << 1 | (taken.signo == SIGUSR1 ? 1 : 0));
            if (++count == 7) {
                // The terminator is written as a visible backslash and 0. Bits of an unfinished
                // character are left out.
                text += bits != 0 ? std::string(1, bits) : std::string("\\0");
                bits = 0;
                count = 0;
            }
        }
    }
    return text;
}

} // namespace self_test
