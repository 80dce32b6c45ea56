#ifndef NAMED_CLIENT_HPP
#define NAMED_CLIENT_HPP

// The client names itself as it was started; the in-process cases read its
// texts as the build tree's client writes them, whatever the test is called.

#include <cerrno>

inline const bool named_client = [] {
    static char name[] = "client";
    program_invocation_short_name = name;
    return true;
}();

#endif
