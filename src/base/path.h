// Lexical path helpers and the user's directories. cleanPath, joinPath and dirName follow the
// platform's rules: POSIX separators, or on Windows the rules of base::windows below.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Whether this is the Windows build (its path rules, user directories and environment).
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// Go's filepath.Clean: doubled separators removed, "." and ".." resolved lexically.
std::string cleanPath(std::string_view path);
// Joins non-empty elements with "/" and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
// The directory part (cleaned), "." when there is none.
std::string dirName(std::string_view path);
// The user's home directory from $HOME, if set.
std::optional<std::string> homeDir();
// The per-user configuration directory: $XDG_CONFIG_HOME (absolute), else ~/.config.
std::optional<std::string> userConfigDir();
// An environment variable, empty when unset. On Windows read as UTF-16 and given as UTF-8.
std::string getEnv(const char* name);

// The lexical rules of Windows paths, here so that they are tested on every platform: "\"
// and "/" both separate elements, results use "\", and a leading drive ("C:") or share
// ("\\host\share") stays as it is (Go's path/filepath on Windows).
namespace windows {
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
// The length of the leading drive or share of `path` (0 when there is none).
size_t volumeNameLength(std::string_view path);
// The per-user configuration directory: the roaming application-data folder that the value
// of AppData names, or none when it is empty.
std::optional<std::string> configDir(std::string_view appData);
// The home directory: USERPROFILE, or none when it is empty.
std::optional<std::string> homeDir(std::string_view userProfile);
}  // namespace windows

}  // namespace base
