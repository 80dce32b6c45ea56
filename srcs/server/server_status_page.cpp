#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "server.hpp"

t_status_file status_file = {-1, nullptr};

namespace {

// The send lock's file (why: send_lock_name in velnor.hpp). It stays off
// descriptors 0 to 2, which a parent may have left closed, so that no output
// ever lands in it.
int make_lock_file() {
    int made = memfd_create(send_lock_name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (made < 0) {
        // A kernel without seals: the bare lock.
        made = memfd_create(send_lock_name, MFD_CLOEXEC);
    }
    if (made < 0 || made > STDERR_FILENO) {
        return made;
    }
    const int moved = fcntl(made, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(made);
    return moved;
}

std::uint64_t file_size_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return status_page_size;
    }
    return limit.rlim_cur;
}

std::uint32_t wires_offered() {
    std::uint32_t wires = speaks_seven_bit;
    if (handover.queued_wire) {
        wires |= speaks_queued;
    }
    if (handover.wide_wire) {
        wires |= speaks_wide;
    }
    return wires;
}

// A client that sees the magic sees the rest of the header.
void fill_header(t_status_page *page, std::uint32_t size) {
    page->layout.store(status_page_layout, std::memory_order_relaxed);
    page->size.store(size, std::memory_order_relaxed);
    page->records.store(records_that_fit(size), std::memory_order_relaxed);
    page->wires.store(wires_offered(), std::memory_order_relaxed);
    page->magic.store(status_page_magic, std::memory_order_release);
}

// The server stores into the page for its life, so no one who opens the
// file may shrink it under the mapping, where a store would kill the
// server; nor grow it, which the clients' checks of size need not follow;
// nor seal it further. Growing the file is limited by RLIMIT_FSIZE as
// writing it is (EFBIG), hence a page no larger than the limit.
t_status_page *map_page(int fd) {
    const std::uint32_t size = status_page_bytes(file_size_limit());
    if (size == 0 || ftruncate(fd, size) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return nullptr;
    }
    void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    auto *page = static_cast<t_status_page *>(mapped);
    fill_header(page, size);
    return page;
}

} // namespace

std::uint32_t status_page_bytes(std::uint64_t soft_limit) {
    const std::uint32_t size =
        soft_limit < status_page_size ? static_cast<std::uint32_t>(soft_limit) : status_page_size;
    return records_that_fit(size) == 0 ? 0 : size;
}

// A page that cannot be made leaves the server as it was without one.
void make_status_page() {
    status_file.fd = make_lock_file();
    status_file.page = status_file.fd < 0 ? nullptr : map_page(status_file.fd);
}
