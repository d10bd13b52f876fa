// Loopback TCP for the Windows stand-ins (mstsc.exe, WinSCP.exe) that the wine tests start
// through master.exe: connecting, line reads and writes, and a log file the test reads.
// Header-only; built with MinGW.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace standin {

// Appends one line to the file the environment variable `var` names (a Windows path).
inline void log(const char* var, const std::string& line) {
  const char* path = std::getenv(var);
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

// Connects to "host:port"; INVALID_SOCKET on failure.
inline SOCKET connectTo(const std::string& addr) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return INVALID_SOCKET;
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return INVALID_SOCKET;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(addr.substr(0, colon).c_str(), addr.substr(colon + 1).c_str(), &hints, &found) !=
      0) {
    return INVALID_SOCKET;
  }
  SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (s != INVALID_SOCKET && connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
    closesocket(s);
    s = INVALID_SOCKET;
  }
  freeaddrinfo(found);
  return s;
}

// One line without its line end (CR LF or LF); false at the end of the stream.
inline bool readLine(SOCKET s, std::string& line) {
  line.clear();
  char c;
  for (;;) {
    if (recv(s, &c, 1, 0) != 1) return false;
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

inline bool writeAll(SOCKET s, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    int n = send(s, text.data() + done, static_cast<int>(text.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace standin
