// A stand-in for the Remote Desktop Connection client (mstsc.exe) for the wine tests: it takes
// "/v:HOST:PORT", connects there, says hello, answers the service's first line with
// "got LINE", and exits when the service sends "bye". Its steps go to the file that
// STANDIN_MSTSC_LOG names.
#include <string>

#include "standin_net.h"

int main(int argc, char** argv) {
  const char* kLog = "STANDIN_MSTSC_LOG";
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  standin::log(kLog, "args " + args);
  if (argc != 2 || std::string(argv[1]).rfind("/v:", 0) != 0) return 2;

  SOCKET s = standin::connectTo(std::string(argv[1]).substr(3));
  if (s == INVALID_SOCKET) {
    standin::log(kLog, "connect failed");
    return 1;
  }
  std::string line;
  if (!standin::writeAll(s, "hello from mstsc\n") || !standin::readLine(s, line)) return 1;
  standin::log(kLog, "received " + line);
  if (!standin::writeAll(s, "got " + line + "\n")) return 1;
  while (standin::readLine(s, line)) {
    if (line == "bye") {
      standin::log(kLog, "told to exit");
      closesocket(s);
      return 0;
    }
  }
  standin::log(kLog, "service closed without bye");
  return 1;
}
