// RFC 3339 timestamps as the relay writes them ("2026-10-14T09:12:00Z",
// "2026-10-14T11:12:00.123456789+02:00").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/records.h"

namespace proto {

// Parses date "T" time [fraction] ("Z" | +hh:mm | -hh:mm), upper-case "T" and "Z" only, and
// gives the UTC instant. Fractions beyond nanoseconds are truncated. The instant
// 0001-01-01T00:00:00Z is the relay's zero time and gives the zero Time; instants outside the
// range of Time (about 1678 to 2261) are clamped to its ends rather than rejected, so one odd
// date cannot hide a whole listing.
base::Result<Time> parseTime(std::string_view s);

// The instant in UTC with the fraction's trailing zeros dropped
// ("2026-10-14T09:12:00.5Z"); the zero Time gives "0001-01-01T00:00:00Z".
std::string formatTime(const Time& t);

}  // namespace proto
