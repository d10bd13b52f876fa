// A stand-in for WinSCP.exe for the wine tests: it writes the exact command line it was
// started with (UTF-8) to the file that STANDIN_WINSCP_LOG names, connects to the port of the
// sftp:// address in it, reads the server's SSH version line into the log, and exits once the
// file that STANDIN_WINSCP_QUIT names exists.
#include <windows.h>

#include <string>

#include "standin_net.h"

namespace {

std::string utf8(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

bool exists(const char* var) {
  const char* path = std::getenv(var);
  return path != nullptr && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int main() {
  const char* kLog = "STANDIN_WINSCP_LOG";
  const std::string commandLine = utf8(GetCommandLineW());
  standin::log(kLog, "command line " + commandLine);

  // "sftp://master:PASSWORD@HOST:PORT" up to its closing quote.
  const size_t at = commandLine.find('@', commandLine.find("\"sftp://"));
  const size_t end = commandLine.find('"', at);
  if (at == std::string::npos || end == std::string::npos) return 2;
  SOCKET s = standin::connectTo(commandLine.substr(at + 1, end - at - 1));
  std::string version;
  if (s == INVALID_SOCKET || !standin::readLine(s, version)) {
    standin::log(kLog, "no server");
    return 1;
  }
  standin::log(kLog, "server " + version);
  while (!exists("STANDIN_WINSCP_QUIT")) Sleep(100);
  standin::log(kLog, "told to exit");
  closesocket(s);
  return 0;
}
