// The digests built into the programs: the release setting's form, and the stand-in archive
// that the build makes for the end-to-end tests together with its digests.
#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <regex>
#include <string>

#include "cmd/master/winscp_install.h"
#include "support/process.h"
#include "winscp/winscp_test_util.h"

namespace {

bool emptyOrHex64(const std::string& s) {
  // regex_match has to cover the whole string, so 63 or 65 digits, capitals or surrounding blanks
  // all fail.
  return s.empty() || std::regex_match(s, std::regex("[0-9a-f]{64}"));
}

TEST(WinSCPRelease, BuiltInDigestsAreEmptyOrSHA256Hex) {
  const cmd::WinSCPRelease& r = cmd::builtInWinSCPRelease();
  EXPECT_TRUE(emptyOrHex64(r.zipSHA256)) << r.zipSHA256;
  EXPECT_TRUE(emptyOrHex64(r.exeSHA256)) << r.exeSHA256;
  // Compares addresses: each call has to return the same object, so a caller may hold on to the
  // reference.
  EXPECT_EQ(&r, &cmd::builtInWinSCPRelease());
}

TEST(WinSCPRelease, StandInArchiveMatchesItsDigests) {
  const std::string fixtures = std::string(MASTER_SOURCE_DIR) + "/tests/fixtures/standin-winscp/";
  const std::string archive = testsupport::readFileText(std::string(MASTER_BINARY_DIR) +
                                                        "/standin/WinSCP-6.5.7-Portable.zip");
  const std::string header = testsupport::readFileText(
      std::string(MASTER_BINARY_DIR) + "/generated/winscp_standin/winscp_release_digests.h");
  ASSERT_FALSE(archive.empty());
  std::smatch zip, exe;
  // Group 1 is the digest without its quotes. The match objects point into header, which therefore
  // has to stay alive and unchanged until they are read below.
  ASSERT_TRUE(std::regex_search(header, zip, std::regex("WINSCP_ZIP_SHA256 \"([0-9a-f]{64})\"")))
      << header;
  ASSERT_TRUE(std::regex_search(header, exe, std::regex("WINSCP_EXE_SHA256 \"([0-9a-f]{64})\"")))
      << header;
  EXPECT_EQ(zip[1].str(), winscptest::sha256Hex(archive));
  EXPECT_EQ(exe[1].str(),
            winscptest::sha256Hex(testsupport::readFileText(fixtures + "WinSCP.exe")));

  // Exactly the three files at the top level, with the fixtures' contents.
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. It reads straight from archive's memory, so archive
  // has to outlive za.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  // ZIP_CHECKCONS adds consistency checks on opening, so an archive with contradictory headers
  // fails here and not at a single entry.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr) << zip_error_strerror(&err);
  std::map<std::string, std::string> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, index, 0, &st), 0);
    // Sized from the entry's recorded length, so the read below has to deliver exactly that many
    // bytes.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, index, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zip_fread(f, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
    zip_fclose(f);
    entries[st.name] = data;
  }
  // Closes the archive without writing anything back, which suits one opened read-only.
  zip_discard(za);
  std::map<std::string, std::string> want;
  for (const char* name : {"WinSCP.exe", "readme.txt", "license.txt"}) {
    want[name] = testsupport::readFileText(fixtures + name);
  }
  // Comparing whole maps catches a missing file, an additional one and differing content alike; a
  // file in a sub-folder would show up under its longer name.
  EXPECT_EQ(entries, want);
}

}  // namespace
