// Helpers of the provisioning tests: environment overrides, standard error captured while a
// call runs, a test CA made with the openssl command, SHA-256 of bytes.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/process.h"

namespace winscptest {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs `fn` with file descriptor 2 sent to a file and returns what was written there.
inline std::string captureStderr(const std::function<void()>& fn) {
  char path[] = "/tmp/master-stderr-XXXXXX";
  int tmp = mkstemp(path);
  if (tmp < 0) throw std::runtime_error("mkstemp");
  unlink(path);
  std::fflush(stderr);
  int saved = dup(2);
  dup2(tmp, 2);
  fn();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(tmp);
  return out;
}

inline std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// Every file and directory below `root`, as paths relative to it.
inline std::set<std::string> treeOf(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(std::filesystem::relative(it->path(), root).string());
  }
  return out;
}

// A CA and certificates signed by it, made with the openssl command in `dir`.
class TestCA {
 public:
  TestCA(std::string dir, const std::string& name) : dir_(std::move(dir)), name_(name) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", path(".key"), "-out", path(".pem"), "-days", "2", "-subj", "/CN=" + name});
  }
  // The CA certificate file.
  std::string pem() const { return path(".pem"); }
  // A server certificate for 127.0.0.1 and localhost; returns {cert file, key file}.
  std::pair<std::string, std::string> serverCert(const std::string& name) const {
    std::string base = dir_ + "/" + name;
    testsupport::writeFileText(base + ".ext",
                               "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                               "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=test server"});
    openssl({"x509", "-req", "-in", base + ".csr", "-CA", pem(), "-CAkey", path(".key"),
             "-CAcreateserial", "-out", base + ".pem", "-days", "2", "-extfile", base + ".ext"});
    return {base + ".pem", base + ".key"};
  }

 private:
  std::string path(const std::string& ext) const { return dir_ + "/" + name_ + ext; }
  static void openssl(const std::vector<std::string>& args) {
    auto r = testsupport::runProcess("/usr/bin/openssl", args);
    if (r.status != 0) throw std::runtime_error("openssl: " + r.err);
  }
  std::string dir_;
  std::string name_;
};

}  // namespace winscptest
