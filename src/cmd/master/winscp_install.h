// Provisioning of the file browser's program: one fixed version of WinSCP's portable archive,
// downloaded once from the relay operator's download location, checked against a digest built
// into the program, unpacked into a per-user directory, and the program file checked again.
#pragma once

#include <string>

#include "base/error.h"

namespace cmd {

// The two digests that identify the one WinSCP version the console runs: of the archive as
// served, and of WinSCP.exe inside it; 64 lower-case hex digits each. Build settings.
struct WinSCPRelease {
  std::string zipSHA256;
  std::string exeSHA256;
};

// The digests this program was built with (defined per executable, so a test build can carry
// the digests of its own stand-in archive).
const WinSCPRelease& builtInWinSCPRelease();

// The archive's file name and its place under the download base.
inline constexpr const char* kWinSCPArchiveName = "WinSCP-6.5.7-Portable.zip";

// Where the program is installed: LOCALAPPDATA/Programs/corvane/winscp.
// When LOCALAPPDATA is empty, the per-user data directory ($XDG_DATA_HOME, else
// ~/.local/share) stands in; with no home either, the path is relative to the current directory.
std::string winscpDir();

// The path of a WinSCP.exe whose digest is `release.exeSHA256`, downloading and unpacking the
// archive from `downloadBase` + "/files/tools/" + kWinSCPArchiveName first when needed.
base::Result<std::string> ensureWinSCP(const std::string& downloadBase,
                                       const WinSCPRelease& release = builtInWinSCPRelease());

// Whether the file's SHA-256, as 64 lower-case hex digits, is exactly `expectedHex`; an error
// (and no) when the file cannot be opened or read.
base::Result<bool> fileHasSHA256(const std::string& path, const std::string& expectedHex);

}  // namespace cmd
