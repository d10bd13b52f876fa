// master against relays that misbehave on purpose: silence, endless or huge lines before the
// version, oversized packets, hostile keyboard-interactive rounds, malicious list replies and
// a DISCONNECT text with escape sequences, plus endless input at the one-time code prompt.
// Every run must end in bounded time and memory, with a clean "Fehler:" line where the
// session cannot go on, and nothing the peer sent may reach the terminal as control characters.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ssh/keys.h"
#include "ssh/messages.h"
#include "ssh/server.h"
#include "ssh/transport.h"
#include "ssh/wire.h"
#include "support/hostile_peer.h"
#include "support/process.h"
#include "support/sanitizer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HostilePeer;
using testsupport::terminalControls;

const std::string kBinDir = MASTER_BINARY_DIR;
// Far above what a healthy run needs; the point is that nothing the peer does grows it.
constexpr long kMaxRssKiB = 40 * 1024;
// A hang guard: the version-line limit is 15 s, everything else ends sooner.
constexpr auto kHangGuard = 60s;

// Escape sequences, BEL, a C1 control (CSI as UTF-8) and a lone 0x9b byte, around text.
const std::string kHostile =
    "evil\x1b]0;owned\x07 text\x1b[2J\xc2\x9b"
    "31m\x9b"
    "1m end";

// Writes `text`; a peer that went away is no concern of these scripts.
void writeAll(ssh::Stream& s, std::string_view text) { s.write(ssh::asBytes(text)); }

class HostileRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = testsupport::runProcess("/usr/bin/ssh-keygen",
                                     {"-q", "-t", "ed25519", "-N", "", "-f", dir_ / "operator"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Writes master's configuration for a relay at `address` with the fixture's host key.
  void configure(const std::string& address) {
    auto r = master({"init", "-force", "-relay", address, "-relay-key",
                     ssh::authorizedKeyLine(hostKey_.publicKey(), "relay"), "-key",
                     dir_ / "operator", "-user", "tech"},
                    "");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  testsupport::ProcessResult master(std::vector<std::string> args, const std::string& input) {
    testsupport::writeFileText(dir_ / "input", input);
    return masterReading(std::move(args), dir_ / "input");
  }

  // Runs master with standard input from `inputFile`, so that the input does not count in the
  // child's memory (a forked child counts this process's until it runs the program).
  testsupport::ProcessResult masterReading(std::vector<std::string> args,
                                           const std::string& inputFile) {
    args.insert(args.begin(), {"-config", dir_ / "master.json"});
    testsupport::ProcessOptions opts;
    opts.inputFile = inputFile;
    opts.env = {{"HOME", dir_.path()}, {"TZ", "UTC"}};
    opts.limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard);
    return testsupport::runProcess(kBinDir + "/master", args, opts);
  }

  // The run ended by itself with status 1 and a last line "Fehler: ..." that contains `want`,
  // in bounded memory, and nothing on either stream would drive the terminal.
  static void expectCleanFailure(const testsupport::ProcessResult& r, const std::string& want) {
    EXPECT_FALSE(r.overLimit) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    size_t at = r.err.rfind("Fehler: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    EXPECT_EQ(r.err.find('\n', at), r.err.size() - 1) << r.err;  // one last line
    EXPECT_NE(r.err.find(want, at), std::string::npos) << r.err;
    EXPECT_EQ(terminalControls(r.err), "") << r.err;
    EXPECT_EQ(terminalControls(r.out), "") << r.out;
    EXPECT_LT(r.maxRssKiB, testsupport::memoryBoundKiB(kMaxRssKiB));
  }

  // An SSH server with the pinned host key that accepts the operator's key alone, or with
  // `kbd` as the keyboard-interactive second factor.
  ssh::ServerConfig server(
      std::function<ssh::AuthDecision(ssh::KeyboardInteractiveChallenge&)> kbd = nullptr) {
    ssh::ServerConfig cfg;
    cfg.hostKeys = {hostKey_};
    cfg.serverVersion = "SSH-2.0-hostile";
    bool second = kbd != nullptr;
    cfg.auth.publicKey = [second](const ssh::PublicKeyRequest&) {
      return second ? ssh::AuthDecision::Partial : ssh::AuthDecision::Accept;
    };
    if (kbd) {
      cfg.auth.keyboardInteractive = [kbd](const std::string&,
                                           ssh::KeyboardInteractiveChallenge& ch,
                                           const ssh::AuthState& state) {
        if (state.verifiedKeys.empty()) return ssh::AuthDecision::Reject;
        return kbd(ch);
      };
    }
    return cfg;
  }

  testsupport::TempDir dir_;
  ssh::Signer hostKey_ = ssh::generateEd25519();
};

// A relay that accepts TCP and never says a word: the dial's limit covers the wait for its
// version line.
TEST_F(HostileRelay, SilentRelayRunsIntoTheDialLimit) {
  HostilePeer peer([](std::shared_ptr<ssh::SocketStream> s) { testsupport::drain(*s); });
  configure(peer.address());
  auto r = master({"list"}, "");
  expectCleanFailure(r, fmt::format("relay {} did not answer within 15s", peer.address()));
}

// What comes before the version line is bounded in lines, length and time; a packet of tens
// of MiB is refused by its length alone.
TEST_F(HostileRelay, BadGreetingsAndOversizedPackets) {
  struct Case {
    std::string name;
    std::function<void(ssh::Stream&)> script;
    std::string error;
  };
  const std::string megabyteLine = [] {
    std::string line;
    while (line.size() < (1 << 20)) line += kHostile;
    return line + "\r\n";
  }();
  const Case cases[] = {
      {"endless pre-banner",
       [](ssh::Stream& s) {
         while (!s.write(ssh::asBytes("Willkommen \x1b[5m beim Relay\r\n"))) {
         }
       },
       "too many lines before the version"},
      {"1 MiB line before the version",
       [&](ssh::Stream& s) {
         writeAll(s, megabyteLine);
         writeAll(s, "SSH-2.0-hostile\r\n");
         testsupport::drain(s);
       },
       "line too long"},
      {"packet of 30 MiB",
       [](ssh::Stream& s) {
         writeAll(s, "SSH-2.0-hostile\r\n");
         // Length 30 MiB, then garbage for as long as the client reads.
         const uint8_t head[] = {0x01, 0xe0, 0x00, 0x00, 0x04};
         if (s.write(head)) return;
         std::string chunk(64 * 1024, 'x');
         for (int i = 0; i < 480; ++i) {
           if (s.write(ssh::asBytes(chunk))) return;
         }
         testsupport::drain(s);
       },
       "packet too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer([&](std::shared_ptr<ssh::SocketStream> s) { c.script(*s); });
    configure(peer.address());
    expectCleanFailure(master({"list"}, ""), c.error);
  }
}

// The relay's DISCONNECT text reaches the "Fehler:" line without its control characters.
TEST_F(HostileRelay, DisconnectTextIsCleaned) {
  HostilePeer peer([this](std::shared_ptr<ssh::SocketStream> s) {
    ssh::TransportConfig tc;
    tc.isClient = false;
    tc.version = "SSH-2.0-hostile";
    tc.hostKeys = {hostKey_};
    auto t = ssh::Transport::handshake(s, std::move(tc));
    if (!t) return;
    // The client's first request is read before the answer: closing with it unread would
    // reset the connection, and the reset may reach the client before the DISCONNECT does.
    (void)(*t)->readPacket();
    (*t)->disconnect(ssh::kDisconnectByApplication, kHostile);
    testsupport::drain(*s);
  });
  configure(peer.address());
  expectCleanFailure(master({"list"}, ""),
                     "(reason 11): evil]0;owned text[2J31m\xef\xbf\xbd"
                     "1m end");
}

// Keyboard-interactive rounds: the relay's prompt texts never reach the terminal (the console
// asks in its own words), a relay that keeps asking is cut off, and oversized rounds end the
// login.
TEST_F(HostileRelay, HostileKeyboardInteractiveRounds) {
  std::string hugePrompt;
  while (hugePrompt.size() < 200 * 1024) hugePrompt += kHostile;
  std::string megabytePrompt;
  while (megabytePrompt.size() < (1 << 20)) megabytePrompt += kHostile;
  struct Case {
    std::string name;
    std::function<ssh::AuthDecision(ssh::KeyboardInteractiveChallenge&)> kbd;
    std::string error;
    size_t maxPrompts;  // how often "TOTP-Code: " may show
  };
  const Case cases[] = {
      {"thousands of rounds",
       [](ssh::KeyboardInteractiveChallenge& ch) {
         for (int i = 0; i < 5000; ++i) {
           if (!ch.ask(kHostile, kHostile, {{kHostile, false}})) break;
         }
         return ssh::AuthDecision::Reject;
       },
       "relay asked for more than 16 one-time codes", 16},
      {"thousands of prompts in one round",
       [](ssh::KeyboardInteractiveChallenge& ch) {
         std::vector<ssh::KeyboardInteractiveQuestion> qs(5000, {kHostile, true});
         ch.ask(kHostile, kHostile, qs);
         return ssh::AuthDecision::Reject;
       },
       "too many prompts", 0},
      {"200 KiB prompt with escape sequences",
       [&](ssh::KeyboardInteractiveChallenge& ch) {
         ch.ask(kHostile, kHostile, {{hugePrompt, false}});
         return ssh::AuthDecision::Reject;
       },
       "unable to authenticate", 1},
      {"1 MiB prompt with escape sequences",
       [&](ssh::KeyboardInteractiveChallenge& ch) {
         ch.ask(megabytePrompt, "", {{megabytePrompt, false}});
         return ssh::AuthDecision::Reject;
       },
       "ssh: handshake failed", 0},
  };
  std::string codes;
  for (int i = 0; i < 5000; ++i) codes += "123456\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssh::Server srv(server(c.kbd));
    HostilePeer peer([&](std::shared_ptr<ssh::SocketStream> s) {
      auto conn = srv.accept(s);
      if (conn) (*conn)->close();
    });
    configure(peer.address());
    auto r = master({"list"}, codes);
    expectCleanFailure(r, c.error);
    size_t prompts = 0;
    for (size_t at = r.err.find("TOTP-Code: "); at != std::string::npos;
         at = r.err.find("TOTP-Code: ", at + 1)) {
      ++prompts;
    }
    EXPECT_LE(prompts, c.maxPrompts);
    EXPECT_EQ(r.err.find("evil"), std::string::npos) << "the relay's prompt was shown";
  }
}

// List replies built to hurt: deep nesting fails cleanly; the largest reply a packet carries,
// full of escape sequences, lists cleaned.
TEST_F(HostileRelay, HostileListReplies) {
  std::string nested = std::string(100000, '[') + std::string(100000, ']');
  std::string many = R"({"sessions":[)";
  for (int i = 0; many.size() < 240 * 1024; ++i) {
    if (i > 0) many += ",";
    many += fmt::format(
        R"({{"code":"K7QM-42XP","hostname":"h{}\u001b[2J\u009b1m\u0007","user":"\u001b]0;x\u0007",)"
        R"("os":"linux","arch":"amd64","busy":false}})",
        i);
  }
  many += "]}";
  struct Case {
    std::string name;
    std::string reply;
    std::string error;  // empty: the listing succeeds
  };
  const Case cases[] = {
      {"100,000 nested brackets", nested, "proto: decode"},
      {"240 KiB of sessions with escape sequences", many, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssh::Server srv(server());
    HostilePeer peer([&](std::shared_ptr<ssh::SocketStream> s) {
      auto conn = srv.accept(s);
      if (!conn) return;
      for (;;) {
        auto req = (*conn)->acceptGlobalRequest();
        if (!req) break;
        if (req->name() == "list@corvane") {
          req->reply(true, ssh::asBytes(c.reply));
        } else {
          req->reply(false);
        }
      }
      (*conn)->close();
    });
    configure(peer.address());
    auto r = master({"list"}, "");
    if (!c.error.empty()) {
      expectCleanFailure(r, c.error);
      continue;
    }
    EXPECT_FALSE(r.overLimit);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("h1[2J1m"), std::string::npos);
    EXPECT_EQ(terminalControls(r.out), "");
    EXPECT_EQ(terminalControls(r.err), "") << r.err;
    EXPECT_LT(r.maxRssKiB, testsupport::memoryBoundKiB(kMaxRssKiB));
  }
}

// Ten megabytes without a line end at the one-time code prompt: the console reader stops at
// its line limit instead of buffering it all.
TEST_F(HostileRelay, EndlessInputAtTheCodePrompt) {
  ssh::Server srv(server([](ssh::KeyboardInteractiveChallenge& ch) {
    auto answers = ch.ask("", "", {{"TOTP-Code: ", false}});
    return answers ? ssh::AuthDecision::Accept : ssh::AuthDecision::Reject;
  }));
  HostilePeer peer([&](std::shared_ptr<ssh::SocketStream> s) {
    auto conn = srv.accept(s);
    if (conn) (*conn)->close();
  });
  configure(peer.address());
  testsupport::writeFileText(dir_ / "ten-megabytes", std::string(10 << 20, '7'));
  auto r = masterReading({"list"}, dir_ / "ten-megabytes");
  EXPECT_LT(r.maxRssKiB, testsupport::memoryBoundKiB(16 * 1024)) << "the input was buffered";
  expectCleanFailure(r, "Eingabezeile zu lang (mehr als 16384 Bytes ohne Zeilenende)");
}

}  // namespace
