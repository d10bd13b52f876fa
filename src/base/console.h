// Console output: each call writes its whole text with one write, so lines from several
// threads never interleave.
#pragma once

#include <string_view>

namespace base {

// Writes all of `text` to `fd` (one write call unless the kernel takes less); returns false
// on a write error.
bool writeAll(int fd, std::string_view text);
inline bool writeStdout(std::string_view text) { return writeAll(1, text); }
inline bool writeStderr(std::string_view text) { return writeAll(2, text); }

}  // namespace base
