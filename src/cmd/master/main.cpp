#include <string>
#include <vector>

#include "cmd/master/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return cmd::mainEntry(args);
}
