// The Windows rules of paths, user directories and UTF-16 conversion, tested on every
// platform (the Windows build uses them for AppData, USERPROFILE and LOCALAPPDATA).
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/utf16.h"

namespace {

namespace win = base::windows;

TEST(WindowsPath, Clean) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},
      {"C:\\Users\\anna\\AppData\\Roaming", "C:\\Users\\anna\\AppData\\Roaming"},
      {"C:/Users//anna/./AppData/", "C:\\Users\\anna\\AppData"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"C:", "C:."},
      {"C:..\\x", "C:..\\x"},
      {"\\\\server\\share\\dir\\..\\f", "\\\\server\\share\\f"},
      {"//server/share", "\\\\server\\share\\"},
      {"a\\..\\..", ".."},
      {"\\a\\b", "\\a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(win::cleanPath(c.in), c.want) << c.in;
}

TEST(WindowsPath, JoinAndDir) {
  struct Case {
    const char *a, *b, *want;
  } joins[] = {
      {"C:\\Users\\anna\\AppData\\Roaming", "corvane",
       "C:\\Users\\anna\\AppData\\Roaming\\corvane"},
      {"C:\\Users\\anna\\", "/.ssh/id_ed25519", "C:\\Users\\anna\\.ssh\\id_ed25519"},
      {"C:", "x", "C:x"},
      {"", "corvane", "corvane"},
      {"D:\\Daten", "", "D:\\Daten"},
      {"\\\\fs\\home\\anna", "corvane", "\\\\fs\\home\\anna\\corvane"},
  };
  for (const auto& c : joins) EXPECT_EQ(win::joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;

  struct DirCase {
    const char *in, *want;
  } dirs[] = {
      {"C:\\Users\\anna\\AppData\\Roaming\\corvane\\master.json",
       "C:\\Users\\anna\\AppData\\Roaming\\corvane"},
      {"C:\\master.json", "C:\\"},
      {"master.json", "."},
      {"\\\\fs\\home\\master.json", "\\\\fs\\home\\"},
  };
  for (const auto& c : dirs) EXPECT_EQ(win::dirName(c.in), c.want) << c.in;
}

TEST(WindowsPath, UserDirectories) {
  // AppData names the configuration directory as it is; an empty one names none, so that
  // the configuration falls back to master.json in the current directory.
  EXPECT_EQ(win::configDir("C:\\Users\\anna\\AppData\\Roaming"),
            std::optional<std::string>("C:\\Users\\anna\\AppData\\Roaming"));
  EXPECT_EQ(win::configDir(""), std::nullopt);
  EXPECT_EQ(win::homeDir("C:\\Users\\anna"), std::optional<std::string>("C:\\Users\\anna"));
  EXPECT_EQ(win::homeDir(""), std::nullopt);
  // A folder name outside ASCII joins byte for byte.
  const std::string local = "C:\\Users\\J\xC3\xBCrgen \xE5\xBC\xA0\\AppData\\Local";
  EXPECT_EQ(win::joinPath(win::joinPath(local, "Programs"), "corvane"),
            local + "\\Programs\\corvane");
}

TEST(Utf16, RoundTrip) {
  const std::string texts[] = {"", "C:\\Users\\anna", "J\xC3\xBCrgen",
                               "\xE5\xBC\xA0\xE4\xB8\x89",  // two CJK characters
                               "\xF0\x9F\x94\x91 key"};     // outside the BMP
  for (const auto& t : texts) EXPECT_EQ(base::utf16ToUtf8(base::utf8ToUtf16(t)), t) << t;
  EXPECT_EQ(base::utf8ToUtf16("\xC3\xBC"), std::u16string(u"\u00FC"));
  EXPECT_EQ(base::utf8ToUtf16("\xF0\x9F\x94\x91"), std::u16string(u"\U0001F511"));
}

TEST(Utf16, InvalidInputBecomesReplacement) {
  struct Case {
    const char* in;
    std::u16string want;
  } cases[] = {
      {"a\x80z", u"a\uFFFDz"},                  // stray continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong "/"
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xE5\xBC", u"\uFFFD\uFFFD"},            // cut short
      {"\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::utf8ToUtf16(c.in), c.want) << c.in;
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
  EXPECT_EQ(base::utf16ToUtf8(std::u16string_view(lone, 4)),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

}  // namespace
