// Console input and output on Windows. A stoppable wait has to look at the kind of standard
// input: a console handle is waited on together with the stop event (input records that carry
// no character, such as focus or mouse events, are taken away so that they do not count as
// input); an anonymous pipe cannot be waited on, so a reader thread reads it and the wait is on
// that thread's "data ready" event; a file is always readable. Built only for Windows.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/utf16.h"
#include "cmd/master/console_io.h"

namespace cmd {

namespace {

base::Error lastError(const char* operation) {
  return base::Error::New(std::string(operation) + ": Windows error " +
                          std::to_string(GetLastError()));
}

HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

bool isConsoleHandle(HANDLE h) {
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}

// Reads a pipe on its own thread, one chunk at a time: the chunk waits in `buf` until taken,
// and `ready` is signalled while there is a chunk or the end was reached.
class PipeReader {
 public:
  explicit PipeReader(HANDLE h) : h_(h), ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // Lives as long as the process: the thread may stay blocked in ReadFile at exit.
    std::thread([this] { run(); }).detach();
  }

  HANDLE ready() const { return ready_; }

  // Takes up to `size` bytes of the current chunk, waiting for one; 0 at the end.
  base::Result<size_t> take(char* out, size_t size) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return used_ < buf_.size() || done_; });
    if (used_ == buf_.size()) {
      if (err_) return err_;
      return size_t{0};
    }
    size_t n = std::min(size, buf_.size() - used_);
    std::copy_n(buf_.data() + used_, n, out);
    used_ += n;
    if (used_ == buf_.size()) {
      buf_.clear();
      used_ = 0;
      if (!done_) ResetEvent(ready_);
      cv_.notify_all();
    }
    return n;
  }

 private:
  void run() {
    std::string chunk(32 * 1024, '\0');
    for (;;) {
      DWORD got = 0;
      BOOL ok = ReadFile(h_, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr);
      std::unique_lock lock(mu_);
      if (!ok || got == 0) {
        const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
        // A closed writer is the end of input, not an error.
        if (!ok && code != ERROR_BROKEN_PIPE && code != ERROR_HANDLE_EOF) {
          err_ = base::Error::New("read /dev/stdin: Windows error " + std::to_string(code));
        }
        done_ = true;
        SetEvent(ready_);
        cv_.notify_all();
        return;
      }
      buf_.assign(chunk.data(), got);
      used_ = 0;
      SetEvent(ready_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return buf_.empty(); });
    }
  }

  HANDLE h_;
  HANDLE ready_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  size_t used_ = 0;
  bool done_ = false;
  base::Error err_;
};

// The reader of standard input once a stoppable wait needed one; from then on every read of
// the pipe goes through it.
std::mutex pipeMu;
PipeReader* pipeReader = nullptr;

PipeReader* pipeReaderFor(int fd, bool create) {
  std::lock_guard lock(pipeMu);
  if (!pipeReader && create) pipeReader = new PipeReader(osHandle(fd));
  return pipeReader;
}

// Whether the console's input buffer holds a key press that produces a character; other
// records are removed.
base::Result<bool> consoleHasCharacter(HANDLE h) {
  INPUT_RECORD records[64];
  DWORD count = 0;
  if (!PeekConsoleInputW(h, records, 64, &count)) return lastError("PeekConsoleInput");
  DWORD leading = 0;
  for (; leading < count; ++leading) {
    const INPUT_RECORD& r = records[leading];
    if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown &&
        r.Event.KeyEvent.uChar.UnicodeChar != 0) {
      break;
    }
  }
  if (leading > 0) {
    DWORD removed = 0;
    if (!ReadConsoleInputW(h, records, leading, &removed)) return lastError("ReadConsoleInput");
  }
  return leading < count;
}

// Console input as UTF-8. ReadFile on a console under the UTF-8 code page turns characters
// outside ASCII into NUL on many Windows versions, so the console is read as UTF-16 and
// converted here; bytes that did not fit the caller's buffer wait for the next read.
std::mutex consoleMu;
std::string consolePending;
char16_t consoleHighSurrogate = 0;

