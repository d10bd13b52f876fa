// Small file-system helpers that keep the platform's error codes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Creates `path` and every missing ancestor with `mode`; an existing directory is fine.
Error mkdirAll(const std::string& path, unsigned mode);
// The whole content of a file; errors keep the platform's code ("open PATH: …"). Reads
// straight into the result, sized from the file, so secrets leave no stray copies behind.
Result<std::string> readFile(const std::string& path);
// Creates or replaces the content of `path` with `data` in a file of exactly `mode`. The data
// goes to a new file beside `path` (created exclusively, with its mode from the start) that is
// then renamed over `path`: a link at `path` is replaced, never followed, and what it points
// to keeps its content and mode.
Error writeFile(const std::string& path, std::string_view data, unsigned mode);
// Creates `path` with `data` and exactly `mode`, failing ("open PATH: file exists") when
// anything is there already, a link included. A file left half-written is removed.
Error writeNewFile(const std::string& path, std::string_view data, unsigned mode);
// writeFile that also flushes the new file to disk before the rename, so `path` holds the old
// or the new content whole even after a crash.
Error replaceFile(const std::string& path, std::string_view data, unsigned mode);
// Moves the file `from` to `to`, replacing a file already there. The error reads
// "rename FROM TO: …".
Error renameFile(const std::string& from, const std::string& to);
// Removes the file `path`.
Error removeFile(const std::string& path);
// Whether stat() finds something at `path` (any failure counts as "no").
bool pathExists(const std::string& path);

}  // namespace base
