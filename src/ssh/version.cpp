/*
 * Checks version strings in both directions of the exchange. One reading loop does the work: it
 * collects bytes up to a line feed, then returns the line, skips it or refuses it, and the Stream
 * overload merely feeds that loop single bytes.
 */
#include "ssh/version.h"

#include <fmt/format.h>

namespace ssh {

const base::Error ErrBadVersion = base::Error::New("ssh: bad version line");

namespace {

base::Error badVersion(std::string_view what) {
  return base::Error::Wrap(fmt::format("ssh: bad version line: {}", what), ErrBadVersion);
}

}  // namespace

bool isValidOwnVersion(std::string_view version) {
  if (version.size() + 2 > kMaxVersionLineLength) return false;
  if (version.substr(0, 8) != "SSH-2.0-" || version.size() == 8) return false;
  // Where char is signed, bytes from 0x80 up are negative and fall under the first test; where it
  // is unsigned, the second catches them.
  for (char c : version) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

base::Result<std::string> readVersionLine(const std::function<base::Result<uint8_t>()>& readByte,
                                          bool allowPreBanner) {
  for (size_t lines = 0;; ++lines) {
    if (lines > kMaxPreBannerLines) return badVersion("too many lines before the version");
    std::string line;
    bool complete = false;
    while (!complete) {
      base::Result<uint8_t> b = readByte();
      if (!b) return b.error();
      if (*b == '\n') {
        complete = true;
        break;
      }
      if (*b == 0) return badVersion("NUL byte");
      line.push_back(static_cast<char>(*b));
      // The 1 stands for the line feed, so at most 254 bytes, a carriage return included, may
      // precede it.
      if (line.size() + 1 > kMaxVersionLineLength) return badVersion("line too long");
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.substr(0, 4) != "SSH-") {
      if (!allowPreBanner) return badVersion("expected the version first");
      continue;
    }
    if (line.substr(0, 8) == "SSH-2.0-" || line.substr(0, 9) == "SSH-1.99-") return line;
    // Only the part up to the software version, so no long peer text lands in the message.
    std::string_view proto = std::string_view(line).substr(0, line.find('-', 4));
    return badVersion(fmt::format("unsupported protocol version {}", proto.substr(0, 16)));
  }
}

base::Result<std::string> readVersionLine(Stream& stream, bool allowPreBanner) {
  return readVersionLine(
      [&stream]() -> base::Result<uint8_t> {
        uint8_t b = 0;
        base::Result<size_t> n = stream.read(std::span<uint8_t>(&b, 1));
        if (!n) return n.error();
        if (*n == 0) return ErrEOF;
        return b;
      },
      allowPreBanner);
}

}  // namespace ssh
