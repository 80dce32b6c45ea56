#ifndef STDOUT_CAPTURE_HPP
#define STDOUT_CAPTURE_HPP

// Captures, byte-exact, what a piece of code writes to descriptor 1, and
// counts its write calls on descriptor 1 (tests are linked with
// -Wl,--wrap=write, so every write of the library goes through the counter).

#include <string>
#include <utility>

namespace qe_test {

struct Captured {
    std::string bytes;
    int writes;
};

// Redirects descriptor 1 into an anonymous file until stop().
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Restores descriptor 1 and returns what was written meanwhile.
    Captured stop();

  private:
    int saved_fd_ = -1;
    int file_fd_ = -1;
    int writes_at_start_ = 0;
};

// Write calls on descriptor 1 since the process started.
int stdout_write_calls();

// Runs body with descriptor 1 captured; returns its result and the output.
template <typename Body>
auto capture_stdout(Body body) {
    StdoutCapture capture;
    auto result = body();
    return std::pair{result, capture.stop()};
}

} // namespace qe_test

#endif
