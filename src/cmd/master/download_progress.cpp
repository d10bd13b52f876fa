#include "cmd/master/download_progress.h"

#include <fmt/format.h>

#include <algorithm>

namespace cmd {

std::string byteSizeText(double bytes) {
  std::string text;
  if (bytes < 1024) {
    text = fmt::format("{:.0f} B", bytes);
  } else if (bytes < 1024 * 1024) {
    text = fmt::format("{:.1f} KiB", bytes / 1024);
  } else {
    text = fmt::format("{:.1f} MiB", bytes / (1024 * 1024));
  }
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

std::string downloadProgressText(uint64_t bytes, uint64_t total, double seconds) {
  std::string text = byteSizeText(static_cast<double>(bytes));
  if (total > 0) {
    uint64_t percent = std::min<uint64_t>(100, bytes * 100 / total);
    text += fmt::format(" von {} ({} %)", byteSizeText(static_cast<double>(total)), percent);
  }
  if (seconds > 0)
    text += fmt::format(", {}/s", byteSizeText(static_cast<double>(bytes) / seconds));
  return text;
}

}  // namespace cmd
