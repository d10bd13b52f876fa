// The transport's packet decoding after a completed handshake between our client and our
// server. The first input byte picks how the rest reaches the server:
//   even: raw bytes on the socket, as a peer that lost the plot (or an attacker) sends them;
//   odd:  a series of packets (one length byte, then that many payload bytes each) sealed by
//         the client's transport, so arbitrary messages (KEXINIT mid-connection, EXT_INFO,
//         DISCONNECT, stray key-exchange messages) reach the server's message handling.
// The server must end with an error or end of stream, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <thread>

#include "ssh/socket_stream.h"
#include "ssh/transport.h"

namespace {

const ssh::Signer& hostKey() {
  static const ssh::Signer key = ssh::generateEd25519();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto pair = ssh::socketStreamPair();
  if (!pair) return 0;
  std::shared_ptr<ssh::SocketStream> clientEnd(std::move(pair->first));
  std::shared_ptr<ssh::Stream> serverEnd(std::move(pair->second));

  ssh::TransportConfig sc;
  sc.isClient = false;
  sc.hostKeys = {hostKey()};
  sc.algorithms.kex = {"curve25519-sha256"};
  base::Result<std::shared_ptr<ssh::Transport>> server = base::Error::New("not run");
  std::thread handshake([&] { server = ssh::Transport::handshake(serverEnd, sc); });
  ssh::TransportConfig cc;
  cc.hostKeyCallback = [](const ssh::PublicKey&) { return base::Error(); };
  cc.algorithms.kex = {"curve25519-sha256"};
  auto client = ssh::Transport::handshake(clientEnd, cc);
  handshake.join();
  if (!client || !server) __builtin_trap();  // a clean handshake must work

  std::thread reader([&] {
    for (;;) {
      auto p = (*server)->readPacket();
      if (!p) break;
    }
  });
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  if (data[0] % 2 == 0) {
    clientEnd->write(std::span<const uint8_t>(p, left));
  } else {
    while (left > 0) {
      size_t n = std::min<size_t>(p[0], left - 1);
      if (n > 0 && (*client)->writePacket(std::span<const uint8_t>(p + 1, n))) break;
      p += n + 1;
      left -= n + 1;
    }
  }
  // End of stream from the client: whatever state the server is in, its reader must end.
  clientEnd->closeWrite();
  reader.join();
  (*client)->close();
  (*server)->close();
  return 0;
}
