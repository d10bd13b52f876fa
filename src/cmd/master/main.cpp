#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/master/commands.h"
#include "cmd/master/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = cmd::startProcess(argc, argv);
  int status = cmd::mainEntry(args);
  // Connection threads (relay reader and writer, WebSocket I/O, a close that outlived the
  // bounded wait) may still be winding down; running static destructors under them could
  // crash the process after its work is done. All output went out with write(2), so end
  // here without them.
  std::_Exit(status);
}
