#include "server_driver.hpp"

#include <cstdlib>
#include <ucontext.h>

#include "alloc_failure.hpp"
#include "queued_values.hpp"
#include "stdout_capture.hpp"

namespace driver {

namespace {

// Raises handler for sig_num with a context whose mask is restored when it
// returns.
void raise(int sig_num, void (*handler)(int, siginfo_t *, void *), siginfo_t *info) {
    ucontext_t context{};
    context.uc_sigmask = blocked_now();
    ASSERT_EQ(sigismember(&context.uc_sigmask, sig_num), 0) << "a blocked signal waits";
    handler(sig_num, info, &context);
    sigprocmask(SIG_SETMASK, &context.uc_sigmask, nullptr);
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

bool queued_held() {
    const sigset_t mask = blocked_now();
    return sigismember(&mask, queued_signal) == 1;
}

void raise_bit(bool one, siginfo_t *info) {
    raise(one ? SIGUSR1 : SIGUSR2, one ? sig_handler_1 : sig_handler_2, info);
}

void raise_queued(std::uint64_t value, int code) {
    siginfo_t info{};
    info.si_signo = queued_signal;
    info.si_code = code;
    info.si_value.sival_ptr = reinterpret_cast<void *>(static_cast<std::uintptr_t>(value));
    raise_queued_info(&info);
}

void raise_queued_info(siginfo_t *info) {
    raise(queued_signal, sig_handler_queued, info);
}

siginfo_t bit_info(bool one, int code, int value) {
    siginfo_t info{};
    info.si_signo = one ? SIGUSR1 : SIGUSR2;
    info.si_code = code;
    info.si_value.sival_int = value;
    return info;
}

void deliver(char c) {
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

unsigned int waiting_characters() {
    return handover.head.load() - handover.tail.load();
}

void drain() {
    while (waiting_characters() != 0) {
        concat_msg();
    }
}

std::string take_one() {
    return qe_test::capture_stdout([] {
               concat_msg();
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
}

void StepsTest::TearDown() {
    unblock_carriers();
    qe_test::stop_failing_malloc();
    release_text();
}

} // namespace driver
