#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "libqe.hpp"
#include "server.hpp"
#include "server_values.hpp"

namespace {

// A pass's bytes, joined to the text as one run: a join a value would copy
// the text so far each time. The pass stops taking values once one more
// might not fit; the rest wait in the kernel's queue with their senders.
constexpr std::size_t gathered_most = 16 * 1024;

struct s_gathered {
    char bytes[gathered_most];
    std::size_t length;
};
typedef struct s_gathered t_gathered;

void append_gathered(t_gathered *gathered) {
    if (gathered->length == 0) {
        return;
    }
    if (!message.text_lost) {
        char *piece = qe_strnew(gathered->length);
        if (piece != nullptr) {
            std::memcpy(piece, gathered->bytes, gathered->length);
        }
        append_run(piece);
    }
    gathered->length = 0;
}

// Bytes that a 7-bit sender completed before this message began may have
// reached the ring since the pass took it, and a half character may be held:
// both belong to what came before. The ring is taken until it is found empty
// with SIGUSR1 and SIGUSR2 blocked, the half character dropped in that same
// moment, so that no handler runs between the look and the drop.
bool begin_message(t_gathered *gathered) {
    append_gathered(gathered);
    sigset_t bits;
    sigemptyset(&bits);
    sigaddset(&bits, SIGUSR1);
    sigaddset(&bits, SIGUSR2);
    for (;;) {
        sigset_t before;
        sigprocmask(SIG_BLOCK, &bits, &before);
        const bool ring_empty = handover_head() == handover_tail();
        if (ring_empty) {
            message.count_bits.store(0, std::memory_order_relaxed);
            message.character.store(0, std::memory_order_relaxed);
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (ring_empty) {
            return end_unfinished_message();
        }
        if (!concat_msg()) {
            return false;
        }
    }
}

bool take_value(const t_carried &value, t_gathered *gathered) {
    if (value.first && !begin_message(gathered)) {
        return false;
    }
    std::memcpy(gathered->bytes + gathered->length, value.bytes, value.count);
    gathered->length += value.count;
    if (!value.end) {
        return true;
    }
    append_gathered(gathered);
    return finish_message(value.sender);
}

} // namespace

bool take_queued_values() {
    if (!handover.queued_wire && !handover.wide_wire) {
        return true;
    }
    const sigset_t carriers = queued_carriers();
    const timespec no_wait{};
    t_gathered gathered;
    gathered.length = 0;
    while (gathered.length + wide_bytes_most <= gathered_most) {
        siginfo_t info;
        const int sig_num = sigtimedwait(&carriers, &info, &no_wait);
        if (sig_num < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        ++handover.values_taken;
        t_carried value;
        if (read_carried(sig_num, &info, &value) && !take_value(value, &gathered)) {
            return false;
        }
    }
    append_gathered(&gathered);
    return true;
}
