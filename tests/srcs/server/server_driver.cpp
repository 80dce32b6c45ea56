/*
 * Calls the server's signal handlers as plain functions, each with a context built from the
 * current mask, and runs main-loop passes between them. Values meant to wait in the kernel are
 * queued to this process for real, and a pass takes them. Handlers and passes share the global
 * message and handover records, which the fixture prepares before each case.
 */
#include "server_driver.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "alloc_failure.hpp"
#include "queued_values.hpp"
#include "stdout_capture.hpp"

namespace driver {

namespace {

// Raises handler for sig_num with a context whose mask is restored when it
// returns. The queued carriers, blocked but in the idle sleep, come there
// only, which the server enters with an empty ring.
void raise(int sig_num, void (*handler)(int, siginfo_t *, void *), siginfo_t *info) {
    ucontext_t context{};
    context.uc_sigmask = blocked_now();
    if (sig_num == SIGUSR1 || sig_num == SIGUSR2) {
        // A fatal assertion only leaves this function: the handler does not run, but the caller
        // goes on to its next bit.
        ASSERT_EQ(sigismember(&context.uc_sigmask, sig_num), 0) << "a blocked signal waits";
    }
    handler(sig_num, info, &context);
    // A real signal return installs the context's mask; without this step, a block the handler put
    // there would never show in bits_held.
    sigprocmask(SIG_SETMASK, &context.uc_sigmask, nullptr);
}

// Only a blocked signal stays pending, so this holds as long as the carriers are blocked in this
// process.
bool queued_waits() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, queued_signal) == 1 || sigismember(&pending, wide_signal) == 1;
}

void pass() {
    if (concat_msg()) {
        take_queued_values();
    }
}

// What a test left queued would reach the next.
void drop_queued() {
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, queued_signal);
    sigaddset(&both, wide_signal);
    const timespec no_wait{};
    siginfo_t info;
    // The zero time-out makes each call take one waiting value or fail at once, so values queued
    // several times over go one by one until none is left.
    while (sigtimedwait(&both, &info, &no_wait) > 0) {
    }
}

} // namespace

sigset_t blocked_now() {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

bool bits_held() {
    const sigset_t mask = blocked_now();
    return sigismember(&mask, SIGUSR1) == 1 && sigismember(&mask, SIGUSR2) == 1;
}

void raise_bit(bool one, siginfo_t *info) {
    raise(one ? SIGUSR1 : SIGUSR2, one ? sig_handler_1 : sig_handler_2, info);
}

void raise_queued(std::uint64_t value, int code) {
    siginfo_t info = queued_info(value, code);
    raise_queued_info(&info);
}

void raise_queued_info(siginfo_t *info, int sig_num) {
    raise(sig_num, sig_handler_queued, info);
}

siginfo_t queued_info(std::uint64_t value, int code) {
    siginfo_t info{};
    info.si_signo = queued_signal;
    info.si_code = code;
    info.si_pid = getpid();
    info.si_uid = getuid();
    info.si_value.sival_ptr = reinterpret_cast<void *>(static_cast<std::uintptr_t>(value));
    return info;
}

void send_to_self(siginfo_t info) {
    ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, getpid(), info.si_signo, &info), 0)
        << std::strerror(errno);
}

siginfo_t bit_info(bool one, int code, int value) {
    siginfo_t info{};
    info.si_signo = one ? SIGUSR1 : SIGUSR2;
    info.si_code = code;
    info.si_value.sival_int = value;
    return info;
}

void deliver(char c) {
    // Highest of the seven bits first: 'A', 1000001, raises SIGUSR1, five times SIGUSR2, then
    // SIGUSR1.
    for (int mask = 64; mask != 0; mask >>= 1) {
        raise_bit((c & mask) != 0);
    }
}

void deliver_message(const std::string &text) {
    for (const char c : text) {
        deliver(c);
    }
    deliver('\0');
}

void queue_message(const std::string &text) {
    for (const std::uint64_t value : queued::values_of(text)) {
        raise_queued(value);
    }
}

std::string held_text() {
    std::string held = message.text != nullptr ? message.text : "";
    // The pieces come after the joined text, in index order, each by its stored length, while the
    // joined text is read up to its null byte.
    for (unsigned int i = 0; i < message.pieces_above; ++i) {
        held.append(message.above[i].bytes, message.above[i].length);
    }
    return held;
}

unsigned int waiting_characters() {
    // Both count on past the ring's size instead of wrapping at it, so a full ring of 32 slots
    // gives 32 and not 0.
    return handover.head.load() - handover.tail.load();
}

void drain() {
    // There is no time limit: it ends only because passes empty both the ring and the kernel's
    // queue.
    while (waiting_characters() != 0 || queued_waits()) {
        pass();
    }
}

std::string take_one() {
    return qe_test::capture_stdout([] {
               pass();
               return 0;
           })
        .second.bytes;
}

std::string printed_after_drain() {
    return qe_test::capture_stdout([] {
               drain();
               return 0;
           })
        .second.bytes;
}

void reset() {
    release_text();
    init_message();
}

void StepsTest::SetUp() {
    init_message();
    settle_carriers();
}

void StepsTest::TearDown() {
    // gtest runs this after a failed assertion in the test body too, so values that an aborted
    // case never drained are dropped here.
    drop_queued();
    handover.senders_held.store(false);
    settle_carriers();
    qe_test::stop_failing_malloc();
    release_text();
}

} // namespace driver
