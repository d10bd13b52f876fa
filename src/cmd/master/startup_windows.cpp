// Process start on Windows. Built only for Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include "base/console.h"
#include "base/net.h"
#include "base/utf16.h"
#include "cmd/master/interrupt.h"
#include "cmd/master/startup.h"

namespace cmd {

std::vector<std::string> startProcess(int argc, char** argv) {
  // Before anything changes the console modes: a control event that ends the process sets
  // these again.
  installInterruptHandling();
  // Remote output reaches the console byte for byte: no "\n" to "\r\n" in the C runtime.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  // Texts are UTF-8 (German umlauts, and what the agent sends); so is what the console reads.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  if (base::Error err = base::net::startup()) {
    base::writeStderr("Fehler: " + err.message() + "\n");
  }

  // argv is in the ANSI code page, which cannot hold every name; the wide command line can.
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  for (int i = 1; i < count; ++i) {
    std::wstring_view w(wide[i]);
    args.push_back(base::utf16ToUtf8(std::u16string(w.begin(), w.end())));
  }
  LocalFree(wide);
  return args;
}

}  // namespace cmd
