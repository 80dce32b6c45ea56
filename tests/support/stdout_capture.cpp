/*
 * Points descriptor 1 at a memfd and reads the bytes back, while the write wrapper counts calls
 * and may answer them from a script. The script lives in file-level variables, so only one is in
 * force at a time.
 */
#include "stdout_capture.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

extern "C" ssize_t __real_write(int fd, const void *buf, std::size_t count);

namespace {

long fd1_writes = 0;
long fd2_writes = 0;

bool scripted = false;
std::vector<int> script_errors;
std::size_t next_answer = 0;
qe_test::AfterScript after_script = qe_test::AfterScript::write;

[[noreturn]] void die(const char *what) {
    std::perror(what);
    std::abort();
}

} // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buf, std::size_t count) {
    if (fd != 1) {
        fd2_writes += fd == 2 ? 1 : 0;
        return __real_write(fd, buf, count);
    }
    ++fd1_writes;
    // Each answer is used once. An answer of 0 falls through to the real write at the end, and
    // after the last answer after_script decides.
    if (scripted && next_answer < script_errors.size()) {
        const int error = script_errors[next_answer++];
        if (error == qe_test::wrote_nothing) {
            return 0;
        }
        if (error != 0) {
            errno = error;
            return -1;
        }
    } else if (scripted && after_script == qe_test::AfterScript::swallow) {
        return static_cast<ssize_t>(count);
    }
    return __real_write(fd, buf, count);
}

namespace qe_test {

long stdout_write_calls() {
    return fd1_writes;
}

long stderr_write_calls() {
    return fd2_writes;
}

WriteScript::WriteScript(std::vector<int> errors, AfterScript after) {
    script_errors = std::move(errors);
    next_answer = 0;
    after_script = after;
    scripted = true;
}

WriteScript::~WriteScript() {
    scripted = false;
    script_errors.clear();
}

int WriteScript::unused() const {
    return static_cast<int>(script_errors.size() - next_answer);
}

StdoutCapture::StdoutCapture() {
    // Sends out text buffered earlier, which would otherwise land in the capture.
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
    // The count is taken before the flush, so it leaves out writes the flush makes. The flush must
    // come before descriptor 1 is restored, or buffered text would miss the file.
    Captured captured{{}, fd1_writes - writes_at_start_};
    std::fflush(stdout);
    if (dup2(saved_fd_, 1) < 0) {
        die("restore of descriptor 1");
    }
    close(saved_fd_);
    // Tells the destructor that the capture has already stopped.
    saved_fd_ = -1;
    char chunk[4096];
    for (off_t at = 0;;) {
        // Reads from an explicit offset because file_fd_ shared its file position with descriptor
        // 1, which the writes left at the end.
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
