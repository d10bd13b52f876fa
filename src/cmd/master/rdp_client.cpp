// The remote-desktop client's name, alone in its file: a program that names another client
// (the Linux package names xfreerdp) compiles this file itself with its own MASTER_RDP_CLIENT,
// and the linker then takes no copy from the library.
#include "cmd/master/rdp.h"

#ifndef MASTER_RDP_CLIENT
#define MASTER_RDP_CLIENT "mstsc.exe"
#endif

namespace cmd {

const char* const kRDPClient = MASTER_RDP_CLIENT;

}  // namespace cmd
