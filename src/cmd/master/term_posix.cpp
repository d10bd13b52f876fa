#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "cmd/master/console_input.h"
#include "cmd/master/term.h"

namespace cmd::term {

base::Result<std::string> readSecretLine() {
  termios old{};
  if (::tcgetattr(0, &old) != 0) return base::Error::Sys(errno);
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  // Keep Enter as a carriage return so that it ends the line.
  quiet.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  if (::tcsetattr(0, TCSAFLUSH, &quiet) != 0) return base::Error::Sys(errno);

  std::string line;
  line.reserve(1024);  // no reallocation leaves copies of the secret behind for typical lengths
  base::Error err;
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::Error::Sys(errno);
      break;
    }
    if (n == 0) {
      if (line.empty()) err = ErrEndOfInput;
      break;
    }
    if (secretLineKey(line, c)) break;
  }
  ::tcsetattr(0, TCSAFLUSH, &old);
  if (err) return err;
  return line;
}

Handle inputHandle() { return 0; }
Handle outputHandle() { return 1; }

bool isConsole(Handle h) {
  termios mode{};
  return h != kNoHandle && ::tcgetattr(static_cast<int>(h), &mode) == 0;
}

base::Result<WindowSize> windowSize(Handle out) {
  winsize ws{};
  if (::ioctl(static_cast<int>(out), TIOCGWINSZ, &ws) != 0) return base::Error::Sys(errno);
  if (ws.ws_col == 0 || ws.ws_row == 0) return base::Error::New("console size unknown");
  return WindowSize{ws.ws_col, ws.ws_row};
}

base::Result<Restore> rawInput(Handle in) {
  const int fd = static_cast<int>(in);
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return base::Error::Sys(errno);
  termios raw = saved;
  // Every key goes to the remote side as typed: Ctrl+C and Ctrl+Z as bytes, Enter as a
  // carriage return, no flow control keys, no local echo or line editing.
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY |
                                        IXOFF | IUCLC);
  raw.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSADRAIN, &raw) != 0) return base::Error::Sys(errno);
  // Only the input side is put back: standard output may share the terminal and restores its
  // own flags.
  return Restore([fd, saved] {
    termios now{};
    if (::tcgetattr(fd, &now) != 0) return;
    now.c_iflag = saved.c_iflag;
    now.c_lflag = saved.c_lflag;
    std::copy(std::begin(saved.c_cc), std::end(saved.c_cc), std::begin(now.c_cc));
    ::tcsetattr(fd, TCSADRAIN, &now);
  });
}

Restore enableVT(Handle out) {
  const int fd = static_cast<int>(out);
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return [] {};
  // Terminals interpret escape sequences themselves; what remains is to pass the remote
  // side's output through unchanged (its own line ends already carry the carriage return).
  termios vt = saved;
  vt.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(fd, TCSADRAIN, &vt);
  return [fd, saved] {
    termios now{};
    if (::tcgetattr(fd, &now) != 0) return;
    now.c_oflag = saved.c_oflag;
    ::tcsetattr(fd, TCSADRAIN, &now);
  };
}

}  // namespace cmd::term
