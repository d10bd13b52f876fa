// The master binary's command line: exit statuses, messages and checks before any relay
// contact, run as a real process with its own HOME and configuration directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/process.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

const std::string kMaster = std::string(MASTER_BINARY_DIR) + "/master";
// init parses the key before it writes anything, so the tests that expect success need a
// well-formed one.
const std::string kRelayKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG6lV7BJyfQEx9zyxX5yc5OJwWD7+gg/yK3uGdUEz0hn relay-test";

class Cli : public ::testing::Test {
 protected:
  // Runs the binary with a controlled environment: HOME is the temporary directory, and without
  // XDG_CONFIG_HOME the configuration lands below it, where configPath() looks. A nullopt means
  // the variable is absent, which differs from an empty string. Entries in env are applied last
  // and so override these defaults.
  ProcessResult master(const std::vector<std::string>& args,
                       std::map<std::string, std::optional<std::string>> env = {}) {
    testsupport::ProcessOptions opts;
    opts.env = {{"HOME", home.path()},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"USERNAME", std::nullopt},
                {"USER", "tech"}};
    for (auto& [k, v] : env) opts.env[k] = v;
    return testsupport::runProcess(kMaster, args, opts);
  }
  std::string configPath() const { return home.path() + "/.config/corvane/master.json"; }
  // Creates the file through init itself. A failing ASSERT here returns only from this helper, so
  // the calling test would carry on without a configuration.
  void writeConfig() {
    ASSERT_EQ(master({"init", "-relay", "relay.test:2222", "-relay-key", kRelayKey}).status, 0);
  }
  TempDir home;
};

