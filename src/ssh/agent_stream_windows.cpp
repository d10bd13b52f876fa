// Agent streams on Windows: named pipes (the Windows OpenSSH agent's, Pageant's, or the one
// SSH_AUTH_SOCK names), with overlapped I/O so that every wait ends at the request's
// deadline. Built only for Windows.
#include <windows.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/utf16.h"
#include "ssh/agent.h"
#include "ssh/agent_stream.h"
#include "ssh/stream.h"

namespace ssh {

const base::Error ErrAgentStreamTimeout = base::Error::New("timed out");

namespace {

constexpr std::string_view kOpenSSHAgentPipe = R"(\\.\pipe\openssh-ssh-agent)";

std::wstring wide(const std::string& text) {
  std::u16string w = base::utf8ToUtf16(text);
  return std::wstring(w.begin(), w.end());
}

base::Error lastError(std::string_view what) {
  const DWORD code = GetLastError();
  return base::Error::New(fmt::format("{}: Windows error {}", what, code));
}

DWORD millisLeft(AgentDeadline deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), 60000));
}

class PipeAgentStream final : public AgentStream {
 public:
  PipeAgentStream(HANDLE pipe, HANDLE event) : pipe_(pipe), event_(event) {}
  ~PipeAgentStream() override {
    CloseHandle(pipe_);
    CloseHandle(event_);
  }
  PipeAgentStream(const PipeAgentStream&) = delete;
  PipeAgentStream& operator=(const PipeAgentStream&) = delete;

  base::Error writeAll(std::span<const uint8_t> data, AgentDeadline deadline) override {
    while (!data.empty()) {
      DWORD done = 0;
      if (base::Error err =
              transfer(true, const_cast<uint8_t*>(data.data()), data.size(), done, deadline)) {
        return err;
      }
      data = data.subspan(done);
    }
    return base::Error();
  }

  base::Error readExact(std::span<uint8_t> buf, AgentDeadline deadline) override {
    while (!buf.empty()) {
      DWORD done = 0;
      if (base::Error err = transfer(false, buf.data(), buf.size(), done, deadline)) return err;
      if (done == 0) return ErrEOF;
      buf = buf.subspan(done);
    }
    return base::Error();
  }

 private:
  // One overlapped read or write, given up (and cancelled) at the deadline.
  base::Error transfer(bool write, uint8_t* data, size_t size, DWORD& done,
                       AgentDeadline deadline) {
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ResetEvent(event_);
    const DWORD len = static_cast<DWORD>(std::min<size_t>(size, 1 << 20));
    BOOL ok = write ? WriteFile(pipe_, data, len, nullptr, &ov)
                    : ReadFile(pipe_, data, len, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return failure(write);
    if (WaitForSingleObject(event_, millisLeft(deadline)) != WAIT_OBJECT_0) {
      CancelIoEx(pipe_, &ov);
      GetOverlappedResult(pipe_, &ov, &done, TRUE);
      return ErrAgentStreamTimeout;
    }
    if (!GetOverlappedResult(pipe_, &ov, &done, FALSE)) {
      if (GetLastError() == ERROR_MORE_DATA) return base::Error();  // a message-mode pipe
      return failure(write);
    }
    return base::Error();
  }

  static base::Error failure(bool write) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA) {
      return ErrEOF;
    }
    return base::Error::New(fmt::format("{}: Windows error {}", write ? "write" : "read", code));
  }

  HANDLE pipe_;
  HANDLE event_;
};

