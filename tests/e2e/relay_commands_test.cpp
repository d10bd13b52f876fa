// The master binary against the stand-in relay and agent on loopback: login with key and
// one-time code, the listings, invitations and their failures.
#include <gtest/gtest.h>

#include <regex>

#include "support/standins.h"

namespace {

using testsupport::Child;
using testsupport::ProcessResult;
using testsupport::TempDir;

using RelayCommands = testsupport::StandIns;

// Runs master twice against one relay, first with no agent and then with one whose values are
// fixed by flags, so that the whole row can be matched. The input line answers the one-time code
// prompt.
TEST_F(RelayCommands, ListShowsWaitingAgents) {
  auto empty = master({"list"}, "123456\n");
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "Keine wartenden Sitzungen.\n");
  // Compared whole, so any further output on standard error fails the test. The prompt has no line
  // end after it.
  EXPECT_EQ(empty.err, "Verbinde mit " + relayAddr_ + " \u2026\nTOTP-Code: ");

  // The host name carries an escape byte followed by "[2J", the terminal sequence that clears the
  // screen. The hex escape stops at "[", which is no hex digit.
  auto agent = startAgent({"-hostname", "pc-01\x1b[2J", "-os", "windows", "-arch", "amd64",
                           "-as-user", "support", "-elevated"});
  // The surplus argument is ignored: the run still ends with status 0.
  auto r = master({"list", "extra"}, "123456\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the escape byte is dropped from the host name, so "pc-01", escape, "[2J" is shown as
  // "pc-01[2J". The time depends on the run, so only its shape is matched.
  std::regex row(
      "  1   " + agent->field("code") +
      "  pc-01\\[2J +windows/amd64  support \\(Admin\\) +\\d\\d\\.\\d\\d\\. \\d\\d:\\d\\d\n");
  EXPECT_TRUE(std::regex_search(r.out, row)) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.out.rfind("\n  #   Code       Rechner ", 0), 0u) << r.out;
}

// Both ends run our SSH library, so the master's login to the relay uses the post-quantum
// hybrid we prefer; the relay logs the negotiated method with each login.
TEST_F(RelayCommands, ListNegotiatesPostQuantumKeyExchange) {
  // No agent is needed here, since an empty listing logs in to the relay just the same.
  auto r = master({"list"}, "123456\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = testsupport::readFileText(dir_ / "relay.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex("master \\S+ logged in over .*key exchange mlkem768x25519-sha256\\)")))
      << log;
}

// Each step is a separate master process with its own login, so the invitation has to be kept by
// the relay between them. The steps build on each other: the code printed by the first is looked
// up, then revoked, then expected to be gone.
TEST_F(RelayCommands, InvitationsLifecycle) {
  // Zero uses stands for no limit: it is printed as "beliebig viele Agents" here and as "0/∞" in
  // the listing below.
  auto created =
      master({"invite", "-ttl", "2h", "-uses", "0", "-note", "Kunde Müller"}, "123456\n");
  ASSERT_EQ(created.status, 0) << created.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(created.out, m,
                        std::regex("\n  Einladung (\\S+) \u2013 beliebig viele Agents, gültig bis "
                                   "\\d\\d:\\d\\d\n\n")))
      << created.out;
  std::string code = m[1];
  EXPECT_NE(created.out.find("(oder: agent -invite " + code + ")"), std::string::npos)
      << created.out;

  auto listed = master({"invites"}, "123456\n");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("  " + code), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("Kunde Müller"), std::string::npos);
  EXPECT_NE(listed.out.find("0/∞"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" tech\n"), std::string::npos) << listed.out;

  auto revoked = master({"revoke", code}, "123456\n");
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  // No agent was started with this invitation, hence the count of 0.
  EXPECT_EQ(revoked.out, "Einladung widerrufen, 0 Agent(s) getrennt.\n");

  auto unknown = master({"revoke", "k7qm42xp"}, "123456\n");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.ends_with("Fehler: Einladung k7qm42xp unbekannt\n")) << unknown.err;

  auto none = master({"invites"}, "123456\n");
  EXPECT_EQ(none.out, "Keine offenen Einladungen.\n");
}

