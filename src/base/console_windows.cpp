// Console output on Windows through the C runtime's descriptors, which main() puts into
// binary mode so that bytes pass unchanged (no "\n" to "\r\n"). Built only for Windows.
#include <io.h>

#include <cerrno>

#include "base/console.h"

namespace base {

bool writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const unsigned chunk = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
    int n = ::_write(fd, p, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace base
