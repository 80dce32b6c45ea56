#ifndef SERVER_VALUES_HPP
#define SERVER_VALUES_HPP

// A value of the queued or the wide wire as the server reads it from the
// signal's information, whichever path took it: a handler in the idle sleep
// or the main loop's own wait.

#include <csignal>
#include <sys/types.h>

#include "velnor.hpp"

struct s_carried {
    unsigned char bytes[wide_bytes_most];
    unsigned int count;
    bool first;
    bool end;
    pid_t sender;
};
typedef struct s_carried t_carried;

// False for a value dropped whole: no information, not queued (a plain
// kill), from a sender of another layout, or made up.
bool read_carried(int sig_num, const siginfo_t *info, t_carried *value);

#endif
