#include <csignal>

#include "client.hpp"
#include "velnor.hpp"

// Each bit bears its place, and the message's first its start, so that a
// sender that vanished before leaves the server out of frame for no longer
// than a character. Two pending signals of one kind merge, and SIGUSR1
// overtakes a pending SIGUSR2, so the next bit waits until the server has
// taken this one. The pause is counted from the moment the signal goes, so
// that the time spent sending it and checking it is part of it.
e_outcome send_char(t_target *target, t_flight *flight, t_report *report, char c,
                    bool first_of_message) {
    unsigned int position = 0;
    for (int mask = 64; mask != 0; mask >>= 1, ++position) {
        const int sig_num = (c & mask) != 0 ? SIGUSR1 : SIGUSR2;
        const int mark = marked_bit(position, first_of_message && position == 0);
        const std::int64_t sent_ns = now_ns();
        const int refused = signal_marked(target, flight, sig_num, mark);
        if (refused != 0) {
            put_cannot_signal(report, target->pid, refused);
            return e_outcome::failed;
        }
        spin_until(sent_ns + pace.first_look_ns);
        const e_outcome taken =
            wait_until_taken(target, report, target->watch, signal_bit(sig_num), sent_ns);
        if (taken != e_outcome::done) {
            return taken;
        }
        spin_until(sent_ns + pace.bit_pause_ns);
    }
    return e_outcome::done;
}
