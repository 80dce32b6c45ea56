#ifndef STDOUT_CAPTURE_HPP
#define STDOUT_CAPTURE_HPP

// Captures, byte-exact, what a piece of code writes to descriptor 1, and
// counts its write calls on descriptors 1 and 2 (tests are linked with
// -Wl,--wrap=write, so every write of the library goes through the counter).
// A script can also answer those writes in place of the system.

#include <string>
#include <utility>
#include <vector>

namespace qe_test {

struct Captured {
    std::string bytes;
    long writes;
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
    long writes_at_start_ = 0;
};

// Write calls on descriptor 1, and on 2, since the process started, failed
// ones included.
long stdout_write_calls();
long stderr_write_calls();

// What a script does once its answers run out.
enum class AfterScript {
    write,   // every further write goes through
    swallow, // every further write reports all its bytes written, and writes none
};

// An answer of a script: the write returns 0, writing nothing and leaving
// errno as it was, as a device may that takes no more.
constexpr int wrote_nothing = -1;

// While it lives, the next writes on descriptor 1 take their answers from
// errors, in order: 0 lets the write through, wrote_nothing returns 0, any
// other value makes it fail with that errno, writing nothing. Live only
// around the code under test, so that the test framework's own output is
// never answered.
class WriteScript {
  public:
    explicit WriteScript(std::vector<int> errors, AfterScript after = AfterScript::write);
    ~WriteScript();
    WriteScript(const WriteScript &) = delete;
    WriteScript &operator=(const WriteScript &) = delete;

    // Answers of the script that no write has taken yet.
    [[nodiscard]] int unused() const;
};

// Runs body with descriptor 1 captured; returns its result and the output.
template <typename Body>
auto capture_stdout(Body body) {
    StdoutCapture capture;
    auto result = body();
    return std::pair{result, capture.stop()};
}

} // namespace qe_test

#endif
