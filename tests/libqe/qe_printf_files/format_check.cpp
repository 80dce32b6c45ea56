// Never run: check_format.cmake compiles it once for each call in its list,
// given as CALL, under -Wformat -Werror. A call whose arguments match its
// format must build, and one whose do not must fail, for every member of the
// printer's family.

#include <cstdarg>
#include <cstddef>

#include "libqe.hpp"

int check(char *buf, std::size_t size, std::va_list ap) {
    return CALL;
}
