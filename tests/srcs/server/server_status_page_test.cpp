#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/futex.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "alloc_failure.hpp"
#include "server.hpp"
#include "server_driver.hpp"
#include "status_page.hpp"
#include "stdout_capture.hpp"

namespace {

using driver::deliver;
using driver::deliver_message;
using driver::printed_after_drain;

void drop_status_page() {
    if (status_file.page != nullptr) {
        munmap(status_file.page, status_file.page->size.load());
    }
    if (status_file.fd >= 0) {
        close(status_file.fd);
    }
    status_file = {-1, nullptr};
}

// The page made in the test process, as the server makes it at start.
class ServerStatusPageTest : public driver::StepsTest {
  protected:
    void SetUp() override {
        driver::StepsTest::SetUp();
        make_status_page();
        ASSERT_NE(status_file.page, nullptr);
    }
    void TearDown() override {
        drop_status_page();
        driver::StepsTest::TearDown();
    }

    static t_status_page &page() {
        return *status_file.page;
    }
    static const t_line_record &record_of(std::uint64_t number) {
        return *reinterpret_cast<const t_line_record *>(
            reinterpret_cast<const unsigned char *>(status_file.page) +
            line_record_offset(number, page().records.load()));
    }
};

std::string link_of(int fd) {
    char target[256] = {};
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

TEST_F(ServerStatusPageTest, HeaderTellsTheLayoutAndTheWiresOffered) {
    EXPECT_EQ(page().magic.load(), status_page_magic);
    EXPECT_EQ(page().layout.load(), status_page_layout);
    EXPECT_EQ(page().size.load(), status_page_size);
    EXPECT_EQ(page().records.load(),
              (status_page_size - sizeof(t_status_page)) / sizeof(t_line_record));
    EXPECT_EQ(page().wires.load(), speaks_seven_bit | (handover.queued_wire ? speaks_queued : 0U) |
                                       (handover.wide_wire ? speaks_wide : 0U));
    EXPECT_EQ(page().lines_written.load(), 0U);
    EXPECT_EQ(page().changes.load(), 0U);
    EXPECT_EQ(page().output_error.load(), 0);
    EXPECT_GT(status_file.fd, STDERR_FILENO);
    EXPECT_EQ(link_of(status_file.fd), std::string("/memfd:") + send_lock_name + " (deleted)");
    EXPECT_EQ(lseek(status_file.fd, 0, SEEK_END), static_cast<off_t>(status_page_size));
}

// No one who opens the file may change its size under the server's mapping,
// nor seal it further.
TEST_F(ServerStatusPageTest, FileIsSealedAgainstAnyChangeOfSize) {
    EXPECT_EQ(fcntl(status_file.fd, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    for (const off_t size : {off_t{0}, off_t{1024}, off_t{2 * status_page_size}}) {
        SCOPED_TRACE(size);
        errno = 0;
        EXPECT_EQ(ftruncate(status_file.fd, size), -1);
        EXPECT_EQ(errno, EPERM);
    }
    errno = 0;
    EXPECT_EQ(fcntl(status_file.fd, F_ADD_SEALS, F_SEAL_WRITE), -1);
    EXPECT_EQ(errno, EPERM);
}

// Each line written leaves its record, written once (the sequence even),
// then the count, then a bump of changes; a line cut where the next message
// began says so, and a message lost to memory is the "(null)" line written.
TEST_F(ServerStatusPageTest, EachLineWrittenLeavesItsRecord) {
    struct Line {
        std::uint64_t length;
        std::uint32_t ended;
        // Queued by this process, which the kernel names as its sender.
        bool from_self;
    };
    std::string printed;
    deliver_message("first");
    printed += printed_after_drain();
    deliver_message("");
    printed += printed_after_drain();
    for (const char c : std::string("cut")) {
        deliver(c);
    }
    printed += printed_after_drain();
    driver::queue_message("queued");
    printed += printed_after_drain();
    for (const char c : std::string("lost")) {
        deliver(c);
    }
    qe_test::fail_nth_malloc(1);
    printed += printed_after_drain();
    qe_test::stop_failing_malloc();
    deliver('\0');
    printed += printed_after_drain();
    ASSERT_EQ(printed, "first\n\ncut\nqueued\n(null)\n");

    const Line lines[] = {{5, line_terminated, false},
                          {0, line_terminated, false},
                          {3, line_cut, false},
                          {6, line_terminated, true},
                          {6, line_terminated, false}};
    ASSERT_EQ(page().lines_written.load(), std::size(lines));
    EXPECT_EQ(page().changes.load(), std::size(lines));
    for (std::uint64_t number = 1; number <= std::size(lines); ++number) {
        SCOPED_TRACE(number);
        const t_line_record &record = record_of(number);
        EXPECT_EQ(record.sequence.load(), 2U);
        EXPECT_EQ(record.number.load(), number);
        EXPECT_EQ(record.length.load(), lines[number - 1].length);
        EXPECT_EQ(record.ended.load(), lines[number - 1].ended);
        EXPECT_EQ(record.sender.load(), lines[number - 1].from_self ? getpid() : 0);
    }
}

TEST_F(ServerStatusPageTest, RecordsTheTerminatorsSender) {
    for (const char c : std::string("from")) {
        deliver(c);
    }
    printed_after_drain();
    const auto printed = qe_test::capture_stdout([] { return finish_message(4321); });
    ASSERT_TRUE(printed.first);
    EXPECT_EQ(printed.second.bytes, "from\n");
    EXPECT_EQ(record_of(1).sender.load(), 4321);
    EXPECT_EQ(record_of(1).length.load(), 4U);
}

// The records are a ring: line n + records reuses the record of line n,
// whose sequence then tells of a second write.
TEST_F(ServerStatusPageTest, RecordsWrapAroundTheirRing) {
    const std::uint32_t records = page().records.load();
    std::string expected;
    for (std::uint32_t i = 0; i < records + 2; ++i) {
        const std::string line(i % 7, 'r');
        deliver_message(line);
        expected += line + '\n';
    }
    ASSERT_EQ(printed_after_drain(), expected);
    EXPECT_EQ(page().lines_written.load(), records + 2U);
    for (const std::uint64_t number : {std::uint64_t{records + 1}, std::uint64_t{records + 2}}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(record_of(number).number.load(), number);
        EXPECT_EQ(record_of(number).length.load(), (number - 1) % 7);
        EXPECT_EQ(record_of(number).sequence.load(), 4U);
    }
    EXPECT_EQ(record_of(3).number.load(), 3U);
    EXPECT_EQ(record_of(3).sequence.load(), 2U);
}

// What the server holds of a message in progress, as each pass took it;
// none once its line is written, and none of a text lost to memory.
TEST_F(ServerStatusPageTest, BytesHeldFollowTheTextInProgress) {
    std::string printed;
    for (const char c : std::string("abc")) {
        deliver(c);
    }
    printed += printed_after_drain();
    EXPECT_EQ(page().bytes_held.load(), 3U);
    driver::queue_message("defgh");
    EXPECT_EQ(page().bytes_held.load(), 3U) << "counted when taken, not when received";
    printed += printed_after_drain();
    EXPECT_EQ(page().bytes_held.load(), 0U);
    for (const char c : std::string("ij")) {
        deliver(c);
    }
    printed += printed_after_drain();
    EXPECT_EQ(page().bytes_held.load(), 2U);
    deliver('k');
    qe_test::fail_nth_malloc(1);
    printed += printed_after_drain();
    qe_test::stop_failing_malloc();
    EXPECT_EQ(page().bytes_held.load(), 0U);
    EXPECT_EQ(printed, "abc\ndefgh\n");
}

// The output's failure for good is told before the server's last line, and
// wakes the waiters as a line does.
TEST_F(ServerStatusPageTest, OutputFailureIsToldBeforeTheLastLine) {
    deliver_message("line");
    bool goes_on = true;
    qe_test::capture_stdout([&] {
        qe_test::WriteScript script({ENOSPC});
        while (goes_on && driver::waiting_characters() != 0) {
            goes_on = concat_msg();
        }
        return 0;
    });
    ASSERT_FALSE(goes_on);
    EXPECT_EQ(page().lines_written.load(), 0U);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    dup2(null, STDERR_FILENO);
    const int status = report_output_failure();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(null);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(page().output_error.load(), ENOSPC);
    EXPECT_EQ(page().changes.load(), 1U);
}

// The thread's system call as /proc shows it, blocked in it or not.
long syscall_of(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    file >> number;
    return number;
}

// A waiter on changes, as a client waits in another process: a shared futex
// wait, which a private wake would never reach.
TEST_F(ServerStatusPageTest, ALineWakesTheWaitersOnChanges) {
    std::atomic<pid_t> waiter{0};
    std::atomic<long> woken{-2};
    std::atomic<int> reason{0};
    std::thread thread([&] {
        waiter.store(static_cast<pid_t>(syscall(SYS_gettid)));
        const timespec timeout{5, 0};
        woken.store(syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&page().changes),
                            FUTEX_WAIT, 0U, &timeout, nullptr, 0));
        reason.store(errno);
    });
    // Waits up to two seconds for the thread to block in the futex wait.
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; ++i) {
        waiting = waiter.load() != 0 && syscall_of(waiter.load()) == SYS_futex;
        if (!waiting) {
            usleep(1000);
        }
    }
    deliver_message("wake");
    EXPECT_EQ(printed_after_drain(), "wake\n");
    thread.join();
    ASSERT_TRUE(waiting) << "the waiter never blocked";
    EXPECT_EQ(woken.load(), 0) << std::strerror(reason.load());
    EXPECT_EQ(page().changes.load(), 1U);
}

// The page's size under a file-size limit: the file may not grow past it
// (EFBIG), so the page is no larger, with the records that fit; none when
// not one does.
TEST(ServerStatusPageSizeTest, PageFitsUnderTheFileSizeLimit) {
    struct Case {
        std::uint64_t limit;
        std::uint32_t size;
    };
    const Case cases[] = {{RLIM_INFINITY, status_page_size},
                          {std::uint64_t{1} << 40, status_page_size},
                          {status_page_size, status_page_size},
                          {1024, 1024},
                          {sizeof(t_status_page) + sizeof(t_line_record),
                           sizeof(t_status_page) + sizeof(t_line_record)},
                          {sizeof(t_status_page) + sizeof(t_line_record) - 1, 0},
                          {sizeof(t_status_page), 0},
                          {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(status_page_bytes(c.limit), c.size);
    }
}

// What make_status_page makes in a child under RLIMIT_FSIZE of limit bytes,
// as the exit status: 0 for a page of size bytes with its records, 1 for no
// page and the bare lock, 2 for anything else.
int page_made_under(rlim_t limit, std::uint32_t size) {
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit small{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
            _exit(3);
        }
        init_message();
        make_status_page();
        if (status_file.fd <= STDERR_FILENO) {
            _exit(2);
        }
        if (status_file.page == nullptr) {
            _exit(size == 0 ? 1 : 2);
        }
        const bool fits = status_file.page->size.load() == size &&
                          status_file.page->records.load() == records_that_fit(size) &&
                          status_file.page->magic.load() == status_page_magic &&
                          lseek(status_file.fd, 0, SEEK_END) == static_cast<off_t>(size);
        _exit(fits ? 0 : 2);
    }
    if (child < 0) {
        return -1;
    }
    // Waits up to five seconds for the child.
    int status = 0;
    for (int i = 0; i < 5000; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(1000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

TEST(ServerStatusPageSizeTest, PageIsMadeUnderARealLimit) {
    EXPECT_EQ(page_made_under(1024, 1024), 0);
    EXPECT_EQ(page_made_under(100, 100), 0);
    EXPECT_EQ(page_made_under(40, 0), 1);
}

} // namespace
