/*
 * Checks how the master's configuration is located, completed, rejected and written back. Cases
 * that depend on HOME or XDG_CONFIG_HOME set them through a scoped guard, so the process
 * environment is put back when the scope ends. Loading cases write JSON into a temporary directory
 * and compare either the completed fields or the error text. The last test joins both directions:
 * it compares the encoded text exactly, writes it to disk and loads it again.
 */
#include "master/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/process.h"

namespace {

using testsupport::TempDir;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope instead of setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied at once, because the string getenv returns may change or vanish with the next setenv.
    if (old) saved_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Guards for the same name can be nested: the inner one is destroyed first and restores the
  // outer one's value.
  ~ScopedEnv() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  // Empty means the variable was not set, which differs from set to an empty string.
  std::optional<std::string> saved_;
};

const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG6lV7BJyfQEx9zyxX5yc5OJwWD7+gg/yK3uGdUEz0hn";

// The order of choice is XDG_CONFIG_HOME, then .config under HOME, then a bare file name relative
// to the working directory.
TEST(DefaultConfigPath, UsesTheUserConfigDirectory) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
    EXPECT_EQ(master::DefaultConfigPath(), "/x/conf/corvane/master.json");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    // The trailing slash must not show up doubled in the joined path.
    ScopedEnv home("HOME", "/home/anna/");
    EXPECT_EQ(master::DefaultConfigPath(), "/home/anna/.config/corvane/master.json");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(master::DefaultConfigPath(), "master.json");
  }
}

TEST(ExpandHome, TildeRules) {
  ScopedEnv home("HOME", "/home/anna");
  // The tilde expands only when it stands alone or is followed by a slash or backslash. The rest
  // is then cleaned, so "//a/../b" shrinks to "/b", while a later backslash stays as it is.
  struct Case {
    const char *in, *want;
  } cases[] = {{"~", "/home/anna"},
               {"~/.ssh/id_ed25519", "/home/anna/.ssh/id_ed25519"},
               {"~\\keys\\id", "/home/anna/keys\\id"},
               {"~//a/../b", "/home/anna/b"},
               {"~anna/id", "~anna/id"},
               {"/abs/~/x", "/abs/~/x"},
               {"rel/id", "rel/id"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(master::expandHome(c.in), c.want) << c.in;
  // Hides the outer value until the end of the test; without a home directory the path comes back
  // unchanged.
  ScopedEnv noHome("HOME", nullptr);
  EXPECT_EQ(master::expandHome("~/x"), "~/x");
}

TEST(LoadFileConfig, CompletesDefaults) {
  ScopedEnv home("HOME", "/home/anna");
  TempDir dir;
  // The cases cover key names in other letter case, a null user that counts as absent, and the
  // download URL losing exactly one trailing slash: two slashes at the end leave one.
  struct Case {
    std::string json;
    std::string user, identity, download;
  } cases[] = {
      {std::string(R"({"relay":"r:1","relay_host_key":")") + kKey +
           R"(","identity_file":"~/.ssh/id"})",
       "master", "/home/anna/.ssh/id", std::string(master::defaultDownloadBase())},
      {std::string(R"({"Relay":"r:1","RELAY_HOST_KEY":")") + kKey +
           R"(","User":"bob","identity_file":"/k","download_url":"https://dl.example/"})",
       "bob", "/k", "https://dl.example"},
      {std::string(R"({"relay":"r:1","relay_host_key":")") + kKey +
           R"(","identity_file":"~","download_url":"https://dl.example//","user":null})",
       "master", "/home/anna", "https://dl.example/"},
      // Only the first JSON value counts.
      {std::string(R"({"relay":"r:1","relay_host_key":")") + kKey +
           R"(","identity_file":"k"} trailing junk)",
       "master", "k", std::string(master::defaultDownloadBase())},
  };
  for (const auto& c : cases) {
    testsupport::writeFileText(dir / "m.json", c.json);
    auto cfg = master::LoadFileConfig(dir / "m.json");
    ASSERT_TRUE(cfg.ok()) << c.json << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Relay, "r:1");
    EXPECT_EQ(cfg->RelayHostKey, kKey);
    EXPECT_EQ(cfg->User, c.user);
    EXPECT_EQ(cfg->IdentityFile, c.identity);
    EXPECT_EQ(cfg->DownloadURL, c.download);
  }
}

