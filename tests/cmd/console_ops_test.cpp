#include "cmd/master/console_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/event.h"

namespace {

using namespace std::chrono_literals;

TEST(CloseAll, ClosesInOrder) {
  std::vector<int> order;
  cmd::closeAll({[&] { order.push_back(1); }, [&] { order.push_back(2); }, nullptr});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(CloseAll, AHangingCloseDoesNotHoldTheCaller) {
  auto release = std::make_shared<base::Event>();
  auto secondRan = std::make_shared<std::atomic<bool>>(false);
  cmd::closeAll({[release] { release->wait(); }, [secondRan] { *secondRan = true; }}, 20ms);
  // closeAll returned although the first close still hangs; the second waits behind it.
  EXPECT_FALSE(*secondRan);
  release->signal();
  for (int i = 0; i < 1000 && !*secondRan; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*secondRan);
}

// Texts for the console keep printable Unicode (our umlauts and dashes) and lose what a
// terminal would act on: escape sequences' ESC, BEL, C1 controls, line ends; stray bytes
// show as U+FFFD; very long texts are cut.
TEST(ConsoleText, KeepsPrintableDropsControls) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Verbindung zum Agent unterbrochen – verbinde neu …",
       "Verbindung zum Agent unterbrochen – verbinde neu …"},
      {"Gültigkeit: ÄÖÜß 日本", "Gültigkeit: ÄÖÜß 日本"},
      {"evil\x1b]0;owned\x07 text\x1b[2J", "evil]0;owned text[2J"},
      {"C1 \xc2\x9b"
       "31m and \xc2\x85NEL",
       "C1 31m and NEL"},
      {"stray \x9b"
       "1m byte",
       "stray \xef\xbf\xbd"
       "1m byte"},
      {"two\nlines\r\tand tab\x7f", "twolinesand tab"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::consoleText(c.in), c.want) << c.in;

  std::string longText(cmd::kMaxConsoleText + 10, 'x');
  EXPECT_EQ(cmd::consoleText(longText), std::string(cmd::kMaxConsoleText - 1, 'x') + "…");
  std::string exact(cmd::kMaxConsoleText, 'x');
  EXPECT_EQ(cmd::consoleText(exact), exact);
}

// What cmd::status writes to standard error.
std::string statusOutput(std::string_view message) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  int saved = dup(2);
  dup2(fds[1], 2);
  cmd::status(message);
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A status line quoting the relay (the link's "Neuer Versuch in ..." line) is cleaned.
TEST(Status, PeerTextIsCleaned) {
  std::string line = statusOutput(
      "Neuer Versuch in 1s (\x1b]0;owned\x07refused\xc2\x9b"
      "2J)");
  ASSERT_NE(line.find("] "), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.find("] ")), "] Neuer Versuch in 1s (]0;ownedrefused2J)\r\n");
}

TEST(Status, OneTimeStampedLine) {
  std::string line = statusOutput("Verbindung unterbrochen");
  EXPECT_TRUE(std::regex_match(
      line, std::regex("\r\n\\[\\d\\d:\\d\\d:\\d\\d\\] Verbindung unterbrochen\r\n")))
      << line;
}

}  // namespace
