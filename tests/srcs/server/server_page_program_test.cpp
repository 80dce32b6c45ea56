#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "program_runner.hpp"
#include "program_trace.hpp"
#include "programs_fixture.hpp"
#include "queued_sender.hpp"
#include "server_state.hpp"
#include "status_page.hpp"
#include "status_page_view.hpp"
#include "velnor.hpp"

namespace {

using programs::client_timeout_ms;
using programs::line_timeout_ms;

constexpr int page_timeout_ms = 10'000;

// Line number of the page holds a record of length bytes, ended so, from
// the test process, or from a sender the server could not name.
void expect_record(const status_view::PageView &view, std::uint64_t number, std::uint64_t length,
                   std::uint32_t ended) {
    SCOPED_TRACE(number);
    const std::optional<status_view::Record> record = status_view::record_of(view, number);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->sequence % 2, 0U);
    EXPECT_NE(record->sequence, 0U);
    EXPECT_EQ(record->number, number);
    EXPECT_EQ(record->length, length);
    EXPECT_EQ(record->ended, ended);
    EXPECT_TRUE(record->sender == 0 || record->sender == getpid()) << record->sender;
}

// The page tells the wires that the server catches the signals of, and the
// record of every line as soon as it is written; one cut short where the
// next message began says so.
TEST(ServerPageProgramTest, RunningServerTellsItsWiresAndEachLineWritten) {
    struct Case {
        const char *program;
        bool queued;
    };
    for (const Case &c : {Case{SERVER_PROGRAM, true}, Case{SEVEN_BIT_SERVER, false}}) {
        SCOPED_TRACE(c.program);
        runner::Server server;
        ASSERT_TRUE(runner::start_server(&server, c.program));
        ASSERT_EQ(runner::read_line(&server, line_timeout_ms), std::to_string(server.pid));
        status_view::PageView view;
        ASSERT_TRUE(view.open(server.pid));
        EXPECT_GT(view.server_fd(), STDERR_FILENO);
        const t_status_page &page = view.page();
        EXPECT_EQ(page.magic.load(), status_page_magic);
        EXPECT_EQ(page.layout.load(), status_page_layout);
        EXPECT_EQ(page.size.load(), status_page_size);
        EXPECT_EQ(view.file_size(), status_page_size);
        EXPECT_EQ(page.records.load(), records_that_fit(status_page_size));
        const std::uint32_t wires = page.wires.load();
        EXPECT_EQ(wires & speaks_seven_bit, speaks_seven_bit);
        EXPECT_EQ((wires & speaks_queued) != 0, c.queued);
        EXPECT_EQ((wires & speaks_queued) != 0, server_state::catches(server.pid, queued_signal));
        EXPECT_EQ((wires & speaks_wide) != 0, server_state::catches(server.pid, wide_signal));
        EXPECT_EQ(page.lines_written.load(), 0U);

        ASSERT_TRUE(runner::send_bits(server.pid, runner::bits_of(std::string("bits") + '\0')));
        EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "bits");
        ASSERT_TRUE(status_view::wait_for_lines(view, 1, page_timeout_ms));
        expect_record(view, 1, 4, line_terminated);
        if (c.queued) {
            ASSERT_TRUE(queued::send_message(server.pid, "cut", client_timeout_ms, false));
            ASSERT_TRUE(queued::send_message(server.pid, "queued", client_timeout_ms));
            EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "cut");
            EXPECT_EQ(runner::read_line(&server, line_timeout_ms), "queued");
            ASSERT_TRUE(status_view::wait_for_lines(view, 3, page_timeout_ms));
            expect_record(view, 2, 3, line_cut);
            expect_record(view, 3, 6, line_terminated);
        }
        EXPECT_EQ(page.changes.load(), page.lines_written.load());
        EXPECT_EQ(page.bytes_held.load(), 0U);
        EXPECT_EQ(page.output_error.load(), 0);
        runner::stop_server(&server);
    }
}

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first line of the file at path, once it is there within timeout_ms.
std::optional<std::string> first_line_of(const std::string &path, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        const std::string text = file_text(path);
        const std::size_t end = text.find('\n');
        if (end != std::string::npos) {
            return text.substr(0, end);
        }
        usleep(5'000);
    }
    return std::nullopt;
}

