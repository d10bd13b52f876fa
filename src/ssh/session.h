// Helpers for the channel types applications use most (RFC 4254 sections 6 and 7.2): the
// client side of a "session" channel, the server side's exit reports, and "direct-tcpip".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/channel.h"
#include "ssh/mux.h"

namespace ssh {

// Session::wait when the channel closed without "exit-status" or "exit-signal".
extern const base::Error ErrExitMissing;  // "ssh: session ended without exit status or signal"

// How a remote command ended: `status` from "exit-status", or `signal` (without the "SIG"
// prefix, as sent) with `coreDumped` and `message` from "exit-signal".
struct ExitStatus {
  std::optional<uint32_t> status;
  std::string signal;
  bool coreDumped = false;
  std::string message;
};

// The client side of a "session" channel. The requests that want a reply (pty, env, shell,
// exec, subsystem) fail with an error when the server refuses them.
class Session {
 public:
  static base::Result<Session> open(Mux& mux);
  explicit Session(Channel channel);

  // `modes` is the encoded terminal modes string; empty sends just TTY_OP_END.
  base::Error requestPty(std::string_view term, uint32_t cols, uint32_t rows, uint32_t widthPx,
                         uint32_t heightPx, std::span<const uint8_t> modes = {});
  base::Error setEnv(std::string_view name, std::string_view value);
  base::Error shell();
  base::Error exec(std::string_view command);
  base::Error subsystem(std::string_view name);
  // Sent without waiting for a reply.
  base::Error windowChange(uint32_t cols, uint32_t rows, uint32_t widthPx, uint32_t heightPx);
  base::Error signal(std::string_view name);

  // Consumes the channel's incoming requests (refusing all but the exit reports) until the
  // server closes the channel; returns the exit report, ErrExitMissing when the server closed
  // without one, the connection's error when the connection ended before any report, or
  // ErrChannelClosed after our own close. Output may still be buffered for reading when it
  // returns. Call from one thread.
  base::Result<ExitStatus> wait();

  Stream& stdinStream() { return channel_; }  // write; closeWrite sends EOF
  Stream& stdoutStream() { return channel_; }
  Stream& stderrStream() { return stderr_; }
  Channel& channel() { return channel_; }
  void close() { channel_.close(); }

 private:
  base::Error request(std::string_view type, std::span<const uint8_t> payload);
  Channel channel_;
  ChannelStderr stderr_;
};

// Server side: the exit reports a session sends before it closes.
base::Error sendExitStatus(Channel& channel, uint32_t status);
base::Error sendExitSignal(Channel& channel, std::string_view signal, bool coreDumped,
                           std::string_view message);

// The extra data of a "direct-tcpip" open (RFC 4254 section 7.2).
struct DirectTcpip {
  std::string host;
  uint32_t port = 0;
  std::string originHost;
  uint32_t originPort = 0;
};

Bytes encodeDirectTcpip(const DirectTcpip& d);
// Exactly the four fields; anything else gives nullopt.
std::optional<DirectTcpip> parseDirectTcpip(std::span<const uint8_t> extra);
base::Result<Channel> openDirectTcpip(Mux& mux, const DirectTcpip& d);

}  // namespace ssh
