/*
 * Feeds input to next_line and checks the lines, the count and the end it reports. The table and
 * bulk cases go through lines_of, which puts the input in a temporary file and collects lines
 * until the reader stops. The other two drive a reader by hand, over a pipe that is still open and
 * over a bad descriptor.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "client.hpp"

namespace {

// Every line of input, read through a file so that input of any size fits.
std::vector<std::string> lines_of(const std::string &input) {
    std::FILE *file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (file == nullptr) {
        return {};
    }
    EXPECT_EQ(std::fwrite(input.data(), 1, input.size(), file), input.size());
    // The reader uses the bare descriptor, so stdio's buffer must reach the file first, and the
    // offset the two share must go back to the start.
    std::fflush(file);
    std::rewind(file);
    t_line_reader reader{};
    reader.fd = fileno(file);
    std::vector<std::string> lines;
    t_text line{};
    e_line read = e_line::line;
    // The result outlives the loop, so that a failed read is told apart from the end of input.
    while ((read = next_line(&reader, &line)) == e_line::line) {
        // Built from the length, as a line may hold zero bytes.
        lines.emplace_back(line.text, line.length);
        EXPECT_EQ(reader.number, lines.size());
    }
    EXPECT_EQ(read, e_line::end);
    free_line_reader(&reader);
    std::fclose(file);
    return lines;
}

struct LinesRow {
    const char *what;
    std::string input;
    std::vector<std::string> lines;
};

TEST(ClientLinesTest, EachLineWithoutItsNewlineAndALastOneWithoutIt) {
    const std::string long_line(200'000, 'x');
    // The first line fills 4,095 bytes with its newline, so the first 'b' is byte 4,096 and the
    // rest of its line lies beyond.
    const std::string past_a_block = std::string(4'094, 'a') + "\n" + std::string(3, 'b') + "\n";
    const LinesRow rows[] = {
        {"no input", "", {}},
        {"one newline", "\n", {""}},
        {"blank lines", "a\n\n\nb\n", {"a", "", "", "b"}},
        {"last line without a newline", "a\nb", {"a", "b"}},
        {"a carriage return stays", "a\r\n", {"a\r"}},
        {"a line of 200,000 characters", long_line + "\n" + "after\n", {long_line, "after"}},
        {"a line across the first block", past_a_block, {std::string(4'094, 'a'), "bbb"}},
        {"8-bit and zero bytes stay",
         std::string("\xc3\xa9\0z\n", 5),
         {std::string("\xc3\xa9\0z", 4)}},
    };
    for (const LinesRow &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(lines_of(row.input), row.lines);
    }
}

TEST(ClientLinesTest, TwoThousandLinesInOrder) {
    std::string input;
    std::vector<std::string> expected;
    // 18,890 bytes in all, so some lines straddle 4,096-byte boundaries.
    for (int i = 0; i < 2'000; ++i) {
        expected.push_back("line " + std::to_string(i));
        input += expected.back() + "\n";
    }
    EXPECT_EQ(lines_of(input), expected);
}

// A line goes as soon as its newline is in, while the writer still holds
// the pipe open, as a log that is followed would.
TEST(ClientLinesTest, ALineIsHandedOutBeforeTheInputEnds) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Six bytes make the first line; "sec" must be kept until its rest comes.
    ASSERT_EQ(write(pipe_fds[1], "first\nsec", 9), 9);
    t_line_reader reader{};
    reader.fd = pipe_fds[0];
    t_text line{};
    ASSERT_EQ(next_line(&reader, &line), e_line::line);
    EXPECT_EQ(std::string(line.text, line.length), "first");
    ASSERT_EQ(write(pipe_fds[1], "ond\n", 4), 4);
    ASSERT_EQ(next_line(&reader, &line), e_line::line);
    EXPECT_EQ(std::string(line.text, line.length), "second");
    // With no writer left, the next read meets the end instead of blocking.
    close(pipe_fds[1]);
    EXPECT_EQ(next_line(&reader, &line), e_line::end);
    free_line_reader(&reader);
    close(pipe_fds[0]);
}

TEST(ClientLinesTest, AnUnreadableInputFailsWithItsReason) {
    t_line_reader reader{};
    reader.fd = -1;
    t_text line{};
    // Cleared so that EBADF can't be left from an earlier call.
    errno = 0;
    EXPECT_EQ(next_line(&reader, &line), e_line::failed);
    EXPECT_EQ(errno, EBADF);
    free_line_reader(&reader);
}

} // namespace
