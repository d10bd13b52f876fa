// Lexical path helpers (POSIX separators) and the user's directories.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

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
// An environment variable, empty when unset.
std::string getEnv(const char* name);

}  // namespace base
