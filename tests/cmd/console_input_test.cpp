#include "cmd/master/console_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace {

// A reader over a pipe that a writer thread fills with `input` and then closes.
struct PipeInput {
  explicit PipeInput(std::string input) {
    EXPECT_EQ(pipe(fds), 0);
    writer = std::thread([this, input = std::move(input)] {
      // Written in small pieces so lines straddle reads.
      for (size_t i = 0; i < input.size(); i += 3) {
        EXPECT_GT(write(fds[1], input.data() + i, std::min<size_t>(3, input.size() - i)), 0);
      }
      close(fds[1]);
    });
  }
  ~PipeInput() {
    writer.join();
    close(fds[0]);
  }
  int fds[2];
  std::thread writer;
};

TEST(Prompt, AnswersAreTrimmedLines) {
  PipeInput in("  123456 \r\n   \nlast line without end");
  cmd::ConsoleReader reader(in.fds[0]);
  auto a = cmd::prompt(reader, "");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "123456");
  auto blank = cmd::prompt(reader, "");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, "");
  auto last = cmd::prompt(reader, "");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, "last line without end");
  auto end = cmd::prompt(reader, "");
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::is(end.error(), cmd::ErrEndOfInput));
}

TEST(ConsoleReader, LinesAndRawReadsShareTheBuffer) {
  PipeInput in("first\nrest of the input");
  cmd::ConsoleReader reader(in.fds[0]);
  auto line = reader.readLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "first\n");
  std::string rest;
  char buf[5];
  for (;;) {
    auto n = reader.read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    rest.append(buf, *n);
  }
  EXPECT_EQ(rest, "rest of the input");
}

TEST(ConsoleReader, LongLinesCrossTheBufferSize) {
  std::string longLine(10000, 'x');
  PipeInput in(longLine + "\nnext\n");
  cmd::ConsoleReader reader(in.fds[0]);
  EXPECT_EQ(*reader.readLine(), longLine + "\n");
  EXPECT_EQ(*reader.readLine(), "next\n");
}

// Input without line ends is not buffered without bound: a line may hold kMaxLineLength
// bytes with its line feed, one byte more fails (the input stays small enough for a pipe).
TEST(ConsoleReader, LinesAreBounded) {
  const size_t max = cmd::kMaxLineLength;
  std::string longest(max - 1, 'x');
  {
    PipeInput in(longest + "\nnext\n");
    cmd::ConsoleReader reader(in.fds[0]);
    EXPECT_EQ(*reader.readLine(), longest + "\n");
    EXPECT_EQ(*reader.readLine(), "next\n");
  }
  for (const std::string& input : {std::string(max, 'x') + "\n", std::string(2 * max + 5, 'x')}) {
    PipeInput in(input);
    cmd::ConsoleReader reader(in.fds[0]);
    auto line = reader.readLine();
    ASSERT_FALSE(line.ok()) << input.size();
    EXPECT_TRUE(base::is(line.error(), cmd::ErrLineTooLong));
    EXPECT_EQ(line.error().message(),
              "Eingabezeile zu lang (mehr als 16384 Bytes ohne Zeilenende)");
  }
}

}  // namespace

TEST(ConsoleReader, StoppedReadLeavesInputForTheNextReader) {
  int input[2], stop[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(stop), 0);
  cmd::ConsoleReader reader(input[0]);

  // A read waiting for input gives up when the stop pipe becomes readable.
  std::thread stopper([&] { EXPECT_EQ(write(stop[1], "x", 1), 1); });
  char buf[16];
  auto stopped = reader.read(buf, sizeof buf, stop[0]);
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(base::is(stopped.error(), cmd::ErrReadStopped));

  // Input typed after the stop, and bytes put back by a reader that could not deliver them,
  // reach the next reader.
  ASSERT_EQ(write(input[1], "keys\n", 5), 5);
  char idle[2];
  int never[2];
  ASSERT_EQ(pipe(never), 0);
  auto n = reader.read(idle, 2, never[0]);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(idle, *n), "ke");
  reader.unread(*n);
  auto line = reader.readLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "keys\n");
  for (int fd : {input[0], input[1], stop[0], stop[1], never[0], never[1]}) close(fd);
}
