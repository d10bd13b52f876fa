// The console as the platform offers it: secret line input now, console modes and window
// size for the remote shell. term_posix.cpp implements it with termios; term_windows.cpp with
// the Windows console API.
#pragma once

#include <string>

#include "base/error.h"

namespace cmd::term {

// Reads one line from the console (standard input) with echo and line editing off, then
// restores the previous mode. Characters are taken until a carriage return; a backspace
// removes the last one, line feeds are skipped. The end of input ends the line when it holds
// at least one character. Fails when standard input is not a console.
base::Result<std::string> readSecretLine();

}  // namespace cmd::term
