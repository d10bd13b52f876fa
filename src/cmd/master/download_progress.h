// The one-line progress display of a download on a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace cmd {

// "1,5 MiB von 10,0 MiB (15 %), 3,2 MiB/s": bytes so far, the total and the share when the
// total is known (total > 0), and the mean rate over `seconds`.
std::string downloadProgressText(uint64_t bytes, uint64_t total, double seconds);

// A size in B, KiB or MiB with one decimal (German decimal comma).
std::string byteSizeText(double bytes);

}  // namespace cmd
