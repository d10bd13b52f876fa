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

}  // namespace