TEST(LoadFileConfig, Failures) {
  TempDir dir;
  std::string path = dir / "m.json";
  // An empty or blank file gives EOF, a value cut short gives unexpected EOF. Missing fields are
  // reported one at a time, relay first, so "{}" names only relay, and an empty string counts as
  // missing.
  struct Case {
    std::string json;
    std::string want;  // exact message, with PATH for the file path
  } cases[] = {
      {"", "PATH: EOF"},
      {"  \n", "PATH: EOF"},
      {"{\"relay\":", "PATH: unexpected EOF"},
      {"{\"relay\":\"r\",\"color\":\"red\"}", "PATH: json: unknown field \"color\""},
      {"{\"relay\":1}", "PATH: json: cannot read number into field relay of type string"},
      {"[]", "PATH: json: cannot read array into the configuration object"},
      {"{}", "config: relay missing"},
      {"{\"relay\":\"r\"}", "config: relay_host_key missing"},
      {"{\"relay\":\"r\",\"relay_host_key\":\"k\",\"identity_file\":\"\"}",
       "config: identity_file missing"},
      {"{\"relay_host_key\":\"k\",\"identity_file\":\"f\"}", "config: relay missing"},
  };
  for (const auto& c : cases) {
    testsupport::writeFileText(path, c.json);
    auto cfg = master::LoadFileConfig(path);
    ASSERT_FALSE(cfg.ok()) << c.json;
    std::string want = c.want;
    // Only decoding errors carry the file path; "PATH: EOF" becomes the real path followed by ":
    // EOF".
    if (want.rfind("PATH", 0) == 0) want.replace(0, 4, path);
    EXPECT_EQ(cfg.error().message(), want) << c.json;
    // Skipping the path and the two characters of ": " leaves the decoder's own text, such as
    // "EOF".
    if (c.want.rfind("PATH", 0) == 0) {
      // The decoder's error stays reachable as the cause.
      EXPECT_EQ(cfg.error().cause().message(), want.substr(path.size() + 2));
    }
  }
  std::string broken = "{\"relay\":x}";
  testsupport::writeFileText(path, broken);
  auto cfg = master::LoadFileConfig(path);
  ASSERT_FALSE(cfg.ok());
  // Only the start is compared, which leaves the exact offset open.
  EXPECT_EQ(cfg.error().message().rfind(path + ": invalid JSON at offset", 0), 0u)
      << cfg.error().message();
}

TEST(LoadFileConfig, MissingFileKeepsNotFound) {
  TempDir dir;
  auto cfg = master::LoadFileConfig(dir / "none.json");
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(base::isNotFound(cfg.error()));
  EXPECT_EQ(cfg.error().message().rfind("open " + (dir / "none.json") + ": ", 0), 0u);
  // A directory exists but cannot be read as a file, so it must fail without passing for a missing
  // configuration.
  auto isDir = master::LoadFileConfig(dir.path());
  ASSERT_FALSE(isDir.ok());
  EXPECT_FALSE(base::isNotFound(isDir.error()));
}

TEST(EncodeFileConfig, RoundTripsThroughLoad) {
  ScopedEnv home("HOME", "/home/anna");
  master::FileConfig cfg{"wss://h/ws?a=<b>&c", kKey, "t\"ä\\", "/keys/id", "https://dl.example"};
  std::string text = master::encodeFileConfig(cfg);
  EXPECT_EQ(text,
            "{\n  \"relay\": \"wss://h/ws?a=\\u003cb\\u003e\\u0026c\",\n  \"relay_host_key\": \"" +
                std::string(kKey) +
                "\",\n  \"user\": \"t\\\"ä\\\\\",\n  \"identity_file\": \"/keys/id\",\n"
                "  \"download_url\": \"https://dl.example\"\n}\n");
  TempDir dir;
  // The returned error is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(master::writeFileAtomic(dir / "m.json", text));
  auto loaded = master::LoadFileConfig(dir / "m.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Relay, cfg.Relay);
  EXPECT_EQ(loaded->User, cfg.User);
  EXPECT_EQ(loaded->DownloadURL, cfg.DownloadURL);
}

}  // namespace
