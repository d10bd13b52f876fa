/*
 * Derives the user's directories from environment variables, treating a variable that is set but
 * empty the same as one that is unset.
 */
#include <cstdlib>

#include "base/path.h"

namespace base {

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::optional<std::string> homeDir() {
  std::string home = getEnv("HOME");
  if (home.empty()) return std::nullopt;
  return home;
}

std::optional<std::string> userConfigDir() {
  std::string xdg = getEnv("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    // A relative path ends the lookup without trying HOME.
    if (xdg[0] != '/') return std::nullopt;
    return xdg;
  }
  auto home = homeDir();
  if (!home) return std::nullopt;
  return *home + "/.config";
}

}  // namespace base