base::Result<size_t> readConsoleUtf8(HANDLE in, char* buf, size_t size) {
  std::lock_guard lock(consoleMu);
  while (consolePending.empty()) {
    wchar_t wide[1024];
    DWORD got = 0;
    if (!ReadConsoleW(in, wide, 1024, &got, nullptr)) return lastError("ReadConsole");
    if (got == 0) return size_t{0};
    std::u16string units;
    if (consoleHighSurrogate != 0) units += consoleHighSurrogate;
    units.append(wide, wide + got);
    consoleHighSurrogate = 0;
    // A pair may be split between two reads.
    if (units.back() >= 0xD800 && units.back() <= 0xDBFF) {
      consoleHighSurrogate = units.back();
      units.pop_back();
    }
    DWORD mode = 0;
    GetConsoleMode(in, &mode);
    // Ctrl+Z at the start of a line is the end of input, as ReadFile has it.
    if ((mode & ENABLE_LINE_INPUT) && !units.empty() && units[0] == 0x1A) return size_t{0};
    consolePending = base::utf16ToUtf8(units);
  }
  size_t n = std::min(size, consolePending.size());
  std::copy_n(consolePending.data(), n, buf);
  consolePending.erase(0, n);
  return n;
}

}  // namespace

StopSignal::StopSignal() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event != nullptr) handle_ = reinterpret_cast<StopHandle>(event);
}

StopSignal::~StopSignal() {
  if (handle_ != kNoStop) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void StopSignal::signal() { SetEvent(reinterpret_cast<HANDLE>(handle_)); }

namespace consoleio {

base::Result<bool> waitInput(int fd, StopHandle stop) {
  HANDLE in = osHandle(fd);
  HANDLE stopEvent = reinterpret_cast<HANDLE>(stop);
  const DWORD type = GetFileType(in);
  HANDLE waitOn = in;
  if (type == FILE_TYPE_PIPE) {
    waitOn = pipeReaderFor(fd, true)->ready();
  } else if (type != FILE_TYPE_CHAR || !isConsoleHandle(in)) {
    // A file, or a character device that is no console (NUL): always ready.
    if (stop != kNoStop && WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) return false;
    return true;
  }
  if (waitOn == in) {
    std::lock_guard lock(consoleMu);
    if (!consolePending.empty()) return true;
  }
  for (;;) {
    HANDLE handles[2] = {stopEvent, waitOn};
    const DWORD count = stop == kNoStop ? 1 : 2;
    DWORD r =
        WaitForMultipleObjects(count, stop == kNoStop ? handles + 1 : handles, FALSE, INFINITE);
    if (r == WAIT_FAILED) return lastError("WaitForMultipleObjects");
    if (stop != kNoStop && r == WAIT_OBJECT_0) return false;
    if (waitOn != in) return true;
    auto has = consoleHasCharacter(in);
    if (!has) return has.error();
    if (*has) return true;
  }
}

base::Result<size_t> readInput(int fd, char* buf, size_t size) {
  HANDLE in = osHandle(fd);
  if (PipeReader* reader = pipeReaderFor(fd, false)) return reader->take(buf, size);
  if (GetFileType(in) == FILE_TYPE_CHAR && isConsoleHandle(in)) {
    return readConsoleUtf8(in, buf, size);
  }
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
  if (!ReadFile(in, buf, want, &got, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return size_t{0};
    return base::Error::New("read /dev/stdin: Windows error " + std::to_string(code));
  }
  return static_cast<size_t>(got);
}

base::Error writeOutput(int fd, const char* name, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    int n = ::_write(fd, data.data(), chunk);
    if (n < 0) return base::Error::Path("write", name, errno);
    data = data.subspan(static_cast<size_t>(n));
  }
  return base::Error();
}

}  // namespace consoleio
}  // namespace cmd