// Under a file-size limit of 1024 bytes (ulimit -f 1) the file may not grow
// to a page of 4096: the page is as large as the limit, with the records that
// fit. The output file then fills, and the failure is told on the page.
TEST(ServerPageProgramTest, UnderAFileSizeLimitThePageIsSmaller) {
    const programs::InputFile out("");
    ASSERT_FALSE(out.path().empty());
    runner::Started started;
    ASSERT_TRUE(runner::start_program(&started, {SERVER_PROGRAM},
                                      {.out_path = out.path().c_str(), .file_size_limit = 1024}));
    ASSERT_EQ(first_line_of(out.path(), line_timeout_ms), std::to_string(started.pid));
    status_view::PageView view;
    ASSERT_TRUE(view.open(started.pid));
    const t_status_page &page = view.page();
    EXPECT_EQ(page.magic.load(), status_page_magic);
    EXPECT_EQ(page.size.load(), 1024U);
    EXPECT_EQ(view.file_size(), 1024U);
    EXPECT_EQ(page.records.load(), records_that_fit(1024));

    ASSERT_TRUE(runner::send_bits(started.pid, runner::bits_of(std::string("first") + '\0')));
    ASSERT_TRUE(status_view::wait_for_lines(view, 1, page_timeout_ms));
    expect_record(view, 1, 5, line_terminated);
    EXPECT_EQ(file_text(out.path()), std::to_string(started.pid) + "\nfirst\n");

    ASSERT_TRUE(queued::send_message(started.pid, std::string(2000, 'x'), client_timeout_ms));
    ASSERT_TRUE(status_view::wait_for_output_error(view, page_timeout_ms));
    EXPECT_EQ(page.output_error.load(), EFBIG);
    EXPECT_EQ(page.lines_written.load(), 1U);
    const runner::Run run = runner::finish_program(&started, client_timeout_ms);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find(std::strerror(EFBIG)), std::string::npos) << run.err;
}

// An output that fails for good is told on the page, which a client holds
// open, before the server ends: a full device at the first line, halted
// before it so that the test may open the page first, and a pipe whose
// reader has gone at a later one.
TEST(ServerPageProgramTest, OutputFailureIsToldOnThePage) {
    runner::Started started;
    ASSERT_TRUE(runner::start_program(&started, {SERVER_PROGRAM},
                                      {.out_path = "/dev/full", .traced = true}));
    ASSERT_TRUE(runner::halt_at(&started, {.call = SYS_write}, page_timeout_ms));
    status_view::PageView full;
    ASSERT_TRUE(full.open(started.pid));
    EXPECT_EQ(full.page().output_error.load(), 0);
    ASSERT_TRUE(runner::release(&started));
    ASSERT_TRUE(status_view::wait_for_output_error(full, page_timeout_ms));
    EXPECT_EQ(full.page().output_error.load(), ENOSPC);
    EXPECT_EQ(full.page().changes.load(), 1U);
    EXPECT_EQ(runner::finish_program(&started, client_timeout_ms).exit_status, 1);

    runner::Server server;
    ASSERT_TRUE(runner::start_server(&server, SERVER_PROGRAM, {.sigpipe_ignored = true}));
    ASSERT_EQ(runner::read_line(&server, line_timeout_ms), std::to_string(server.pid));
    status_view::PageView gone;
    ASSERT_TRUE(gone.open(server.pid));
    close(server.out_fd);
    server.out_fd = -1;
    ASSERT_TRUE(queued::send_message(server.pid, "unread", client_timeout_ms));
    ASSERT_TRUE(status_view::wait_for_output_error(gone, page_timeout_ms));
    EXPECT_EQ(gone.page().output_error.load(), EPIPE);
    EXPECT_EQ(gone.page().lines_written.load(), 0U);
    EXPECT_EQ(runner::exit_status_within(server.pid, client_timeout_ms), 1);
    server.pid = -1;
}

} // namespace
