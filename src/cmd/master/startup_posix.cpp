/*
 * Copies the arguments unchanged; argc must be at least 1.
 */
#include "cmd/master/startup.h"

namespace cmd {

std::vector<std::string> startProcess(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace cmd
