/*
 * Checks the client's side of the status page with no server running: the test writes a page into
 * a memfd and calls the client's functions on it directly. PageFile owns the file and a writable
 * mapping; page_link has the client map the same file again, so what the test stores is what the
 * client reads. The links name this process as the server, which therefore stays alive throughout.
 * The header must be filled before a record is located or the client maps the page.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "client.hpp"
#include "error_output.hpp"
#include "named_client.hpp"
#include "velnor.hpp"

namespace {

using client_test::error_output;

// A status page as a server of this make leaves it, written through a
// mapping of a memfd that the test owns, sealed as the server seals it.
class PageFile {
  public:
    // A failure is not reported here: it leaves page() null, which the tests that need a page
    // assert on before or through the client's own mapping.
    explicit PageFile(std::size_t file_size, bool sealed = true) {
        fd_ = memfd_create("page-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(file_size)) != 0) {
            return;
        }
        // An empty file stays unmapped, since mmap refuses a length of 0.
        if (file_size > 0) {
            void *at = mmap(nullptr, file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
            bytes_ = at == MAP_FAILED ? nullptr : static_cast<unsigned char *>(at);
            size_ = file_size;
        }
        // Sealing comes after ftruncate, which F_SEAL_GROW would refuse. F_SEAL_WRITE is left out
        // because the page is still to be written through the shared mapping.
        if (sealed) {
            fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
        }
    }
    // A copy would unmap the same bytes and close the same descriptor a second time.
    PageFile(const PageFile &) = delete;
    PageFile &operator=(const PageFile &) = delete;
    ~PageFile() {
        if (bytes_ != nullptr) {
            munmap(bytes_, size_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    int fd() const {
        return fd_;
    }
    // Only when the file holds a header.
    t_status_page *page() {
        // A failed mmap gives null too, since bytes_ is then null although size_ is set.
        return size_ >= sizeof(t_status_page) ? reinterpret_cast<t_status_page *>(bytes_) : nullptr;
    }
    // The offset depends on the record count in the header, so fill must have run first and page()
    // must not be null.
    t_line_record *record(std::uint64_t number) {
        return reinterpret_cast<t_line_record *>(
            bytes_ + line_record_offset(number, page()->records.load()));
    }

    void fill(std::uint32_t magic, std::uint32_t layout, std::uint32_t size, std::uint32_t records,
              std::uint32_t wires) {
        page()->layout = layout;
        page()->size = size;
        page()->records = records;
        page()->wires = wires;
        // The magic goes in last, as the sign that the fields before it are in place; a page
        // without it is refused.
        page()->magic = magic;
    }

    void write_line(std::uint64_t number, std::int32_t sender, std::uint64_t length,
                    std::uint32_t ended) {
        t_line_record *at = record(number);
        // The sequence is odd while the record is being changed and even once it is whole: a fresh
        // record goes from 0 to 1 here and to 2 after the last field.
        at->sequence = at->sequence + 1;
        at->sender = sender;
        at->number = number;
        at->length = length;
        at->ended = ended;
        at->sequence = at->sequence + 1;
        // The count moves only once the record is whole, and changes moves after both, so a reader
        // that sees either move finds the record complete.
        page()->lines_written = number;
        page()->changes = page()->changes + 1;
    }

  private:
    int fd_ = -1;
    unsigned char *bytes_ = nullptr;
    std::size_t size_ = 0;
};

// Of these only the 7-bit wire is a must: a page may leave out the others, but one that offers
// them without it is refused.
constexpr std::uint32_t all_wires = speaks_seven_bit | speaks_queued | speaks_wide;
constexpr std::uint32_t most_records = records_that_fit(status_page_size);

// The real length of the file is file_size, while size is what the header claims; the rows set
// them apart because either can be the one that breaks a rule. With 100 bytes claimed, one record
// fits and two do not, even in a full-size file.
struct PageRow {
    const char *what;
    std::size_t file_size;
    bool sealed;
    std::uint32_t magic;
    std::uint32_t layout;
    std::uint32_t size;
    std::uint32_t records;
    std::uint32_t wires;
    bool valid;
};

// Every field is another process's to write: a page that does not fit is no
// page, and the client then takes the server for one of another make.
TEST(ClientPageTest, OnlyAPageThatFitsEveryRuleIsMapped) {
    const PageRow rows[] = {
        {"a full page", status_page_size, true, status_page_magic, 1, status_page_size,
         most_records, all_wires, true},
        {"one record under a file-size limit", 100, true, status_page_magic, 1, 100, 1,
         speaks_seven_bit, true},
        {"7-bit and queued only", status_page_size, true, status_page_magic, 1, status_page_size, 3,
         speaks_seven_bit | speaks_queued, true},
        {"wrong magic", status_page_size, true, status_page_magic ^ 1U, 1, status_page_size,
         most_records, all_wires, false},
        {"magic not yet stored", status_page_size, true, 0, 1, status_page_size, most_records,
         all_wires, false},
        {"another layout", status_page_size, true, status_page_magic, 2, status_page_size,
         most_records, all_wires, false},
        {"size larger than the file", 1024, true, status_page_magic, 1, 2048, 10, all_wires, false},
        {"size past the most mapped", 2 * status_page_size, true, status_page_magic, 1,
         2 * status_page_size, most_records, all_wires, false},
        {"no record", status_page_size, true, status_page_magic, 1, status_page_size, 0, all_wires,
         false},
        {"records past what fits", status_page_size, true, status_page_magic, 1, status_page_size,
         most_records + 1, all_wires, false},
        {"records past what its size holds", status_page_size, true, status_page_magic, 1, 100, 2,
         all_wires, false},
        {"an unknown wire", status_page_size, true, status_page_magic, 1, status_page_size,
         most_records, all_wires | (1U << 3), false},
        {"a high unknown wire", status_page_size, true, status_page_magic, 1, status_page_size,
         most_records, all_wires | (1U << 31), false},
        {"no 7-bit wire", status_page_size, true, status_page_magic, 1, status_page_size,
         most_records, speaks_queued | speaks_wide, false},
        {"a file that may shrink", status_page_size, false, status_page_magic, 1, status_page_size,
         most_records, all_wires, false},
    };
    for (const PageRow &row : rows) {
        SCOPED_TRACE(row.what);
        PageFile file(row.file_size, row.sealed);
        ASSERT_NE(file.page(), nullptr);
        file.fill(row.magic, row.layout, row.size, row.records, row.wires);
        std::size_t length = 0;
        std::uint32_t records = 0;
        const t_status_page *page = map_status_page(file.fd(), &length, &records);
        EXPECT_EQ(page != nullptr, row.valid);
        if (page != nullptr) {
            EXPECT_EQ(records, row.records);
            EXPECT_LE(length, status_page_size);
            // unmap_status_page takes the mapping from a lock, so one is made up to carry just the
            // page and its length; otherwise each valid row would leave a mapping behind.
            t_lock lock{};
            lock.page = page;
            lock.page_length = length;
            unmap_status_page(&lock);
        }
    }
}

// The sizes are an empty file and one byte short of a header. The length has to be checked before
// the header is read: touching a mapping of an empty file raises SIGBUS. No header is filled in,
// as page() is null for both.
TEST(ClientPageTest, AFileShorterThanTheHeaderIsNoPage) {
    for (const std::size_t size : {std::size_t{0}, sizeof(t_status_page) - 1}) {
        SCOPED_TRACE(size);
        PageFile file(size);
        std::size_t length = 0;
        std::uint32_t records = 0;
        EXPECT_EQ(map_status_page(file.fd(), &length, &records), nullptr);
    }
}

// A link to the server that this process plays, which never ends, with
// the page mapped from file and no descriptor of its own.
t_link page_link(const PageFile &file) {
    t_link link{};
    // The descriptors are set to -1 because the zero left by the initializer is a valid descriptor
    // number.
    link.target.pid = getpid();
    link.target.pidfd = -1;
    link.target.status_fd = -1;
    link.target.stat_fd = -1;
    link.flight.self = getpid();
    link.lock.fd = -1;
    // The mapping may fail and leave the page null, so callers assert on it before using the link,
    // and end with close_link.
    link.lock.page = map_status_page(file.fd(), &link.lock.page_length, &link.lock.page_records);
    return link;
}

// The line's number is not kept here: the test counts up from 8 in the order of the list. A sender
// of 0 is one that the server could not name.
struct Written {
    std::int32_t sender;
    std::uint64_t length;
    std::uint32_t ended;
};

struct RecordRow {
    const char *what;
    std::uint32_t records;
    // Written after line 7, the last one before the message.
    std::vector<Written> lines;
    e_outcome outcome;
    std::string err;
};

// The records already on the page when the message's end has been taken:
// the wait ends at once, printed or not. The server is this process, which
// never ends, so no case waits.
TEST(ClientPageTest, TheMessageIsKnownByItsRecordAmongOthers) {
    const std::int32_t self = getpid();
    const std::int32_t other = self + 1;
    const RecordRow rows[] = {
        {"printed next", 8, {{self, 5, line_terminated}}, e_outcome::done, ""},
        {"from a sender the server could not name",
         8,
         {{0, 5, line_terminated}},
         e_outcome::done,
         ""},
        {"after other senders' lines and a cut line",
         8,
         {{other, 5, line_terminated},
          {self, 3, line_cut},
          {0, 2, line_terminated},
          {self, 5, line_terminated}},
         e_outcome::done,
         ""},
        {"text sent by hand before it joined it",
         8,
         {{0, 9, line_terminated}},
         e_outcome::done,
         ""},
        {"another sender's shorter line before it",
         8,
         {{0, 2, line_terminated}, {self, 5, line_terminated}},
         e_outcome::done,
         ""},
        {"printed shorter",
         8,
         {{self, 4, line_terminated}},
         e_outcome::failed,
         "client: server " + std::to_string(self) +
             " printed 4 bytes in place of the 5 of the message\n"},
        {"overwritten before the look",
         2,
         {{other, 1, line_terminated}, {other, 1, line_terminated}, {self, 5, line_terminated}},
         e_outcome::failed,
         "client: server " + std::to_string(self) +
             " printed more lines than its page keeps between two looks; whether the message "
             "is among them is unknown\n"},
    };
    for (const RecordRow &row : rows) {
        SCOPED_TRACE(row.what);
        PageFile file(status_page_size);
        file.fill(status_page_magic, 1, status_page_size, row.records, all_wires);
        file.page()->lines_written = 7;
        t_link link = page_link(file);
        ASSERT_NE(link.lock.page, nullptr);
        std::uint64_t number = 8;
        for (const Written &line : row.lines) {
            file.write_line(number++, line.sender, line.length, line.ended);
        }
        // No row expects this value, so a wait that never assigned its outcome would show.
        e_outcome outcome = e_outcome::interrupted;
        EXPECT_EQ(error_output([&] {
                      note_sent(&link.lock, &link.sent, 0, 5, 7);
                      outcome = wait_until_printed(&link);
                  }),
                  row.err);
        EXPECT_EQ(outcome, row.outcome);
        close_link(&link);
    }
}

// An output that failed for good ends the wait with its reason.
TEST(ClientPageTest, AnOutputFailureEndsTheWaitWithItsReason) {
    PageFile file(status_page_size);
    file.fill(status_page_magic, 1, status_page_size, 8, all_wires);
    file.page()->output_error = EFBIG;
    // No record is written, so only the output error can end this wait.
    t_link link = page_link(file);
    ASSERT_NE(link.lock.page, nullptr);
    e_outcome outcome = e_outcome::done;
    EXPECT_EQ(error_output([&] {
                  note_sent(&link.lock, &link.sent, 0, 5, 0);
                  outcome = wait_until_printed(&link);
              }),
              "client: server " + std::to_string(getpid()) +
                  " cannot print the message: " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(outcome, e_outcome::failed);
    close_link(&link);
}

// In lines, 0 is the message itself and other numbers are lines of standard input; printed counts
// those already done.
struct HeldRow {
    std::vector<std::size_t> lines;
    std::size_t printed;
    std::uint64_t bytes_held;
    std::string err;
};

// An interrupt while the server holds lines names them, with the bytes held
// where the page tells them for one line, and counts the lines printed.
TEST(ClientPageTest, AnInterruptNamesWhatTheServerHolds) {
    const std::string pid = std::to_string(getpid());
    // Every line is noted with 5 bytes, which bounds what can be named: 5 held bytes are told, but
    // 6 are more than the line has and are left out, as is 0. Consecutive lines are told as a
    // range, 2 to 4.
    const HeldRow rows[] = {
        {{0}, 0, 0, "client: interrupted; server " + pid + " holds the message unprinted\n"},
        {{0},
         0,
         5,
         "client: interrupted; server " + pid + " holds 5 bytes of the message unprinted\n"},
        {{0}, 0, 6, "client: interrupted; server " + pid + " holds the message unprinted\n"},
        {{3},
         2,
         0,
         "client: interrupted; server " + pid + " holds line 3 unprinted; 2 lines printed\n"},
        {{3},
         2,
         4,
         "client: interrupted; server " + pid +
             " holds 4 bytes of line 3 unprinted; 2 lines printed\n"},
        {{2, 3, 4},
         1,
         0,
         "client: interrupted; server " + pid + " holds lines 2 to 4 unprinted; 1 line printed\n"},
    };
    for (const HeldRow &row : rows) {
        SCOPED_TRACE(row.err);
        PageFile file(status_page_size);
        file.fill(status_page_magic, 1, status_page_size, 8, all_wires);
        t_link link = page_link(file);
        ASSERT_NE(link.lock.page, nullptr);
        for (const std::size_t line : row.lines) {
            // The line is set before it is noted, so after the loop the report stands at the last
            // line sent.
            link.report.line = line;
            note_sent(&link.lock, &link.sent, line, 5, 0);
        }
        // No wait runs here to count printed lines, so the count is set by hand.
        link.sent.printed = row.printed;
        EXPECT_EQ(error_output([&] { put_held_interrupt(&link, row.bytes_held); }), row.err);
        close_link(&link);
    }
}

} // namespace
