#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "server.hpp"

namespace {

// Every byte from 1 to 255 at some place, every place with many values,
// and the flags in each combination.
constexpr unsigned int self_test_values = 12;
static_assert(self_test_values * wide_bytes_most >= 255);

unsigned char pattern_byte(unsigned int value, unsigned int index) {
    return static_cast<unsigned char>(1 + (value * wide_bytes_most + index) % 255);
}

void make_value(unsigned int value, siginfo_t *info) {
    unsigned char bytes[wide_bytes_most];
    for (unsigned int i = 0; i < wide_bytes_most; ++i) {
        bytes[i] = pattern_byte(value, i);
    }
    std::memset(info, 0, sizeof *info);
    info->si_signo = wide_signal;
    info->si_code = SI_QUEUE;
    info->si_pid = getpid();
    info->si_uid = getuid();
    put_wide_value(info, bytes, wide_bytes_most, value % 2 == 0, value % 4 < 2);
}

bool arrived_as_sent(const siginfo_t *sent, const siginfo_t *got) {
    if (wide_framing_of(got) != wide_framing_of(sent)) {
        return false;
    }
    for (unsigned int i = 0; i < wide_bytes_most; ++i) {
        unsigned char expected = wide_payload_byte(sent, i);
#ifdef QE_SPOIL_WIDE_SELF_TEST
        expected = static_cast<unsigned char>(expected ^ (i == wide_bytes_most - 1 ? 1 : 0));
#endif
        if (wide_payload_byte(got, i) != expected) {
            return false;
        }
    }
    return true;
}

// Nobody knows the pid yet, so a wide signal waiting now came from before
// the program began (pending signals outlive execve), and is dropped.
void drop_pending(const sigset_t *wide) {
    const timespec no_wait{};
    siginfo_t info;
    while (sigtimedwait(wide, &info, &no_wait) == wide_signal) {
    }
}

// One value at a time, so that a small pending-signal limit refuses no more
// than the queued wire's use of it would.
bool round_trip(unsigned int value, const sigset_t *wide) {
    siginfo_t sent;
    make_value(value, &sent);
    if (syscall(SYS_rt_sigqueueinfo, getpid(), wide_signal, &sent) != 0) {
        return false;
    }
    const timespec no_wait{};
    siginfo_t got;
    return sigtimedwait(wide, &got, &no_wait) == wide_signal && arrived_as_sent(&sent, &got);
}

} // namespace

bool wide_self_test_passes() {
    sigset_t wide;
    sigemptyset(&wide);
    sigaddset(&wide, wide_signal);
    drop_pending(&wide);
    bool passed = true;
    for (unsigned int value = 0; value < self_test_values && passed; ++value) {
        passed = round_trip(value, &wide);
    }
    drop_pending(&wide);
    return passed;
}
