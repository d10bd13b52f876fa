#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/master/child_process.h"
#include "ssh/secret.h"

extern char** environ;

namespace cmd {

// The process id stays ours until it is reaped; reaping and terminate() take the same lock,
// so terminate() can never signal a process that later took over the id.
struct ChildProcess::Handle {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  int code = -1;
};

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program path the way a shell would find it.
base::Result<std::string> lookPath(const std::string& program) {
  const auto notFound = [&](std::string_view why) {
    return base::Error::New(fmt::format("exec: {}: {}", base::quote(program), why));
  };
  if (program.empty()) return notFound("no program named");
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) return program;
    return notFound(std::strerror(access(program.c_str(), X_OK) == 0 ? EACCES : errno));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(at, end - at));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
    at = end + 1;
  }
  return notFound("executable file not found in $PATH");
}

// The console's environment with `overrides` set.
std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : overrides) {
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
          entry[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  // At their final size from the start, so no reallocation leaves a copy of a value behind.
  for (const auto& [name, value] : overrides) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    env.push_back(std::move(entry));
  }
  return env;
}

}  // namespace

base::Result<std::shared_ptr<ChildProcess>> ChildProcess::start(const ChildSpec& launch) {
  auto path = lookPath(launch.program);
  if (!path) return path.error();

  std::vector<std::string> args{launch.program};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = childEnvironment(launch.env);
  // The entries of `launch.env` (the file browser's password among them) are wiped once the
  // child has its own copy.
  struct WipeOverrides {
    std::vector<std::string>& env;
    size_t count;
    ~WipeOverrides() {
      for (size_t i = env.size() - count; i < env.size(); ++i) {
        ssh::wipeMemory(env[i].data(), env[i].size());
      }
    }
  } wipeOverrides{env, launch.env.size()};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The console keeps its input: the child reads nothing from it, and it gets no descriptor
  // beyond the standard three. Its own process group keeps Ctrl+C at the console, as a
  // windowed program on Windows is not reached by the console's Ctrl+C either.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return base::Error::New(
        fmt::format("exec: {}: {}", base::quote(launch.program), std::strerror(rc)));
  }
  auto handle = std::make_shared<Handle>();
  handle->pid = pid;
  std::shared_ptr<ChildProcess> child(new ChildProcess(std::move(handle)));
  child->watch();
  return child;
}

ChildProcess::ChildProcess(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

ChildProcess::~ChildProcess() = default;

void ChildProcess::watch() {
  // The program may run on after the console stops caring about it, so the watcher shares
  // the handle rather than this object.
  std::thread([owned = handle_, done = exited_] {
    siginfo_t info{};
    // Wait without reaping, so the id stays reserved until the lock below is held.
    while (::waitid(P_PID, owned->pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(owned->mu);
      int status = 0;
      while (::waitpid(owned->pid, &status, 0) < 0 && errno == EINTR) {
      }
      owned->reaped = true;
      owned->code = WIFEXITED(status)     ? WEXITSTATUS(status)
                    : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                          : -1;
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
  if (!handle_->reaped) ::kill(handle_->pid, SIGKILL);
}

}  // namespace cmd
