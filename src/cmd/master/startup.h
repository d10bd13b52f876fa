// What the process sets up before any command runs, and its arguments as UTF-8.
// startup_posix.cpp has nothing to prepare; startup_windows.cpp starts Winsock, puts standard
// output and error into binary mode, switches the console to UTF-8, takes over console control
// events (interrupt.h) and reads the command line through the wide-character API.
#pragma once

#include <string>
#include <vector>

namespace cmd {

// The arguments after the program name.
std::vector<std::string> startProcess(int argc, char** argv);

}  // namespace cmd
