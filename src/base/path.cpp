/*
 * Cleans, joins and splits paths purely as text, without asking the file system, in a POSIX and a
 * Windows form. Both forms pass a path through cleanElements, which resolves "." and "..", and put
 * the elements back together with their own separator. The join and directory functions only glue
 * or cut the text and leave the rest to the clean step. The compile-time kWindows picks the form
 * behind the general functions.
 */
#include "base/path.h"

#include <vector>

namespace base {

namespace {

bool isPosixSeparator(char c) { return c == '/'; }
bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }

// The elements of `path` split at separators, with empty and "." elements dropped and each ".."
// taking away the element before it; a ".." with nothing to take stays unless `rooted`.
std::vector<std::string_view> cleanElements(std::string_view path, bool rooted,
                                            bool (*isSeparator)(char)) {
  // The parts are views into `path`, so its characters must outlive the result.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !isSeparator(path[j])) ++j;
    std::string_view part = path.substr(i, j - i);
    // Steps over the separator; after the last element i passes the end and the loop stops.
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be taken away by the next one. Unrooted, a/../../b becomes ../b;
      // rooted, /a/../../b becomes /b.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

std::string posixClean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts = cleanElements(path, rooted, isPosixSeparator);
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Elements can cancel out completely, as in a/.., which gives ".".
  return out.empty() ? "." : out;
}

std::string posixJoin(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, not the "." that cleaning would produce.
  if (a.empty()) return b.empty() ? std::string() : posixClean(b);
  if (b.empty()) return posixClean(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return posixClean(joined);
}

std::string posixDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the slice so that the directory of /etc is / and not ".".
  return posixClean(path.substr(0, slash + 1));
}

}  // namespace

std::string cleanPath(std::string_view path) {
  return kWindows ? windows::cleanPath(path) : posixClean(path);
}
std::string joinPath(std::string_view a, std::string_view b) {
  return kWindows ? windows::joinPath(a, b) : posixJoin(a, b);
}
std::string dirName(std::string_view path) {
  return kWindows ? windows::dirName(path) : posixDir(path);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  // If a and b are both empty, the inner join is empty too and c is taken alone.
  return joinPath(joinPath(a, b), c);
}

namespace windows {

size_t volumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  // \\host\share: two separators, a host, a separator, a share.
  if (path.size() >= 5 && isWindowsSeparator(path[0]) && isWindowsSeparator(path[1]) &&
      !isWindowsSeparator(path[2]) && path[2] != '.') {
    // Index 2 is already known to belong to the host. For \\host\share\x the scan stops at 6, the
    // share begins at 7, and 12 is returned.
    size_t i = 3;
    while (i < path.size() && !isWindowsSeparator(path[i])) ++i;
    // A share needs at least one character; otherwise there is no volume and the result is 0.
    if (i + 1 < path.size() && !isWindowsSeparator(path[i + 1])) {
      ++i;
      while (i < path.size() && !isWindowsSeparator(path[i])) ++i;
      return i;
    }
  }
  return 0;
}

std::string cleanPath(std::string_view path) {
  const size_t volLen = volumeNameLength(path);
  std::string vol(path.substr(0, volLen));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(volLen);
  // Judged after the volume: C:\..\x is rooted and becomes C:\x, while C:..\x keeps its "..".
  const bool rooted = !rest.empty() && isWindowsSeparator(rest[0]);
  std::vector<std::string_view> parts = cleanElements(rest, rooted, isWindowsSeparator);
  std::string out = vol;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  // A volume-relative "C:" stays "C:." like Go's, a UNC share root keeps its separator.
  if (out.size() == vol.size() && !rooted) out += volLen > 2 ? "\\" : ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  // "C:" joined with "x" is "C:x" (relative to the drive's current directory), as in Go.
  if (!(joined.size() == 2 && volumeNameLength(joined) == 2)) joined += '\\';
  joined += b;
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  const size_t volLen = volumeNameLength(path);
  size_t i = path.size();
  while (i > volLen && !isWindowsSeparator(path[i - 1])) --i;
  std::string dir = cleanPath(path.substr(volLen, i - volLen));
  // A bare share is its own directory; without this line a "." would be stuck to its name.
  if (dir == "." && volLen > 2) return std::string(path.substr(0, volLen));
  return std::string(path.substr(0, volLen)) + dir;
}

std::optional<std::string> configDir(std::string_view appData) {
  // An empty value counts as not set, so callers do not build paths from nothing.
  if (appData.empty()) return std::nullopt;
  return std::string(appData);
}

std::optional<std::string> homeDir(std::string_view userProfile) {
  if (userProfile.empty()) return std::nullopt;
  return std::string(userProfile);
}

}  // namespace windows

}  // namespace base
