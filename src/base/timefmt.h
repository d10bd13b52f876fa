// The console's time forms, always in the machine's local time zone.
#pragma once

#include <chrono>
#include <string>

namespace base {

using TimePoint = std::chrono::system_clock::time_point;

std::string dayForm(TimePoint t);           // 14.10. 09:12
std::string clockForm(TimePoint t);         // 18:30
std::string fullForm(TimePoint t);          // 14.10.2026 18:30
std::string clockSecondsForm(TimePoint t);  // 18:30:05

}  // namespace base
