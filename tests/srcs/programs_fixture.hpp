#ifndef PROGRAMS_FIXTURE_HPP
#define PROGRAMS_FIXTURE_HPP

// What the end-to-end tests of the two programs share: a fresh server for
// each case, the client run against it, and texts and screens to compare.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "program_runner.hpp"

namespace programs {

constexpr int line_timeout_ms = 20'000;
constexpr int client_timeout_ms = 60'000;
// Two cores kept busy by other work have let a client send only about 500
// characters a second, so a send of length characters is given the time for
// a fifth of that pace, beyond the time-out of any run.
constexpr int send_timeout_ms(std::size_t length) {
    return client_timeout_ms + static_cast<int>(length) * 10;
}
const std::string usage_line = "usage: ./client [server pid] [message]\n";
// Even at the pacing bound of 14,285 characters a second this takes the
// client well past the second after which it shows its progress.
constexpr std::size_t progress_length = 30'000;

// A queued wire as the client takes it, from the server that offers it as
// its widest: its signal and how many bytes of text each signal carries.
struct QueuedWire {
    const char *name;
    const char *server;
    int sig_num;
    std::size_t bytes;
};

// The wide wire from the default server, signal 40 from the one built
// without the wide wire.
extern const QueuedWire queued_wires[2];

// Starts the server and reads its process-id line.
void start_wire_server(runner::Server *server, const QueuedWire &wire,
                       const runner::ServerOptions &options = {});

// Printable characters in an order that a shifted or lost bit would disturb.
std::string printable_text(std::size_t length);

// The lines a terminal would show for bytes written to it: a carriage return
// goes back to the line's start, and what follows overwrites what was there.
// Trailing blanks are dropped. Given a width, a row is full once its last
// column is written and the cursor moves on to the next, as the strictest
// terminals have it.
std::vector<std::string> screen_lines(const std::string &bytes, std::size_t width = 0);

// Where text and line first differ, for a failure message.
std::size_t first_difference(const std::string &text, const std::string &line);

// A copy of a program under its own name, or under name, in a fresh folder
// that every user may enter, so that another user can run it wherever the
// build lives; mode may add the set-group-id bit, with group 0. Removed with
// the object.
class SearchableCopy {
  public:
    explicit SearchableCopy(const char *program, mode_t mode = 0755, const char *name = nullptr);
    SearchableCopy(const SearchableCopy &) = delete;
    SearchableCopy &operator=(const SearchableCopy &) = delete;
    ~SearchableCopy();

    // Empty when the copy could not be made.
    const std::string &path() const {
        return path_;
    }

  private:
    std::filesystem::path folder_;
    std::string path_;
};

// A file under /tmp holding text, for a program's standard input. Removed
// with the object.
class InputFile {
  public:
    explicit InputFile(const std::string &text);
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    ~InputFile();

    // Empty when the file could not be written.
    const std::string &path() const {
        return path_;
    }

  private:
    std::string path_;
};

class ProgramsTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    runner::Run client(const std::vector<std::string> &args, int timeout_ms = client_timeout_ms,
                       const runner::Options &options = {});

    // Sends text through the client and expects it back as the next line.
    void expect_round_trip(const std::string &text);

    // A refused run exits 1 with a reason on stderr and sends nothing; the
    // callers then send a message whole, which a stray bit would have shifted.
    void expect_refused(const runner::Run &run, const std::string &reason_part);

    runner::Server server_;
    std::string pid_;
};

} // namespace programs

#endif
