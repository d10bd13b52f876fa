// The console as the platform offers it: secret line input, console modes and the window
// size for the remote shell. term_posix.cpp implements it with termios; term_windows.cpp with
// the Windows console API.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace cmd::term {

// Reads one line from the console (standard input) with echo and line editing off, then
// restores the previous mode. Characters are taken until a carriage return; a backspace
// removes the last one, line feeds are skipped. The end of input ends the line when it holds
// at least one character. Fails when standard input is not a console.
base::Result<std::string> readSecretLine();

// One key of a secret line: a carriage return ends the line (true), a backspace or delete
// removes the last character, a line feed is skipped, anything else is added.
inline bool secretLineKey(std::string& line, char c) {
  if (c == '\r') return true;
  if (c == '\b' || c == 0x7F) {
    if (!line.empty()) line.pop_back();
  } else if (c != '\n') {
    line += c;
  }
  return false;
}

// A console handle: the file descriptor on POSIX, the HANDLE value on Windows.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// The handles of standard input and standard output; kNoHandle when the process lacks one.
Handle inputHandle();
Handle outputHandle();

// Whether the console mode of `h` can be read, i.e. `h` is a console (terminal).
bool isConsole(Handle h);

// The visible window of the console behind `out`, in character cells.
struct WindowSize {
  uint32_t cols = 80;
  uint32_t rows = 24;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
base::Result<WindowSize> windowSize(Handle out);

// Puts console input into raw mode: no signal keys, no echo, no line editing, keys as
// terminal escape sequences. Returns the operation that sets the saved mode again.
using Restore = std::function<void()>;
base::Result<Restore> rawInput(Handle in);

// Lets the console output interpret terminal escape sequences and stop adding carriage
// returns of its own. Returns the restoring operation; a handle whose mode cannot be read is
// left alone and restores nothing.
Restore enableVT(Handle out);

}  // namespace cmd::term