// A function of a system DLL, looked up at run time (and nullptr where it is missing).
template <class F>
F systemFunction(const wchar_t* dll, const char* name) {
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The user name as Pageant puts it into its pipe's name: the user principal name up to its
// "@" when there is one, else the logon name; in the ANSI code page, as Pageant reads it.
std::string pageantUserName() {
  using GetUserNameExAFn = BOOLEAN(WINAPI*)(int, LPSTR, PULONG);
  constexpr int kNameUserPrincipal = 8;
  if (auto getEx = systemFunction<GetUserNameExAFn>(L"secur32.dll", "GetUserNameExA")) {
    ULONG len = 0;
    getEx(kNameUserPrincipal, nullptr, &len);
    std::string name(len + 1, '\0');
    if (len > 0 && getEx(kNameUserPrincipal, name.data(), &len)) {
      name.resize(std::strlen(name.c_str()));
      return name.substr(0, name.find('@'));
    }
  }
  char name[257];
  DWORD len = sizeof name;
  if (!GetUserNameA(name, &len)) return std::string();
  return std::string(name);
}

// Pageant's pipe: "\\.\pipe\pageant.<user>.<hex>", where <hex> is the SHA-256 (as lowercase
// hex) of the SSH string of "Pageant" zero-padded to CryptProtectMemory's block of 16 bytes
// and encrypted in place with CryptProtectMemory for the same user across processes.
std::string pageantPipe() {
  using CryptProtectMemoryFn = BOOL(WINAPI*)(LPVOID, DWORD, DWORD);
  constexpr DWORD kBlockSize = 16;    // CRYPTPROTECTMEMORY_BLOCK_SIZE
  constexpr DWORD kCrossProcess = 1;  // CRYPTPROTECTMEMORY_CROSS_PROCESS
  const std::string user = pageantUserName();
  if (user.empty()) return std::string();
  uint8_t block[kBlockSize] = {'P', 'a', 'g', 'e', 'a', 'n', 't'};
  // Pageant goes on without the encryption when it is not available; so does this.
  if (auto protect = systemFunction<CryptProtectMemoryFn>(L"crypt32.dll", "CryptProtectMemory")) {
    protect(block, kBlockSize, kCrossProcess);
  }
  uint8_t hashed[4 + kBlockSize] = {0, 0, 0, kBlockSize};
  std::memcpy(hashed + 4, block, kBlockSize);
  uint8_t digest[32];
  unsigned int digestLen = 0;
  if (EVP_Digest(hashed, sizeof hashed, digest, &digestLen, EVP_sha256(), nullptr) != 1) {
    return std::string();
  }
  std::string hex;
  for (unsigned i = 0; i < digestLen; ++i) hex += fmt::format("{:02x}", digest[i]);
  return fmt::format(R"(\\.\pipe\pageant.{}.{})", user, hex);
}

std::string envValue(const char* name) {
  std::wstring wname = wide(name);
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) return std::string();
  std::wstring value(size, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  if (got == 0 || got >= size) return std::string();
  value.resize(got);
  return base::utf16ToUtf8(std::u16string(value.begin(), value.end()));
}

}  // namespace

base::Result<std::unique_ptr<AgentStream>> openAgentStream(const std::string& address,
                                                           AgentDeadline deadline) {
  const std::wstring path = wide(address);
  for (;;) {
    // Identification only: the agent may learn who connects, but not act as this user.
    HANDLE pipe = CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (event == nullptr) {
        base::Error err = lastError("CreateEvent");
        CloseHandle(pipe);
        return err;
      }
      return std::unique_ptr<AgentStream>(std::make_unique<PipeAgentStream>(pipe, event));
    }
    if (GetLastError() != ERROR_PIPE_BUSY) return lastError("open");
    const DWORD left = millisLeft(deadline);
    if (left == 0) return ErrAgentStreamTimeout;
    WaitNamedPipeW(path.c_str(), left);
  }
}

std::vector<std::string> agentAddresses() {
  std::vector<std::string> out;
  std::string sock = envValue("SSH_AUTH_SOCK");
  out.push_back(sock.empty() ? std::string(kOpenSSHAgentPipe) : sock);
  std::string pageant = pageantPipe();
  if (!pageant.empty()) out.push_back(pageant);
  return out;
}

}  // namespace ssh
