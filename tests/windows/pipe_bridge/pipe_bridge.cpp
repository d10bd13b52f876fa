// A stand-in SSH agent for master.exe under wine: a Windows named-pipe server that passes
// each agent request on to a TCP port on loopback (where the test forwards it to OpenSSH's
// ssh-agent) and the reply back. Requests and replies alternate, so one thread per pipe
// connection copies one framed message each way at a time.
//
//   pipe_bridge.exe PIPE-NAME PORT      prints "ready" once the pipe exists
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

bool pipeRead(HANDLE h, char* buf, DWORD n) {
  while (n > 0) {
    DWORD got = 0;
    if (!ReadFile(h, buf, n, &got, nullptr) || got == 0) return false;
    buf += got;
    n -= got;
  }
  return true;
}

bool pipeWrite(HANDLE h, const char* buf, DWORD n) {
  while (n > 0) {
    DWORD put = 0;
    if (!WriteFile(h, buf, n, &put, nullptr) || put == 0) return false;
    buf += put;
    n -= put;
  }
  return true;
}

bool sockRead(SOCKET s, char* buf, int n) {
  while (n > 0) {
    int got = recv(s, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= got;
  }
  return true;
}

bool sockWrite(SOCKET s, const char* buf, int n) {
  while (n > 0) {
    int put = send(s, buf, n, 0);
    if (put <= 0) return false;
    buf += put;
    n -= put;
  }
  return true;
}

uint32_t lengthOf(const char* p) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void serve(HANDLE pipe, int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s != INVALID_SOCKET && connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::vector<char> msg;
    char head[4];
    for (;;) {
      if (!pipeRead(pipe, head, 4)) break;
      uint32_t n = lengthOf(head);
      if (n > (1u << 20)) break;
      msg.assign(head, head + 4);
      msg.resize(4 + n);
      if (!pipeRead(pipe, msg.data() + 4, n) || !sockWrite(s, msg.data(), int(msg.size()))) break;
      if (!sockRead(s, head, 4)) break;
      n = lengthOf(head);
      if (n > (1u << 20)) break;
      msg.assign(head, head + 4);
      msg.resize(4 + n);
      if (!sockRead(s, msg.data() + 4, int(n)) || !pipeWrite(pipe, msg.data(), DWORD(msg.size())))
        break;
    }
  }
  if (s != INVALID_SOCKET) closesocket(s);
  FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pipe_bridge PIPE-NAME PORT\n");
    return 2;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  const int port = _wtoi(argv[2]);
  bool announced = false;
  for (;;) {
    HANDLE pipe = CreateNamedPipeW(argv[1], PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "CreateNamedPipe: error %lu\n", GetLastError());
      return 1;
    }
    if (!announced) {
      std::printf("ready\n");
      std::fflush(stdout);
      announced = true;
    }
    if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      std::thread(serve, pipe, port).detach();
    } else {
      CloseHandle(pipe);
    }
  }
}
