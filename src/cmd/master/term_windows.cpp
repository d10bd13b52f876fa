// The console layer on Windows: console modes through GetConsoleMode/SetConsoleMode and the
// visible window of the screen buffer. Built only for Windows; the test command compiles it
// with a MinGW cross compiler so that it keeps up with term.h.
#include <windows.h>

#include <string>

#include "base/utf16.h"
#include "cmd/master/console_input.h"
#include "cmd/master/term.h"

namespace cmd::term {

namespace {

constexpr DWORD kProcessedInput = 0x0001;             // ENABLE_PROCESSED_INPUT
constexpr DWORD kLineInput = 0x0002;                  // ENABLE_LINE_INPUT
constexpr DWORD kEchoInput = 0x0004;                  // ENABLE_ECHO_INPUT
constexpr DWORD kVirtualTerminalInput = 0x0200;       // ENABLE_VIRTUAL_TERMINAL_INPUT
constexpr DWORD kVirtualTerminalProcessing = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
constexpr DWORD kNoNewlineAutoReturn = 0x0008;        // DISABLE_NEWLINE_AUTO_RETURN

HANDLE asHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }

base::Error lastError(const char* operation) {
  return base::Error::New(std::string(operation) + ": Windows error " +
                          std::to_string(GetLastError()));
}

Handle stdHandle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return kNoHandle;
  return reinterpret_cast<Handle>(h);
}

}  // namespace

Handle inputHandle() { return stdHandle(STD_INPUT_HANDLE); }
Handle outputHandle() { return stdHandle(STD_OUTPUT_HANDLE); }

bool isConsole(Handle h) {
  DWORD mode = 0;
  return h != kNoHandle && GetConsoleMode(asHandle(h), &mode) != 0;
}

base::Result<WindowSize> windowSize(Handle out) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(asHandle(out), &info)) {
    return lastError("GetConsoleScreenBufferInfo");
  }
  const SMALL_RECT& w = info.srWindow;
  return WindowSize{static_cast<uint32_t>(w.Right - w.Left + 1),
                    static_cast<uint32_t>(w.Bottom - w.Top + 1)};
}

base::Result<Restore> rawInput(Handle in) {
  HANDLE h = asHandle(in);
  DWORD saved = 0;
  if (!GetConsoleMode(h, &saved)) return lastError("GetConsoleMode");
  DWORD raw = (saved & ~(kProcessedInput | kLineInput | kEchoInput)) | kVirtualTerminalInput;
  if (!SetConsoleMode(h, raw)) return lastError("SetConsoleMode");
  return Restore([h, saved] { SetConsoleMode(h, saved); });
}

Restore enableVT(Handle out) {
  HANDLE h = asHandle(out);
  DWORD saved = 0;
  if (!GetConsoleMode(h, &saved)) return [] {};
  SetConsoleMode(h, saved | kVirtualTerminalProcessing | kNoNewlineAutoReturn);
  return [h, saved] { SetConsoleMode(h, saved); };
}

base::Result<std::string> readSecretLine() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (!GetConsoleMode(h, &saved)) return lastError("GetConsoleMode");
  // Ctrl+C keeps working; only echo and line editing are off.
  if (!SetConsoleMode(h, saved & ~(kEchoInput | kLineInput))) return lastError("SetConsoleMode");

  std::string line;
  line.reserve(1024);  // no reallocation leaves copies of the secret behind for typical lengths
  base::Error err;
  // Read as UTF-16 (ReadFile under the UTF-8 code page loses characters outside ASCII).
  char16_t high = 0;
  for (;;) {
    wchar_t c = 0;
    DWORD got = 0;
    if (!ReadConsoleW(h, &c, 1, &got, nullptr)) {
      err = lastError("ReadConsole");
      break;
    }
    if (got == 0) {
      if (line.empty()) err = ErrEndOfInput;
      break;
    }
    if (c < 0x80) {
      if (secretLineKey(line, static_cast<char>(c))) break;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      high = static_cast<char16_t>(c);
      continue;
    }
    std::u16string unit;
    if (high != 0 && c >= 0xDC00 && c <= 0xDFFF) unit += high;
    unit += static_cast<char16_t>(c);
    high = 0;
    line += base::utf16ToUtf8(unit);
  }
  SetConsoleMode(h, saved);
  if (err) return err;
  return line;
}

}  // namespace cmd::term
