#include "transport/chanconn.h"

namespace transport {

base::Result<size_t> chanConn::read(std::span<uint8_t> buf) { return channel_.read(buf); }

base::Error chanConn::write(std::span<const uint8_t> data) { return channel_.write(data); }

base::Error chanConn::closeWrite() { return channel_.closeWrite(); }

void chanConn::close() { channel_.close(); }

base::Result<bool> chanConn::sendRequest(std::string_view type, bool wantReply,
                                         std::span<const uint8_t> payload) {
  return channel_.sendRequest(type, wantReply, payload);
}

ssh::ChannelStderr chanConn::stderrStream() const { return channel_.stderrStream(); }

std::unique_ptr<chanConn> ChannelConn(ssh::Channel channel, NetAddr local, NetAddr remote) {
  // Used as a byte stream, the channel may never have its standard error read: that must not
  // hold the window. A little is kept for whoever still looks.
  channel.discardStderr(64 * 1024);
  return std::make_unique<chanConn>(std::move(channel), std::move(local), std::move(remote));
}

}  // namespace transport
