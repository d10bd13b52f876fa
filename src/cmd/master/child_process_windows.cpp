#include <windows.h>

#include <mutex>
#include <string>
#include <thread>

#include "base/text.h"
#include "base/windows_cmdline.h"
#include "cmd/master/child_process.h"

namespace cmd {

// The process handle stays open until this object is gone, so the process id can never be
// reused while terminate() may still use it.
struct ChildProcess::Handle {
  std::mutex mu;
  HANDLE process = nullptr;
  bool exited = false;
  int code = -1;
  ~Handle() {
    if (process) CloseHandle(process);
  }
};

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The console's environment block with `overrides` set (names compared without case).
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* e = env; e && *e; e += wcslen(e) + 1) {
    std::wstring entry(e);
    bool replaced = false;
    for (const auto& [name, value] : overrides) {
      std::wstring prefix = widen(name) + L"=";
      if (entry.size() >= prefix.size() &&
          CompareStringOrdinal(entry.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                               static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL) {
        replaced = true;
      }
    }
    if (!replaced) block += entry + L'\0';
  }
  if (env) FreeEnvironmentStringsW(env);
  // Each value (the file browser's password among them) goes in without a temporary of the
  // whole entry, into room reserved beforehand, so no reallocation leaves a copy behind.
  for (const auto& [name, value] : overrides) {
    std::wstring wideName = widen(name);
    std::wstring wideValue = widen(value);
    block.reserve(block.size() + wideName.size() + wideValue.size() + 3);
    block.append(wideName).append(L"=").append(wideValue).push_back(L'\0');
    SecureZeroMemory(wideValue.data(), wideValue.size() * sizeof(wchar_t));
  }
  block.push_back(L'\0');
  return block;
}

std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    LocalFree(text);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  return out.empty() ? "error " + std::to_string(code) : out;
}

}  // namespace

base::Result<std::shared_ptr<ChildProcess>> ChildProcess::start(const ChildSpec& launch) {
  std::wstring commandLine;
  std::wstring application;
  if (!launch.windowsCommandLine.empty()) {
    // The caller's text exactly: nothing is quoted or escaped on top of it.
    application = widen(launch.program);
    commandLine = widen(launch.windowsCommandLine);
  } else {
    // No application name: CreateProcessW finds a bare name through the search path.
    commandLine = widen(base::windows::commandLine(launch.program, launch.args));
  }
  std::wstring env = environmentBlock(launch.env);
  // Both may hold the file browser's password; they are wiped once the child has its copies.
  struct WipeAtExit {
    std::wstring& text;
    ~WipeAtExit() { SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t)); }
  } wipeCommandLine{commandLine}, wipeEnv{env};

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.empty() ? nullptr : application.c_str(), commandLine.data(),
                      nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr,
                      &startup, &info)) {
    return base::Error::New("exec: " + base::quote(launch.program) + ": " +
                            systemMessage(GetLastError()));
  }
  CloseHandle(info.hThread);
  auto handle = std::make_shared<Handle>();
  handle->process = info.hProcess;
  std::shared_ptr<ChildProcess> child(new ChildProcess(std::move(handle)));
  child->watch();
  return child;
}

ChildProcess::ChildProcess(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

ChildProcess::~ChildProcess() = default;

void ChildProcess::watch() {
  std::thread([owned = handle_, done = exited_] {
    WaitForSingleObject(owned->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(owned->process, &code);
    {
      std::lock_guard lock(owned->mu);
      owned->exited = true;
      owned->code = static_cast<int>(code);
    }
    done.signal();
  }).detach();
}

int ChildProcess::exitCode() const {
  std::lock_guard lock(handle_->mu);
  return handle_->code;
}

void ChildProcess::terminate() {
  std::lock_guard lock(handle_->mu);
  if (!handle_->exited) TerminateProcess(handle_->process, 1);
}

}  // namespace cmd
