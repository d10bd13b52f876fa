#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/path.h"

namespace base {

Error writeFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Path("open", path, errno);
  Error err;
  if (::fchmod(fd, mode) != 0) err = Error::Path("chmod", path, errno);
  for (size_t off = 0; !err && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::Path("write", path, errno);
    } else {
      off += static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0 && !err) err = Error::Path("close", path, errno);
  return err;
}

Error mkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::Path("mkdir", path, ENOTDIR);
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = mkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::Path("mkdir", path, e);
  }
  return Error();
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Path("open", path, errno);
  std::string data;
  struct stat st {};
  size_t capacity = 4096;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) capacity = static_cast<size_t>(st.st_size) + 1;
  data.resize(capacity);
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::Path("read", path, e);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

Error replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Error::Path("open", path, errno);
  auto failWith = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::Path(op, path, e);
  };
  if (::fchmod(fd, mode) != 0) return failWith("chmod", errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return failWith("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::Path("close", path, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::Path("rename", path, e);
  }
  return Error();
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    Error sys = Error::Sys(errno);
    return Error::Wrap("rename " + from + " " + to + ": " + sys.message(), sys);
  }
  return Error();
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::Path("remove", path, errno);
  return Error();
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace base
