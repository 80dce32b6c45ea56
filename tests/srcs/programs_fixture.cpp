/*
 * Gives the end-to-end tests a fresh server, client runs against it, and the texts and temporary
 * files they compare. SetUp takes the server's process-id line first, so that the next line read
 * belongs to a message; the expect helpers then judge a finished client run together with what the
 * server prints. The temporary copies and files report failure by an empty path, which a test has
 * to check before use.
 */
#include "programs_fixture.hpp"

#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "velnor.hpp"

namespace programs {

const QueuedWire queued_wires[2] = {
    {"the wide wire", SERVER_PROGRAM, wide_signal, wide_bytes_most},
    {"signal 40", QUEUED_ONLY_SERVER_PROGRAM, queued_signal, queued_bytes_most},
};

void start_wire_server(runner::Server *server, const QueuedWire &wire,
                       const runner::ServerOptions &options) {
    // A failed ASSERT leaves only this function, so the caller has to check HasFatalFailure before
    // it uses the server.
    ASSERT_TRUE(runner::start_server(server, wire.server, options));
    ASSERT_EQ(runner::read_line(server, line_timeout_ms), std::to_string(server->pid));
}

std::string printable_text(std::size_t length) {
    std::string text(length, ' ');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // As 7 and 95 share no factor, each full run of 95 holds every printable character once,
        // and i / 95 shifts the next run by one: index 0 gives a blank, index 95 gives (665 + 1) %
        // 95 = 1, '!'.
        text[i] = static_cast<char>(' ' + (i * 7 + i / 95) % 95);
    }
    return text;
}

std::vector<std::string> screen_lines(const std::string &bytes, std::size_t width) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (const char c : bytes) {
        if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else {
            std::string &line = lines.back();
            // The column never passes the line's end, so a character either extends the line or
            // replaces one: "abc\rX" gives "Xbc".
            if (column == line.size()) {
                line += c;
            } else {
                line[column] = c;
            }
            ++column;
            // With width 0 this never holds, since column is at least 1 here, and rows do not
            // wrap.
            if (column == width) {
                lines.emplace_back();
                column = 0;
            }
        }
    }
    for (std::string &line : lines) {
        // For a line of blanks alone the search gives npos, and npos + 1 is 0, so the whole line
        // is erased.
        line.erase(line.find_last_not_of(' ') + 1);
    }
    return lines;
}

std::size_t first_difference(const std::string &text, const std::string &line) {
    std::size_t at = 0;
    while (at < text.size() && at < line.size() && line[at] == text[at]) {
        ++at;
    }
    return at;
}

SearchableCopy::SearchableCopy(const char *program, mode_t mode, const char *name) {
    char folder[] = "/tmp/program-copy-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return;
    }
    // Kept before the copy is tried, so that the destructor removes the folder even when a later
    // step fails.
    folder_ = folder;
    const std::filesystem::path copy =
        folder_ /
        (name != nullptr ? std::filesystem::path(name) : std::filesystem::path(program).filename());
    std::error_code failure;
    std::filesystem::copy_file(program, copy, failure);
    const bool group_set = (mode & S_ISGID) == 0 || chown(copy.c_str(), geteuid(), 0) == 0;
    // mkdtemp makes the folder for its owner alone, hence the 0755. The copy's mode is set after
    // chown, which can clear the set-group-id bit.
    if (!failure && group_set && chmod(folder, 0755) == 0 && chmod(copy.c_str(), mode) == 0) {
        path_ = copy.string();
    }
}

SearchableCopy::~SearchableCopy() {
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

InputFile::InputFile(const std::string &text) {
    char path[] = "/tmp/program-input-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return;
    }
    std::size_t done = 0;
    // A write may take only part of the text, so the loop goes on from what has gone; an empty
    // text leaves an empty file and a valid path.
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote <= 0) {
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    close(fd);
    path_ = path;
    if (done < text.size()) {
        unlink(path);
        path_.clear();
    }
}

InputFile::~InputFile() {
    if (!path_.empty()) {
        unlink(path_.c_str());
    }
}

void ProgramsTest::SetUp() {
    ASSERT_TRUE(runner::start_server(&server_, SERVER_PROGRAM));
    const std::optional<std::string> first = runner::read_line(&server_, line_timeout_ms);
    ASSERT_TRUE(first.has_value()) << "no process-id line";
    ASSERT_EQ(*first, std::to_string(server_.pid));
    pid_ = std::to_string(server_.pid);
}

void ProgramsTest::TearDown() {
    runner::stop_server(&server_);
}

runner::Run ProgramsTest::client(const std::vector<std::string> &args, int timeout_ms,
                                 const runner::Options &options) {
    std::vector<std::string> argv{CLIENT_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return runner::run_program(argv, timeout_ms, options);
}

void ProgramsTest::expect_round_trip(const std::string &text) {
    const runner::Run run = client({pid_, text});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(runner::read_line(&server_, line_timeout_ms), text);
}

void ProgramsTest::expect_refused(const runner::Run &run, const std::string &reason_part) {
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    // An empty reason_part matches any error output; the caller then compares the text itself.
    EXPECT_NE(run.err.find(reason_part), std::string::npos) << run.err;
    EXPECT_TRUE(runner::stays_quiet(&server_, 50));
}

} // namespace programs
