// Helpers for the key tests: a scratch directory, files, and running OpenSSH's tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ssh::keytest {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/keys_test.XXXXXX";
    const char* p = mkdtemp(tmpl);
    if (p == nullptr) std::abort();
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a file readable by its owner only (ssh-keygen refuses private keys others can read).
inline void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(data.data(), std::streamsize(data.size()));
  chmod(path.c_str(), 0600);
}

struct CmdResult {
  int status;
  std::string out;  // standard output and standard error
};

// Runs a shell command (arguments are ours, quoted by the caller), without a terminal so
// OpenSSH's tools never prompt.
inline CmdResult run(const std::string& cmd) {
  std::string full = "(" + cmd + ") </dev/null 2>&1";
  FILE* f = popen(full.c_str(), "r");
  if (f == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The first two fields ("type base64") of an authorized_keys-style line.
inline std::string typeAndKey(const std::string& line) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string::npos) return line;
  size_t sp2 = line.find_first_of(" \n", sp1 + 1);
  return line.substr(0, sp2);
}

}  // namespace ssh::keytest
