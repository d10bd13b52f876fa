#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/path.h"

namespace base {

namespace {

// Writes all of `data` to `fd`; errors name `path`.
Error writeAll(int fd, const std::string& path, std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Path("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}

// Creates `path` (nothing may be there, not even a link) with exactly `mode`, writes `data`
// and, with `sync`, flushes it to disk. A file that could not be written in full is removed.
// Errors name `shownPath`.
Error createAndWrite(const std::string& path, const std::string& shownPath, std::string_view data,
                     unsigned mode, bool sync) {
  // The mode at creation is never wider than `mode`; fchmod then undoes the umask on our own
  // new file, never on anything a link could point to.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::Path("open", shownPath, errno);
  Error err;
  if (::fchmod(fd, mode) != 0) err = Error::Path("chmod", shownPath, errno);
  if (!err) err = writeAll(fd, shownPath, data);
  if (!err && sync && ::fsync(fd) != 0) err = Error::Path("sync", shownPath, errno);
  if (::close(fd) != 0 && !err) err = Error::Path("close", shownPath, errno);
  if (err) ::unlink(path.c_str());
  return err;
}

// Writes a new file beside `path` under a fresh name and renames it over `path`, so a link
// planted at `path` is replaced, never followed.
Error writeBesideThenRename(const std::string& path, std::string_view data, unsigned mode,
                            bool sync) {
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const std::string tmp = fmt::format("{}.tmp-{:08x}{:08x}", path, random(), random());
    Error err = createAndWrite(tmp, path, data, mode, sync);
    if (err && sysCode(err) == EEXIST && attempt < 8) continue;
    if (err) return err;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return Error::Path("rename", path, e);
    }
    return Error();
  }
}

}  // namespace

Error writeFile(const std::string& path, std::string_view data, unsigned mode) {
  return writeBesideThenRename(path, data, mode, false);
}

Error writeNewFile(const std::string& path, std::string_view data, unsigned mode) {
  return createAndWrite(path, path, data, mode, false);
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
  return writeBesideThenRename(path, data, mode, true);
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
