#include "base/timefmt.h"

#include <ctime>

namespace base {
namespace {

std::string localFormat(TimePoint t, const char* format) {
  // Floor to whole seconds so that times before 1970 do not round toward the next second.
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);  // the C runtime's form of localtime_r
#else
  localtime_r(&secs, &tm);
#endif
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string dayForm(TimePoint t) { return localFormat(t, "%d.%m. %H:%M"); }
std::string clockForm(TimePoint t) { return localFormat(t, "%H:%M"); }
std::string fullForm(TimePoint t) { return localFormat(t, "%d.%m.%Y %H:%M"); }
std::string clockSecondsForm(TimePoint t) { return localFormat(t, "%H:%M:%S"); }

}  // namespace base
