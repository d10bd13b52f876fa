// An SSH channel presented as a stream connection, so that an inner SSH client can run over a
// relay channel. Deadlines are accepted and ignored: the channel has no timer of its own, and
// the SSH layer above watches liveness itself.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "ssh/channel.h"
#include "transport/conn.h"

namespace transport {

class chanConn final : public Conn {
 public:
  chanConn(ssh::Channel channel, NetAddr local, NetAddr remote)
      : channel_(std::move(channel)), local_(std::move(local)), remote_(std::move(remote)) {}

  // The channel's data stream.
  base::Result<size_t> read(std::span<uint8_t> buf) override;
  base::Error write(std::span<const uint8_t> data) override;
  // Sends end-of-file on the channel.
  base::Error closeWrite() override;
  // Closes the channel.
  void close() override;
  // Interruptible reads of the channel (for the read loop of an SSH connection inside it).
  bool canInterruptRead() const override { return true; }
  base::Result<size_t> readInterruptible(std::span<uint8_t> buf) override {
    return channel_.readInterruptible(buf);
  }
  void interruptRead() override { channel_.interruptRead(); }

  // Passed to the channel unchanged.
  base::Result<bool> sendRequest(std::string_view type, bool wantReply,
                                 std::span<const uint8_t> payload = {});
  ssh::ChannelStderr stderrStream() const;

  NetAddr localAddr() const override { return local_; }
  NetAddr remoteAddr() const override { return remote_; }
  // No effect; always succeed.
  base::Error setDeadline(Deadline) override { return base::Error(); }
  base::Error setReadDeadline(Deadline) override { return base::Error(); }
  base::Error setWriteDeadline(Deadline) override { return base::Error(); }

 private:
  ssh::Channel channel_;
  NetAddr local_;
  NetAddr remote_;
};

// The chanConn over `channel` with these addresses.
std::unique_ptr<chanConn> ChannelConn(ssh::Channel channel, NetAddr local, NetAddr remote);

}  // namespace transport
