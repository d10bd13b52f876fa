/*
 * Builds the payloads of session and direct-tcpip messages and parses those that come back. A
 * client opens a Session on a Mux, sends requests that wait for the server's verdict (window
 * changes and signals do not), then calls wait() to drain incoming requests until the channel
 * ends. A server reports the exit through the free functions, in the layout wait() parses.
 */
#include "ssh/session.h"

#include <fmt/format.h>

namespace ssh {

const base::Error ErrExitMissing =
    base::Error::New("ssh: session ended without exit status or signal");

base::Result<Session> Session::open(Mux& mux) {
  auto ch = mux.openChannel("session");
  if (!ch) return ch.error();
  return Session(std::move(*ch));
}

// stderr_ is made from channel_, so channel_ must stay declared before it.
Session::Session(Channel channel)
    : channel_(std::move(channel)), stderr_(channel_.stderrStream()) {}

base::Error Session::request(std::string_view type, std::span<const uint8_t> payload) {
  // An error means no verdict was obtained; a false value is the server's refusal.
  auto ok = channel_.sendRequest(type, true, payload);
  if (!ok) return ok.error();
  if (!*ok) return base::Error::New(fmt::format("ssh: {} request refused", type));
  return base::Error();
}

base::Error Session::requestPty(std::string_view term, uint32_t cols, uint32_t rows,
                                uint32_t widthPx, uint32_t heightPx,
                                std::span<const uint8_t> modes) {
  static const uint8_t kTtyOpEnd[] = {0};
  Writer w;
  w.string(term).u32(cols).u32(rows).u32(widthPx).u32(heightPx);
  // Empty modes go out as a one-byte string holding the terminator, not as a zero-length string.
  w.string(modes.empty() ? std::span<const uint8_t>(kTtyOpEnd) : modes);
  return request("pty-req", w.bytes());
}

base::Error Session::setEnv(std::string_view name, std::string_view value) {
  return request("env", Writer().string(name).string(value).bytes());
}

base::Error Session::shell() { return request("shell", {}); }

base::Error Session::exec(std::string_view command) {
  return request("exec", Writer().string(command).bytes());
}

base::Error Session::subsystem(std::string_view name) {
  return request("subsystem", Writer().string(name).bytes());
}

base::Error Session::windowChange(uint32_t cols, uint32_t rows, uint32_t widthPx,
                                  uint32_t heightPx) {
  auto r = channel_.sendRequest("window-change", false,
                                Writer().u32(cols).u32(rows).u32(widthPx).u32(heightPx).bytes());
  return r.error();
}

base::Error Session::signal(std::string_view name) {
  return channel_.sendRequest("signal", false, Writer().string(name).bytes()).error();
}

base::Result<ExitStatus> Session::wait() {
  ExitStatus st;
  bool reported = false;
  for (;;) {
    auto req = channel_.acceptRequest();
    if (!req) {
      // Tested first, so a report already received wins even if the connection failed afterwards.
      if (reported) return st;
      if (channel_.peerClosed()) return ErrExitMissing;
      return req.error();
    }
    Reader r(req->payload());
    if (req->type() == "exit-status") {
      uint32_t code = 0;
      // A payload too short for the code is ignored and does not count as a report.
      if (r.u32(code)) {
        st.status = code;
        reported = true;
      }
    } else if (req->type() == "exit-signal") {
      std::string name, message, lang;
      bool core = false;
      r.string(name);
      r.boolean(core);
      r.string(message);
      // One check covers all three reads, so a truncated message leaves st untouched.
      if (r.ok()) {  // the language tag is optional for us
        st.signal = std::move(name);
        st.coreDumped = core;
        st.message = std::move(message);
        reported = true;
      }
    }
    // Reached for exit reports too; the loop goes on after one, and a later report overwrites the
    // fields it sets.
    req->reply(false);
  }
}

base::Error sendExitStatus(Channel& channel, uint32_t status) {
  return channel.sendRequest("exit-status", false, Writer().u32(status).bytes()).error();
}

base::Error sendExitSignal(Channel& channel, std::string_view signal, bool coreDumped,
                           std::string_view message) {
  Writer w;
  w.string(signal).boolean(coreDumped).string(message).string("");
  return channel.sendRequest("exit-signal", false, w.bytes()).error();
}

Bytes encodeDirectTcpip(const DirectTcpip& d) {
  return Writer().string(d.host).u32(d.port).string(d.originHost).u32(d.originPort).bytes();
}

std::optional<DirectTcpip> parseDirectTcpip(std::span<const uint8_t> extra) {
  DirectTcpip d;
  Reader r(extra);
  r.string(d.host);
  r.u32(d.port);
  r.string(d.originHost);
  r.u32(d.originPort);
  // Short and overlong input both fail: with one-letter hosts the fields take 5+4+5+4 = 18 bytes,
  // so 17 or 19 give nullopt.
  if (!r.ok() || !r.empty()) return std::nullopt;
  return d;
}

base::Result<Channel> openDirectTcpip(Mux& mux, const DirectTcpip& d) {
  return mux.openChannel("direct-tcpip", encodeDirectTcpip(d));
}

}  // namespace ssh