// The order matters: the last case stops the relay, which the earlier ones need running.
TEST_F(RelayCommands, LoginFailures) {
  // Wrong one-time code: the relay refuses the login.
  auto wrongCode = master({"list"}, "000000\n");
  EXPECT_EQ(wrongCode.status, 1);
  EXPECT_NE(wrongCode.err.find("Fehler: ssh: handshake failed: "), std::string::npos)
      << wrongCode.err;
  EXPECT_NE(wrongCode.err.find("unable to authenticate"), std::string::npos) << wrongCode.err;

  // End of input at the prompt.
  auto noInput = master({"list"}, "");
  EXPECT_EQ(noInput.status, 1);
  // The error follows the prompt on the same line, because nothing is printed when the input ends.
  EXPECT_NE(noInput.err.find("TOTP-Code: Fehler: ssh: handshake failed: "), std::string::npos)
      << noInput.err;

  // Another pinned key: refused before any authentication, so no code is asked.
  writeConfig(dir_ / "other.json", testsupport::readFileText(dir_ / "other_host.pub"));
  auto wrongKey = master({"list"}, "123456\n", dir_ / "other.json");
  EXPECT_EQ(wrongKey.status, 1);
  EXPECT_NE(wrongKey.err.find("relay host key does not match the pinned key"), std::string::npos)
      << wrongKey.err;
  // Status 1 alone would not show when the run failed; the missing prompt shows that the key
  // comparison comes first.
  EXPECT_EQ(wrongKey.err.find("TOTP-Code"), std::string::npos) << wrongKey.err;

  // A relay that is not there.
  relay_.reset();
  auto gone = master({"list"}, "123456\n");
  EXPECT_EQ(gone.status, 1);
  // relayAddr_ keeps the address after the relay is stopped. The system's reason after "Fehler: "
  // is left open.
  EXPECT_NE(gone.err.find("Verbinde mit " + relayAddr_ + " \u2026\nFehler: "), std::string::npos)
      << gone.err;
}

TEST_F(RelayCommands, BrokenConfigurationValues) {
  // A relay key that does not parse is reported after the key file was loaded.
  auto r = master({"-config", dir_ / "bad.json", "init", "-relay", relayAddr_, "-relay-key",
                   testsupport::readFileText(dir_ / "relay_host.pub"), "-key", dir_ / "missing"},
                  "");
  // init succeeds although the operator key file does not exist: it stores the path, and the file
  // is opened only by a command that logs in.
  ASSERT_EQ(r.status, 0);
  auto missingKey = master({"list"}, "123456\n", dir_ / "bad.json");
  EXPECT_EQ(missingKey.status, 1);
  // The error must be the very first output, so the key is loaded before the "Verbinde mit" line
  // is printed.
  EXPECT_EQ(missingKey.err.rfind("Fehler: Schlüssel: open " + (dir_ / "missing") + ": ", 0), 0u)
      << missingKey.err;
}

