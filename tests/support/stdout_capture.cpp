#include "stdout_capture.hpp"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

extern "C" ssize_t __real_write(int fd, const void *buf, std::size_t count);

namespace {

int fd1_writes = 0;

[[noreturn]] void die(const char *what) {
    std::perror(what);
    std::abort();
}

} // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buf, std::size_t count) {
    if (fd == 1) {
        ++fd1_writes;
    }
    return __real_write(fd, buf, count);
}

namespace qe_test {

int stdout_write_calls() {
    return fd1_writes;
}

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    file_fd_ = memfd_create("stdout-capture", 0);
    saved_fd_ = dup(1);
    if (file_fd_ < 0 || saved_fd_ < 0 || dup2(file_fd_, 1) < 0) {
        die("capture of descriptor 1");
    }
    writes_at_start_ = fd1_writes;
}

StdoutCapture::~StdoutCapture() {
    if (saved_fd_ >= 0) {
        stop();
    }
}

Captured StdoutCapture::stop() {
    Captured captured{{}, fd1_writes - writes_at_start_};
    std::fflush(stdout);
    if (dup2(saved_fd_, 1) < 0) {
        die("restore of descriptor 1");
    }
    close(saved_fd_);
    saved_fd_ = -1;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t got = pread(file_fd_, chunk, sizeof chunk, at);
        if (got < 0) {
            die("read of captured output");
        }
        if (got == 0) {
            break;
        }
        captured.bytes.append(chunk, static_cast<std::size_t>(got));
        at += got;
    }
    close(file_fd_);
    file_fd_ = -1;
    return captured;
}

} // namespace qe_test
