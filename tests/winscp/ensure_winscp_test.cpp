// ensureWinSCP against a real HTTP server on loopback, with archives built by the test and
// digests of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/path.h"
#include "cmd/master/winscp_install.h"
#include "support/http_test_server.h"
#include "support/process.h"
#include "support/zip_builder.h"
#include "winscp/winscp_test_util.h"

namespace {

using testsupport::HttpReply;
using testsupport::HttpTestServer;
using testsupport::ZipEntry;
using winscptest::captureStderr;
using winscptest::ScopedEnv;
using winscptest::sha256Hex;
using winscptest::treeOf;

const std::string kArchivePath = "/files/tools/WinSCP-6.5.7-Portable.zip";
// releaseFor computes the accepted program digest from these bytes, so their content is free as
// long as the wrong programs used further down differ from them.
const std::string kExe = "MZ program of the one accepted version\n";
const std::string kReadme = "read me\n";
const std::string kLicense = "license text\n";

// Returns a new vector on each call, so a test may append to it without changing what other tests
// get.
std::vector<ZipEntry> goodEntries() {
  return {{.name = "WinSCP.exe", .data = kExe},
          {.name = "readme.txt", .data = kReadme},
          {.name = "license.txt", .data = kLicense}};
}

// Takes the expected wording from libzip itself, so comparisons hold whatever text the installed
// library uses for a code.
std::string zipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // Copied into a std::string before zip_error_fini, because the returned text belongs to the
  // error object.
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// POSIX offers no plain query for the mask: umask sets a new one and returns the old. The second
// call puts the old mask back at once, or files created later would get wider modes.
int umaskNow() {
  mode_t m = umask(0);
  umask(m);
  return static_cast<int>(m);
}

// stat follows links, so for a link this is the mode of its target. The mask drops the file type:
// 0100755 becomes 0755. On failure the result is -1, which equals no real mode.
int modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class EnsureWinSCP : public ::testing::Test {
 protected:
  // LOCALAPPDATA points into the test's own directory.
  std::string appData() const { return tmp_ / "appdata"; }
  // The layout is spelled out here instead of being asked of winscpDir, so a change of directory
  // in the program fails these tests.
  std::string installDir() const { return appData() + "/Programs/corvane/winscp"; }
  std::string exePath() const { return installDir() + "/WinSCP.exe"; }

  // The release that accepts exactly `archive` and the program `exe`.
  static cmd::WinSCPRelease releaseFor(const std::string& archive, const std::string& exe = kExe) {
    // Both digests come from what the test passes in, so the test decides which check is reached.
    // An altered archive passes the archive check when its own digest is used, and an archive with
    // another program passes it too but then misses the digest of kExe.
    return {.zipSHA256 = sha256Hex(archive), .exeSHA256 = sha256Hex(exe)};
  }

  struct Outcome {
    // Holds a placeholder until the lambda in run assigns the real result.
    base::Result<std::string> result = base::Error();
    std::string stderrText;
  };
  // ensureWinSCP gets no directory argument; it finds the test's folder through LOCALAPPDATA,
  // which the fixture has set. The result leaves the lambda through o, since captureStderr hands
  // back the captured text.
  Outcome run(const std::string& base, const cmd::WinSCPRelease& release) {
    Outcome o;
    o.stderrText = captureStderr([&] { o.result = cmd::ensureWinSCP(base, release); });
    return o;
  }
  // Compared as a whole, so the address, the ellipsis character and the final line feed all have
  // to match the program's output.
  static std::string announce(const std::string& base) {
    return "Lade WinSCP (einmalig) von " + base + kArchivePath + " …\n";
  }

  // Creates just the application data folder. An empty treeOf(appData()) afterwards therefore
  // means that the run created nothing. If mkdir fails, the fatal assertion keeps the test body
  // from running.
  void SetUp() override { ASSERT_EQ(mkdir(appData().c_str(), 0755), 0); }

  // Has to be declared before localAppData_: members are initialised in this order, and appData()
  // already reads tmp_. On destruction the environment guard goes first, while the directory
  // object still exists.
  testsupport::TempDir tmp_;
  ScopedEnv localAppData_{"LOCALAPPDATA", appData()};
};

TEST_F(EnsureWinSCP, FirstRunInstallsSecondRunStaysOffline) {
  // Besides the three names: entries that are never taken.
  std::vector<ZipEntry> entries = goodEntries();
  // One surplus entry lies at the top level next to the program, the other in a folder, so both
  // kinds are covered.
  entries.push_back({.name = "WinSCP.com", .data = "console tool"});
  entries.push_back({.name = "Translations/WinSCP.de", .data = "de"});
  const std::string archive = testsupport::buildZip(entries);
  const auto release = releaseFor(archive);

  auto server = std::make_unique<HttpTestServer>();
  server->serve(kArchivePath, {.body = archive});
  auto first = run(server->base(), release);
  ASSERT_TRUE(first.result.ok()) << first.result.error().message();
  EXPECT_EQ(*first.result, exePath());
  // The announcement is the only output (standard error is no terminal: no progress).
  EXPECT_EQ(first.stderrText, announce(server->base()));
  EXPECT_EQ(server->requests(kArchivePath), 1);
  // The total also counts other paths, so together with the line above it shows that nothing but
  // the archive was requested.
  EXPECT_EQ(server->requests(), 1);

  // The three files and their folders, nothing else: no archive, no temporary file.
  EXPECT_EQ(treeOf(appData()),
            (std::set<std::string>{"Programs", "Programs/corvane", "Programs/corvane/winscp",
                                   "Programs/corvane/winscp/WinSCP.exe",
                                   "Programs/corvane/winscp/readme.txt",
                                   "Programs/corvane/winscp/license.txt"}));
  EXPECT_EQ(testsupport::readFileText(exePath()), kExe);
  EXPECT_EQ(testsupport::readFileText(installDir() + "/readme.txt"), kReadme);
  EXPECT_EQ(testsupport::readFileText(installDir() + "/license.txt"), kLicense);
  // The folder's mode depends on the umask: 022 gives 0755, 077 gives 0700. The program's mode
  // below is compared without the mask, so it has to be 0755 under any umask.
  EXPECT_EQ(modeOf(installDir()), 0755 & ~umaskNow());
  // The program is executable (it could not be started on POSIX otherwise).
  EXPECT_EQ(modeOf(exePath()), 0755);

  // Second run: the server is gone, so any network access would fail.
  server->stop();
  // base() is still used after stop(), so the second run gets the same address as the first, now
  // with nobody answering there.
  auto second = run(server->base(), release);
  ASSERT_TRUE(second.result.ok()) << second.result.error().message();
  EXPECT_EQ(*second.result, exePath());
  // The announcement belongs to a download, so a run that finds the accepted program in place
  // prints nothing.
  EXPECT_EQ(second.stderrText, "");
  EXPECT_EQ(server->requests(), 1);
}

// Refusals before anything touches the disk: the installation directory is not even created.
TEST_F(EnsureWinSCP, RefusedDownloadsCreateNothing) {
  // The cases share one application data folder and it is not cleared in between, because each of
  // them has to leave it empty.
  const std::string archive = testsupport::buildZip(goodEntries());
  std::string oneByteOff = archive;
  // Flips the lowest bit of the middle byte. The length stays the same, so a size comparison could
  // not notice the change.
  oneByteOff[oneByteOff.size() / 2] ^= 1;
  // The accepted archive followed by more bytes than the cap allows: whatever the digest of the
  // whole, the first 64 MiB are all that is read.
  std::string huge = archive + std::string((size_t{80} << 20) - archive.size(), 'x');
  // Its own digest is the accepted one, so the digest check passes and the failure comes from
  // opening the data as a zip archive.
  const std::string notZip = "this is no zip archive, though its digest is the expected one";

  HttpTestServer server;
  HttpTestServer stopped;
  // The port was in use a moment ago and is now closed, so connecting is refused; base() and
  // port() still name it.
  stopped.stop();
  struct Case {
    std::string name;
    std::string base;
    HttpReply reply;
    cmd::WinSCPRelease release;
    std::string want;  // whole error text; a prefix when wantPrefix
    // For a failed connection curl appends details such as the elapsed time after the port, so
    // only the start of the text is fixed.
    bool wantPrefix = false;
  };
  const std::string refused = "Prüfsumme des Downloads stimmt nicht – verworfen";
  // The oversized body is 80 MiB in total and its release holds the digest of all of it, so the
  // refusal shows that the digest was taken over the cut part. The 503 reply carries the accepted
  // archive, yet the status decides first. An empty expected digest matches no download, so a
  // release without digests accepts nothing.
  std::vector<Case> cases = {
      {"one byte different",
       server.base() + "/a",
       {.body = oneByteOff},
       releaseFor(archive),
       refused},
      {"over 64 MiB, cut", server.base() + "/b", {.body = huge}, releaseFor(huge), refused},
      {"404",
       server.base() + "/c",
       {.status = 404, .reason = "Not Found"},
       releaseFor(archive),
       "download: 404 Not Found"},
      {"404 without reason phrase",
       server.base() + "/d",
       {.status = 404, .reason = ""},
       releaseFor(archive),
       "download: 404 Not Found"},
      {"own reason phrase",
       server.base() + "/e",
       {.status = 503, .reason = "Wartung", .body = archive},
       releaseFor(archive),
       "download: 503 Wartung"},
      {"not a zip archive",
       server.base() + "/f",
       {.body = notZip},
       releaseFor(notZip),
       zipErrorText(ZIP_ER_NOZIP)},
      {"empty expected digest",
       server.base() + "/g",
       {.body = archive},
       {.zipSHA256 = "", .exeSHA256 = ""},
       refused},
      {"unreachable",
       stopped.base() + "/h",
       {},
       releaseFor(archive),
       "Failed to connect to 127.0.0.1 port " + std::to_string(stopped.port()),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a folder of its own on the server.
    const std::string path = c.base.substr(c.base.rfind('/')) + kArchivePath;
    // The path starts at the last slash of the base, so a base ending in /a is served as
    // /a/files/tools/… and meets no other case's reply. The unreachable case belongs to the
    // stopped server and gets no reply registered.
    if (c.base.starts_with(server.base())) server.serve(path, c.reply);
    auto o = run(c.base, c.release);
    ASSERT_FALSE(o.result.ok());
    if (c.wantPrefix) {
      EXPECT_EQ(o.result.error().message().substr(0, c.want.size()), c.want)
          << o.result.error().message();
    } else {
      EXPECT_EQ(o.result.error().message(), c.want);
    }
    // The announcement comes before the transfer, so it appears even when the download is refused
    // or no connection is made.
    EXPECT_EQ(o.stderrText, announce(c.base));
    EXPECT_EQ(treeOf(appData()), std::set<std::string>{});
    if (c.name == "over 64 MiB, cut") {
      // The rest of the body was not read.
      EXPECT_LT(server.bodyBytesSent(path), huge.size());
      // The count may lie above 64 MiB, since the server can hand bytes to the socket that the
      // client never reads. The test therefore asks for a range, at least 64 and less than 80 MiB,
      // not an exact figure.
      EXPECT_GE(server.bodyBytesSent(path), size_t{64} << 20);
    }
  }
}

// Archives that pass the digest check but do not hold the expected program where it belongs.
TEST_F(EnsureWinSCP, UnpackingFailuresLeaveNoProgram) {
  HttpTestServer server;
  // The program is checked after unpacking by opening and hashing it, so an archive without it
  // surfaces as the open error inside the parentheses. If the file opens but has the wrong digest
  // there is no inner error, and the parentheses hold <nil> instead.
  const std::string missing = "WinSCP.exe nach dem Entpacken unerwartet (open " + exePath() +
                              ": No such file or directory)";
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string want;
    // Accepted side files stay even though the run fails. A program with the wrong digest does
    // not: the last case leaves license.txt alone.
    std::set<std::string> files;  // left in the installation directory
  };
  // An entry is taken only if its name equals one of the three exactly. A folder part, a leading
  // ./, a backslash, a trailing slash or another letter case all rule it out; ../readme.txt does
  // not become readme.txt either. Resolved from the installation directory, ../../../WinSCP.exe
  // would land directly in the application data folder, where the tree comparison would show it.
  std::vector<Case> cases = {
      {"program in a sub-folder",
       {{.name = "WinSCP/WinSCP.exe", .data = kExe}, {.name = "readme.txt", .data = kReadme}},
       missing,
       {"readme.txt"}},
      {"hostile names only",
       {{.name = "../WinSCP.exe", .data = kExe},
        {.name = "../../../WinSCP.exe", .data = kExe},
        {.name = "/tmp/WinSCP.exe", .data = kExe},
        {.name = tmp_ / "outside/WinSCP.exe", .data = kExe},
        {.name = "sub/WinSCP.exe", .data = kExe},
        {.name = "./WinSCP.exe", .data = kExe},
        {.name = "..\\WinSCP.exe", .data = kExe},
        {.name = "winscp.exe", .data = kExe},
        {.name = "WinSCP.exe/", .data = ""},
        {.name = "../readme.txt", .data = kReadme}},
       missing,
       {}},
      {"program of another version",
       {{.name = "WinSCP.exe", .data = "MZ some other build\n"},
        {.name = "license.txt", .data = kLicense}},
       "WinSCP.exe nach dem Entpacken unerwartet (<nil>)",
       {"license.txt"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Without this, readme.txt from the first case would still be there in the second, which
    // expects no files.
    std::filesystem::remove_all(appData() + "/Programs");
    const std::string archive = testsupport::buildZip(c.entries);
    const std::string base = server.base() + "/" + std::to_string(i);
    server.serve("/" + std::to_string(i) + kArchivePath, {.body = archive});
    // The archive digest is that of this very archive, while the program digest stays that of
    // kExe, so every case gets past the download check and fails later.
    auto o = run(base, releaseFor(archive));
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(o.result.error().message(), c.want);
    std::set<std::string> want = {"Programs", "Programs/corvane", "Programs/corvane/winscp"};
    for (const auto& f : c.files) want.insert("Programs/corvane/winscp/" + f);
    EXPECT_EQ(treeOf(appData()), want);
    // Nothing landed beside the test's directories either.
    EXPECT_EQ(treeOf(tmp_.path()), [&] {
      // The same expected tree seen from one level higher: appdata itself, and every path from
      // want with appdata/ in front. A file written to the outside folder would appear as an extra
      // entry.
      std::set<std::string> all = {"appdata"};
      for (const auto& w : want) all.insert("appdata/" + w);
      return all;
    }());
  }
}

TEST_F(EnsureWinSCP, HostileNamesBesideTheRealProgramAreSkipped) {
  HttpTestServer server;
  // The surplus entries stand both before and after the real program, so neither the first nor the
  // last entry with a matching base name may win. Their content differs from kExe, which makes a
  // wrong choice visible on reading back.
  const std::string archive = testsupport::buildZip({
      {.name = "../WinSCP.exe", .data = "evil"},
      {.name = "WinSCP.exe", .data = kExe},
      {.name = "/abs/WinSCP.exe", .data = "evil"},
      {.name = "sub/WinSCP.exe", .data = "evil"},
      {.name = "../license.txt", .data = "evil"},
  });
  server.serve(kArchivePath, {.body = archive});
  auto o = run(server.base(), releaseFor(archive));
  ASSERT_TRUE(o.result.ok()) << o.result.error().message();
  EXPECT_EQ(testsupport::readFileText(exePath()), kExe);
  // The side files are optional: the archive holds no plain readme.txt or license.txt, and the
  // installation still succeeds.
  EXPECT_EQ(treeOf(tmp_.path()),
            (std::set<std::string>{"appdata", "appdata/Programs", "appdata/Programs/corvane",
                                   "appdata/Programs/corvane/winscp",
                                   "appdata/Programs/corvane/winscp/WinSCP.exe"}));
  // This path lies outside the test's directory, where the tree comparison cannot see it.
  EXPECT_FALSE(base::pathExists("/abs/WinSCP.exe"));
}

TEST_F(EnsureWinSCP, DamagedEntryFailsItsCRCAndLeavesNoFile) {
  HttpTestServer server;
  const std::string exe(4096, 'P');
  // Stored without compression, so the program's bytes appear unchanged in the archive and can be
  // found and altered there. In compressed data a changed byte could fail in the decompressor
  // before any CRC is compared.
  std::string archive =
      testsupport::buildZip({{.name = "WinSCP.exe", .data = exe, .stored = true}});
  size_t at = archive.find(exe);
  ASSERT_NE(at, std::string::npos);
  // The archive's headers keep the CRC of 4096 times 'P', which no longer fits the data.
  archive[at + 100] = 'Q';
  server.serve(kArchivePath, {.body = archive});
  // The digest is taken after the change, so the archive passes the download check and the damage
  // is first noticed while unpacking.
  auto o = run(server.base(), releaseFor(archive, exe));
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.result.error().message(), zipErrorText(ZIP_ER_CRC));
  // Only the folders remain: neither a finished program nor a partly written temporary file.
  EXPECT_EQ(treeOf(appData()),
            (std::set<std::string>{"Programs", "Programs/corvane", "Programs/corvane/winscp"}));
}

// What an earlier run left behind is replaced by a fresh download.
TEST_F(EnsureWinSCP, LeftoversAreReplaced) {
  const std::string archive = testsupport::buildZip(goodEntries());
  HttpTestServer server;
  server.serve(kArchivePath, {.body = archive});
  struct Case {
    std::string name;
    std::string file;  // in the installation directory
    std::string content;
  };
  // None of these states leaves an accepted program in place, so each leads to a download. The old
  // readme is longer than the new one, so a file overwritten without being shortened would keep
  // its old tail.
  std::vector<Case> cases = {
      {"interrupted run's temporary file", "WinSCP.exe.tmp",
       std::string(100000, 'T')},  // longer than the program: truncated, not overwritten in part
      {"program of another version", "WinSCP.exe", "MZ older version\n"},
      {"damaged program", "WinSCP.exe", ""},
      {"old readme", "readme.txt", "old readme, much longer than the new one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(appData() + "/Programs");
    ASSERT_TRUE(base::mkdirAll(installDir(), 0755).ok());
    testsupport::writeFileText(installDir() + "/" + c.file, c.content);
    // The server and its counter live through all cases, so the check compares with the value
    // before the run.
    int before = server.requests();
    auto o = run(server.base(), releaseFor(archive));
    ASSERT_TRUE(o.result.ok()) << o.result.error().message();
    EXPECT_EQ(o.stderrText, announce(server.base()));
    EXPECT_EQ(server.requests(), before + 1);
    EXPECT_EQ(testsupport::readFileText(exePath()), kExe);
    EXPECT_EQ(testsupport::readFileText(installDir() + "/readme.txt"), kReadme);
    // The exact set also shows that no WinSCP.exe.tmp is left over.
    EXPECT_EQ(treeOf(installDir()),
              (std::set<std::string>{"WinSCP.exe", "readme.txt", "license.txt"}));
  }
}

// Links planted in the installation directory (by someone who can write there) point at a
// file of the operator's: unpacking replaces the links and leaves that file alone.
TEST_F(EnsureWinSCP, PlantedLinksAreNotFollowed) {
  const std::string archive = testsupport::buildZip(goodEntries());
  HttpTestServer server;
  server.serve(kArchivePath, {.body = archive});
  const std::string victim = tmp_ / "victim";
  // Covers temporary and final names, since a link at either could redirect a write. A link at
  // WinSCP.exe leads to a file with the wrong digest, so it does not count as installed and the
  // download goes ahead.
  for (const char* planted : {"WinSCP.exe.tmp", "readme.txt.tmp", "WinSCP.exe", "license.txt"}) {
    SCOPED_TRACE(planted);
    std::filesystem::remove_all(appData() + "/Programs");
    ASSERT_TRUE(base::mkdirAll(installDir(), 0755).ok());
    testsupport::writeFileText(victim, "the operator's file\n");
    // A mode other than the program's 0755, so a chmod through the link would show as well as a
    // write.
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    const std::string link = installDir() + "/" + planted;
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    auto o = run(server.base(), releaseFor(archive));
    ASSERT_TRUE(o.result.ok()) << o.result.error().message();
    EXPECT_EQ(testsupport::readFileText(victim), "the operator's file\n");
    EXPECT_EQ(modeOf(victim), 0600);
    // Reading follows links: had the planted one survived, this would return the operator's text
    // instead of the program.
    EXPECT_EQ(testsupport::readFileText(exePath()), kExe);
    EXPECT_EQ(testsupport::readFileText(installDir() + "/license.txt"), kLicense);
    EXPECT_EQ(treeOf(installDir()),
              (std::set<std::string>{"WinSCP.exe", "readme.txt", "license.txt"}));
  }
}

TEST_F(EnsureWinSCP, RedirectsAreFollowed) {
  const std::string archive = testsupport::buildZip(goodEntries());
  HttpTestServer server;
  HttpTestServer mirror;
  mirror.serve("/mirror/winscp.zip", {.body = archive});
  // Two hops: a relative one on the same server, then one to another server.
  server.serve(
      "/old" + kArchivePath,
      {.status = 301, .reason = "Moved Permanently", .headers = {{"Location", kArchivePath}}});
  server.serve(kArchivePath, {.status = 302,
                              .reason = "Found",
                              .headers = {{"Location", mirror.base() + "/mirror/winscp.zip"}}});
  // The request goes to /old/files/tools/…, is sent on to the plain archive path and from there to
  // the mirror. The digest check applies to the body at the end of the chain.
  auto o = run(server.base() + "/old", releaseFor(archive));
  ASSERT_TRUE(o.result.ok()) << o.result.error().message();
  EXPECT_EQ(testsupport::readFileText(exePath()), kExe);
  // Both requests were answered with redirects; the archive itself came from the mirror.
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(mirror.requests("/mirror/winscp.zip"), 1);
}

TEST_F(EnsureWinSCP, TLSTrustsOnlyTheKnownCA) {
  winscptest::TestCA ca(tmp_.path(), "ca");
  // A second authority that did not sign the server's certificate. Trusting it must not be enough.
  winscptest::TestCA other(tmp_.path(), "other");
  auto [cert, key] = ca.serverCert("server");
  const std::string archive = testsupport::buildZip(goodEntries());
  HttpTestServer server({.certFile = cert, .keyFile = key});
  server.serve(kArchivePath, {.body = archive});
  // Makes sure the server really speaks TLS; over plain HTTP the trust settings below would have
  // no effect.
  ASSERT_EQ(server.base().substr(0, 8), "https://");

  {
    // The guard ends with its block, so the two runs differ in nothing but the trusted certificate
    // file.
    ScopedEnv trust("SSL_CERT_FILE", other.pem());
    auto o = run(server.base(), releaseFor(archive));
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(o.result.error().message(),
              "SSL certificate problem: unable to get local issuer certificate");
    EXPECT_EQ(treeOf(appData()), std::set<std::string>{});
  }
  {
    ScopedEnv trust("SSL_CERT_FILE", ca.pem());
    auto o = run(server.base(), releaseFor(archive));
    ASSERT_TRUE(o.result.ok()) << o.result.error().message();
    EXPECT_EQ(testsupport::readFileText(exePath()), kExe);
    // One request for two runs: the first failed in the TLS handshake, before any HTTP request was
    // sent.
    EXPECT_EQ(server.requests(kArchivePath), 1);
  }
}

}  // namespace