// -version wins over a following command, even an unknown one, and over a -config path that does
// not exist. regex_match must cover the whole output, so any extra text would fail.
TEST_F(Cli, VersionPrintsRevisionOnly) {
  for (auto args : {std::vector<std::string>{"-version"},
                    {"-version", "list"},
                    {"-config", "/nonexistent/x.json", "--version", "foo"}}) {
    auto r = master(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("([0-9a-f]{7}|unknown)\n"))) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Cli, MissingConfigurationComesBeforeUnknownCommand) {
  auto r = master({"foo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Fehler: keine Konfiguration unter " + configPath() +
                       " – zuerst \"master init\" ausführen\n");
  EXPECT_EQ(r.out, "");
  // The message names the path given with -config, not the default one.
  auto other = master({"-config", home / "other.json", "list"});
  EXPECT_EQ(other.err, "Fehler: keine Konfiguration unter " + (home / "other.json") +
                           " – zuerst \"master init\" ausführen\n");
}

TEST_F(Cli, ChecksBeforeLogin) {
  writeConfig();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"foo"}, "unbekannter Befehl \"foo\" (list, invite, invites, revoke, connect, serve, init)"},
      {{"x\"y\x1b"},
       "unbekannter Befehl \"x\\\"y\\x1b\" (list, invite, invites, revoke, connect, serve, init)"},
      {{"serve", "K7QM-42XP", "-listen", "127.0.0.1:2300"},
       "serve: genau ein Code erwartet, z. B. master serve K7QM-42XP"},
      {{"serve"}, "serve: genau ein Code erwartet, z. B. master serve K7QM-42XP"},
      {{"serve", "-listen", "0.0.0.0:2200", "K7QM-42XP"},
       "serve: -listen 0.0.0.0:2200 ist keine Loopback-Adresse"},
      {{"serve", "-listen", "LOCALHOST:2200", "K7QM-42XP"},
       "serve: -listen LOCALHOST:2200 ist keine Loopback-Adresse"},
      {{"serve", "-listen", ":2200", "K7QM-42XP"},
       "serve: -listen :2200 ist keine Loopback-Adresse"},
      {{"serve", "-listen", "127.0.0.1", "K7QM-42XP"},
       "serve: -listen: address 127.0.0.1: missing port in address"},
      {{"revoke"}, "revoke: genau ein Einladungscode erwartet"},
      {{"revoke", "a", "b"}, "revoke: genau ein Einladungscode erwartet"},
      {{"connect"}, "connect: Code fehlt"},
      {{"invite", "-ttl", "91d"}, "Gültigkeit höchstens 90 Tage"},
      {{"invite", "-ttl", "7D"}, "ungültige Gültigkeit \"7D\" (z. B. 30m, 8h, 7d)"},
  };
  for (const auto& c : cases) {
    auto r = master(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, "Fehler: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// The counterpart of the refusals above. 90d is the longest validity allowed, where 91d fails.
// Extra words after list and invite are tolerated, "-x" after revoke is taken as the code rather
// than an option, and an empty command word is not reported as unknown.
TEST_F(Cli, AcceptedCommandLinesReachTheLogin) {
  writeConfig();
  // These pass every check; what follows is the relay login, which must fail cleanly with
  // a single error line (no relay is reachable here).
  std::vector<std::vector<std::string>> accepted = {
      {"list", "extra"},
      {"invites"},
      {"invite", "extra", "words"},
      {"invite", "-ttl", "90d", "-uses", "0", "-note", "Kunde"},
      {"revoke", "-x"},
      {"connect", "K7QM-42XP", "ls", "-la"},
      {"serve", "-listen", "127.0.0.1:2300", "K7QM-42XP"},
      {"serve", "-listen", "[::1]:2200", "K7QM-42XP"},
      {"serve", "-listen", "localhost:2200", "K7QM-42XP"},
      {""},
  };
  for (const auto& args : accepted) {
    auto r = master(args);
    EXPECT_EQ(r.status, 1) << args[0];
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("Fehler: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // "genau" and "Loopback" occur in the messages of the argument checks, so their absence shows
    // that the failure came from a later step.
    EXPECT_EQ(r.err.find("genau"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Loopback"), std::string::npos) << r.err;
  }
}

// Exit status 2 stands for a malformed command line and 0 for requested help, while the other
// failures in these tests give 1. Usage goes to standard error in either case, so standard output
// stays free for results.
TEST_F(Cli, MalformedOptionsExitWithUsage) {
  auto r = master({"-nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -nope\nUsage of master:\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  -config string\n"), std::string::npos);
  EXPECT_EQ(r.out, "");

  auto help = master({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind("Usage of master:\n", 0), 0u);

  // Written first so that a missing configuration cannot be the error that the invite and serve
  // calls below report.
  writeConfig();
  auto inviteHelp = master({"invite", "-help"});
  EXPECT_EQ(inviteHelp.status, 0);
  EXPECT_NE(inviteHelp.err.find("Usage of invite:\n"), std::string::npos);
  EXPECT_NE(inviteHelp.err.find("(default \"30m\")"), std::string::npos);
  EXPECT_NE(inviteHelp.err.find(
                "  -uses int\n    \thow many agents it admits, 0 = any number (default 1)\n"),
            std::string::npos)
      << inviteHelp.err;

  auto badUses = master({"invite", "-uses", "x"});
  EXPECT_EQ(badUses.status, 2);
  EXPECT_NE(badUses.err.find("invalid value \"x\" for flag -uses: parse error\nUsage of invite:\n"),
            std::string::npos);

  auto badServe = master({"serve", "-port", "1", "K7QM-42XP"});
  EXPECT_EQ(badServe.status, 2);
  EXPECT_NE(badServe.err.find("Usage of serve:\n  -listen string\n"), std::string::npos)
      << badServe.err;

  // -relay is the last word, so there is nothing left to take as its value. This is a parse error
  // with status 2, unlike leaving the option out, which init reports itself with status 1.
  auto badInit = master({"init", "-relay"});
  EXPECT_EQ(badInit.status, 2);
  EXPECT_NE(badInit.err.find("flag needs an argument: -relay\nUsage of init:\n"),
            std::string::npos);
}

TEST_F(Cli, InitWritesTheFileByteForByte) {
  auto r = master({"init", "-relay", "wss://relay.example/ws?a=<b>&c", "-relay-key",
                   "  " + kRelayKey + "  ", "-user", "anna"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Konfiguration geschrieben: " + configPath() + "\n");
  EXPECT_EQ(testsupport::readFileText(configPath()),
            "{\n"
            "  \"relay\": \"wss://relay.example/ws?a=\\u003cb\\u003e\\u0026c\",\n"
            "  \"relay_host_key\": \"" +
                kRelayKey +
                "\",\n"
                "  \"user\": \"anna\",\n"
                "  \"identity_file\": \"~/.ssh/id_ed25519\"\n"
                "}\n");
  // File and directory must be closed to group and others: 0600 for the file, 0700 for the
  // directory that init creates for it.
  struct stat st {};
  ASSERT_EQ(stat(configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home.path() + "/.config/corvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second run refuses to overwrite; -force rewrites.
  auto again = master({"init", "-relay", "r:1", "-relay-key", kRelayKey});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "Fehler: " + configPath() + " existiert bereits (-force zum Überschreiben)\n");
  // The forced run builds the file anew from its own options: no -user is given, so "anna" from
  // the first run gives way to the value from the environment.
  auto forced = master({"init", "-force", "-relay", "r:1", "-relay-key", kRelayKey, "-key", "/k"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  std::string text = testsupport::readFileText(configPath());
  EXPECT_NE(text.find("\"relay\": \"r:1\""), std::string::npos);
  EXPECT_NE(text.find("\"user\": \"tech\""), std::string::npos);  // from USER
  EXPECT_NE(text.find("\"identity_file\": \"/k\""), std::string::npos);
}

// USERNAME comes before USER, and "master" is the last resort. Empty values count as missing: with
// both set to "" the result is "master", not an empty user.
TEST_F(Cli, InitDefaultUser) {
  struct Case {
    std::optional<std::string> username, user;
    std::string want;
  } cases[] = {{"win", "posix", "win"},
               {std::nullopt, "posix", "posix"},
               {"", "", "master"},
               {std::nullopt, std::nullopt, "master"}};
  for (const auto& c : cases) {
    // A new directory for each case, because init without -force refuses a file that already
    // exists.
    TempDir dir;
    auto r = master({"-config", dir / "m.json", "init", "-relay", "r:1", "-relay-key", kRelayKey},
                    {{"USERNAME", c.username}, {"USER", c.user}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(testsupport::readFileText(dir / "m.json").find("\"user\": \"" + c.want + "\""),
              std::string::npos);
  }
}

// Both options are required, and the key must parse: "ssh-ed25519 AAAA" has the right type name
// but no complete key behind it. Only the start of each message is compared, which leaves the key
// parser's wording open.
TEST_F(Cli, InitFailuresWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string errPrefix;
  } cases[] = {
      {{"init"},
       "Fehler: init: -relay und -relay-key sind Pflicht, z. B.: master init -relay wss://"},
      {{"init", "-relay", "r:1"}, "Fehler: init: -relay und -relay-key sind Pflicht"},
      {{"init", "-relay-key", kRelayKey}, "Fehler: init: -relay und -relay-key sind Pflicht"},
      {{"init", "-relay", "r:1", "-relay-key", "garbage"}, "Fehler: init: -relay-key: "},
      {{"init", "-relay", "r:1", "-relay-key", "ssh-ed25519 AAAA"}, "Fehler: init: -relay-key: "},
      // Option parsing stops at the first word that is not an option.
      {{"init", "word", "-relay", "r:1", "-relay-key", kRelayKey}, "Fehler: init: -relay und"},
  };
  for (const auto& c : cases) {
    auto r = master(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    struct stat st {};
    // All cases share one home, and .config is missing from the start, so this also catches a
    // directory created before the checks were done.
    EXPECT_NE(stat((home.path() + "/.config").c_str(), &st), 0) << "something was written";
  }
  // The loop compares only the beginning of this message; here its end is checked, including the
  // ellipsis character and the quotes around the sample key.
  auto r = master({"init"});
  EXPECT_TRUE(r.err.ends_with(" -relay-key \"ssh-ed25519 AAAA\u2026\"\n")) << r.err;
}

TEST_F(Cli, InitIntoAnUnwritablePlaceFailsWithThePlatformError) {
  // A regular file stands where a directory is needed, so mkdir fails even for root, which missing
  // write permission would not ensure.
  testsupport::writeFileText(home / "file", "x");
  auto r = master(
      {"-config", home / "file/sub/m.json", "init", "-relay", "r:1", "-relay-key", kRelayKey});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Fehler: mkdir " + (home / "file")), std::string::npos) << r.err;
}

}  // namespace
