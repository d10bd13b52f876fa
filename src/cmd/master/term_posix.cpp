#include <termios.h>
#include <unistd.h>

#include <cerrno>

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
    if (c == '\r') break;
    if (c == '\n') continue;
    if (c == '\b' || c == 0x7F) {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line += c;
  }
  ::tcsetattr(0, TCSAFLUSH, &old);
  if (err) return err;
  return line;
}

}  // namespace cmd::term
