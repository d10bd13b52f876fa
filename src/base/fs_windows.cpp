// The file helpers of fs.h on Windows, through the wide-character C runtime and Win32 calls
// so that paths outside the ANSI code page work. Permission bits beyond the owner's write bit
// mean nothing to Windows; files in the user's profile are private to the user already.
// Built only for Windows.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <random>

#include "base/fs.h"
#include "base/path.h"
#include "base/utf16.h"

namespace base {

namespace {

std::wstring wide(const std::string& path) {
  std::u16string w = utf8ToUtf16(path);
  return std::wstring(w.begin(), w.end());
}

// errno for the last Win32 error of a file call.
int errnoOfLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// Creates `path` (CREATE_NEW: nothing may be there, not even a link), writes `data` and, with
// `sync`, flushes it to disk. A file that could not be written in full is deleted. Errors name
// `shownPath`.
Error createAndWrite(const std::string& path, const std::string& shownPath, std::string_view data,
                     bool sync) {
  const std::wstring wpath = wide(path);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::Path("open", shownPath, errnoOfLastError());
  auto failWith = [&](const char* op, int e) {
    CloseHandle(h);
    DeleteFileW(wpath.c_str());
    return Error::Path(op, shownPath, e);
  };
  for (size_t off = 0; off < data.size();) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr)) {
      return failWith("write", errnoOfLastError());
    }
    off += n;
  }
  if (sync && !FlushFileBuffers(h)) return failWith("sync", errnoOfLastError());
  CloseHandle(h);
  return Error();
}

// Writes a new file beside `path` under a fresh name and moves it over `path`, so a link at
// `path` is replaced, never written through.
Error writeBesideThenRename(const std::string& path, std::string_view data, bool sync) {
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const std::string tmp = path + ".tmp-" + std::to_string(random()) + std::to_string(random());
    Error err = createAndWrite(tmp, path, data, sync);
    if (err && sysCode(err) == EEXIST && attempt < 8) continue;
    if (err) return err;
    if (!MoveFileExW(wide(tmp).c_str(), wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | (sync ? MOVEFILE_WRITE_THROUGH : 0))) {
      int e = errnoOfLastError();
      DeleteFileW(wide(tmp).c_str());
      return Error::Path("rename", path, e);
    }
    return Error();
  }
}

}  // namespace

Error writeFile(const std::string& path, std::string_view data, unsigned) {
  return writeBesideThenRename(path, data, false);
}

Error writeNewFile(const std::string& path, std::string_view data, unsigned) {
  return createAndWrite(path, path, data, false);
}

Error mkdirAll(const std::string& path, unsigned mode) {
  struct _stat64 st {};
  if (::_wstat64(wide(path).c_str(), &st) == 0) {
    if (st.st_mode & _S_IFDIR) return Error();
    return Error::Path("mkdir", path, ENOTDIR);
  }
  std::string parent = dirName(path);
  // A drive ("C:\") or share root exists or fails on its own; it is never created.
  if (parent != path && parent != "." && parent.size() > windows::volumeNameLength(parent) + 1) {
    if (Error err = mkdirAll(parent, mode)) return err;
  }
  if (::_wmkdir(wide(path).c_str()) != 0) {
    int e = errno;
    if (e == EEXIST && ::_wstat64(wide(path).c_str(), &st) == 0 && (st.st_mode & _S_IFDIR)) {
      return Error();
    }
    return Error::Path("mkdir", path, e);
  }
  return Error();
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::_wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return Error::Path("open", path, errno);
  std::string data;
  struct _stat64 st {};
  size_t capacity = 4096;
  if (::_fstat64(fd, &st) == 0 && st.st_size > 0) capacity = static_cast<size_t>(st.st_size) + 1;
  data.resize(capacity);
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    const size_t want = std::min<size_t>(data.size() - used, 1u << 30);
    int n = ::_read(fd, data.data() + used, static_cast<unsigned>(want));
    if (n < 0) {
      int e = errno;
      ::_close(fd);
      return Error::Path("read", path, e);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::_close(fd);
  data.resize(used);
  return data;
}

Error replaceFile(const std::string& path, std::string_view data, unsigned) {
  return writeBesideThenRename(path, data, true);
}

Error renameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    Error sys = Error::Sys(errnoOfLastError());
    return Error::Wrap("rename " + from + " " + to + ": " + sys.message(), sys);
  }
  return Error();
}

Error removeFile(const std::string& path) {
  if (::_wunlink(wide(path).c_str()) != 0) return Error::Path("remove", path, errno);
  return Error();
}

bool pathExists(const std::string& path) {
  struct _stat64 st {};
  return ::_wstat64(wide(path).c_str(), &st) == 0;
}

}  // namespace base
