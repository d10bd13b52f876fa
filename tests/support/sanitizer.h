// Memory bounds that hold in both test builds. Header-only.
#pragma once

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// A bound on a process's memory in KiB. AddressSanitizer's shadow memory and quarantine add
// about 100 MiB whatever the program does, so in that build the bound only catches gross
// growth; the normal build checks the real figure.
inline long memoryBoundKiB(long kib) { return kSanitizerBuild ? kib + 256 * 1024 : kib; }

}  // namespace testsupport