TEST_F(RelayCommands, RefusedRequestsAndBrokenReplies) {
  // request is the name the relay's control command takes, args the master command that sends it,
  // and err the text expected after "Fehler: ".
  struct Case {
    std::string request;
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {"list", {"list"}, "relay rejected list request"},
      {"invites", {"invites"}, "relay rejected invites request (old relay?)"},
      {"invite", {"invite"}, "relay rejected invite request (too many open invites or old relay)"},
  };
  for (const auto& c : refused) {
    ASSERT_EQ(control("refuse " + c.request + " on"), "ok");
    auto r = master(c.args, "123456\n");
    EXPECT_EQ(r.status, 1);
    // Only the end is compared, since the connection line and the prompt come before it.
    EXPECT_TRUE(r.err.ends_with("Fehler: " + c.err + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
    // Switched off again so that the next round and the raw replies below meet a relay that
    // accepts the request.
    ASSERT_EQ(control("refuse " + c.request + " off"), "ok");
  }
  // A positive reply that is not a list record.
  ASSERT_EQ(control("raw list {\"sessions\":"), "ok");
  // The reply is JSON cut off after "sessions":, so decoding fails and no part of a table may be
  // printed.
  auto garbage = master({"list"}, "123456\n");
  EXPECT_EQ(garbage.status, 1);
  EXPECT_NE(garbage.err.find("Fehler: proto: decode *proto.ListReply: "), std::string::npos)
      << garbage.err;
  EXPECT_EQ(garbage.out, "");
  // The doubled backslashes send JSON escapes, not raw control bytes, so the bytes 1b and 07 first
  // appear when master decodes the reply. With both removed, the name becomes "x]2;ownedy". The
  // fields left out do not make the listing fail.
  ASSERT_EQ(control("raw list {\"sessions\":[{\"hostname\":\"x\\u001b]2;owned\\u0007y\"}]}"), "ok");
  auto hostile = master({"list"}, "123456\n");
  EXPECT_EQ(hostile.status, 0) << hostile.err;
  EXPECT_NE(hostile.out.find(" x]2;ownedy "), std::string::npos) << hostile.out;
  EXPECT_EQ(hostile.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(hostile.out.find('\x07'), std::string::npos);
}

// A relay reached over WebSocket asking two questions; each gets the next input line.
TEST(RelayOverWebSocket, TwoQuestionsOverWsAndWss) {
  // Declared before the relay and therefore destroyed after it, so the directory with its keys and
  // log outlives the process using them.
  TempDir dir;
  for (std::string name : {"operator", "relay_host"}) {
    // ssh-keygen writes the private key under the given name and the public one beside it with
    // ".pub"; both halves are used below.
    auto r = testsupport::runProcess("/usr/bin/ssh-keygen",
                                     {"-q", "-t", "ed25519", "-N", "", "-f", dir / name});
    ASSERT_EQ(r.status, 0);
  }
  // A test CA and a server certificate for 127.0.0.1, trusted through SSL_CERT_FILE.
  std::string script =
      "set -e; cd '" + dir.path() +
      "'; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=test-ca -keyout ca.key -out ca.pem 2>/dev/null; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
      "-keyout srv.key -out srv.csr 2>/dev/null; "
      "printf 'subjectAltName=IP:127.0.0.1' > ext; "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile ext -out srv.pem 2>/dev/null";
  ASSERT_EQ(testsupport::runProcess("/bin/sh", {"-c", script}).status, 0);
  // Port 0 lets the system pick free ports; the relay reports them, and field() reads them for the
  // URLs.
  auto relay = Child::start(
      testsupport::kBinDir + "/relay",
      {"-listen", "127.0.0.1:0", "-ws", "127.0.0.1:0", "-wss", "127.0.0.1:0", "-cert",
       dir / "srv.pem", "-key", dir / "srv.key", "-hostkey", dir / "relay_host", "-operator-keys",
       dir / "operator.pub", "-totp-fixed", "123456", "-totp-questions", "2"},
      dir / "relay.log");
  for (std::string url : {"ws://127.0.0.1:" + relay->field("ws") + "/ws",
                          "wss://127.0.0.1:" + relay->field("wss") + "/ws"}) {
    testsupport::ProcessOptions opts;
    opts.env = {{"HOME", dir.path()}, {"SSL_CERT_FILE", dir / "ca.pem"}};
    // Both rounds write the same m.json, so the second needs -force to replace the first one's
    // file.
    auto init = testsupport::runProcess(
        testsupport::kBinDir + "/master",
        {"-config", dir / "m.json", "init", "-force", "-relay", url, "-relay-key",
         testsupport::readFileText(dir / "relay_host.pub"), "-key", dir / "operator"},
        opts);
    ASSERT_EQ(init.status, 0) << init.err;
    opts.input = "123456\n123456\n";
    auto r = testsupport::runProcess(testsupport::kBinDir + "/master",
                                     {"-config", dir / "m.json", "list"}, opts);
    EXPECT_EQ(r.status, 0) << url << ": " << r.err;
    // Two prompts in a row show that the second question was asked separately and took the second
    // input line.
    EXPECT_EQ(r.err, "Verbinde mit " + url + " \u2026\nTOTP-Code: TOTP-Code: ");
    EXPECT_EQ(r.out, "Keine wartenden Sitzungen.\n");
    // The second answer missing: end of input at the second question.
    opts.input = "123456\n";
    auto short_ = testsupport::runProcess(testsupport::kBinDir + "/master",
                                          {"-config", dir / "m.json", "list"}, opts);
    EXPECT_EQ(short_.status, 1);
    EXPECT_NE(short_.err.find("Fehler: ssh: handshake failed: "), std::string::npos) << short_.err;
  }
  // Without the test CA the certificate is not trusted.
  testsupport::ProcessOptions untrusted;
  // This file holds only the server's own certificate, not the CA that issued it.
  untrusted.env = {{"HOME", dir.path()}, {"SSL_CERT_FILE", dir / "srv.pem"}};
  untrusted.input = "123456\n123456\n";
  // m.json still holds the wss URL from the last round of the loop, so this run does go through
  // TLS.
  auto r = testsupport::runProcess(testsupport::kBinDir + "/master",
                                   {"-config", dir / "m.json", "list"}, untrusted);
  EXPECT_EQ(r.status, 1);
  // The TLS handshake comes before the SSH login, so a refused certificate means that no code is
  // asked.
  EXPECT_EQ(r.err.find("TOTP-Code"), std::string::npos) << r.err;
}

}  // namespace
