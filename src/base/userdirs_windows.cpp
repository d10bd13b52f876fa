// Environment and user directories on Windows, read through the wide-character API so that
// a folder name outside the ANSI code page arrives intact (as UTF-8). Built only for Windows.
#include <windows.h>

#include "base/path.h"
#include "base/utf16.h"

namespace base {

std::string getEnv(const char* name) {
  std::u16string wname = utf8ToUtf16(name);
  const auto* wn = reinterpret_cast<const wchar_t*>(wname.c_str());
  DWORD size = GetEnvironmentVariableW(wn, nullptr, 0);
  if (size == 0) return std::string();
  std::u16string value(size, u'\0');
  DWORD got = GetEnvironmentVariableW(wn, reinterpret_cast<wchar_t*>(value.data()), size);
  if (got == 0 || got >= size) return std::string();
  value.resize(got);
  return utf16ToUtf8(value);
}

std::optional<std::string> homeDir() { return windows::homeDir(getEnv("USERPROFILE")); }

std::optional<std::string> userConfigDir() { return windows::configDir(getEnv("AppData")); }

}  // namespace base
