// The WinSCP digests of one executable. Each executable links one library built from this file
// with its own generated winscp_release_digests.h: the release values for `master`, those of
// the stand-in archive for the end-to-end tests' `master_standin`.
#include "cmd/master/winscp_install.h"
#include "winscp_release_digests.h"

namespace cmd {

const WinSCPRelease& builtInWinSCPRelease() {
  static const WinSCPRelease release{WINSCP_ZIP_SHA256, WINSCP_EXE_SHA256};
  return release;
}

}  // namespace cmd
