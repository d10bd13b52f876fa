// The remote-desktop tunnel: local TCP connections forwarded, one "direct-tcpip" channel each,
// to the agent machine's own remote-desktop port, over whatever inner connection the link
// currently has.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "master/local_server.h"
#include "master/thread_group.h"
#include "ssh/connection.h"
#include "ssh/stream.h"
#include "transport/listener.h"

namespace master {

// The remote-desktop service as the agent reaches it on its own machine.
extern const std::string rdpAddr;  // "127.0.0.1:3389"

// A stream to the agent's remote-desktop service. A refusal by the agent becomes an error
// whose text is exactly the agent's message; other failures come back unchanged.
base::Result<std::shared_ptr<ssh::Stream>> DialRDP(ssh::Connection& inner);

// Accepts tunnel connections until the listener is closed (no error then) or accepting fails
// (that error). Each connection asks `inner` for the current connection; a connection that
// cannot reach the agent is reported to `onError` and closed. The connections run on threads
// of `connections`, whose stop() ends them.
base::Error ForwardRDP(transport::TcpListener& listener, InnerFunc inner,
                       std::function<void(const base::Error&)> onError, ThreadGroup& connections);

// A running tunnel: ForwardRDP on a thread of its own. Its end closes the listener, waits for
// the accept loop, ends the open tunnel connections and joins their threads.
class RDPTunnel {
 public:
  RDPTunnel(std::shared_ptr<transport::TcpListener> listener, InnerFunc inner,
            std::function<void(const base::Error&)> onError);
  ~RDPTunnel();
  RDPTunnel(const RDPTunnel&) = delete;
  RDPTunnel& operator=(const RDPTunnel&) = delete;

 private:
  std::shared_ptr<transport::TcpListener> listener_;
  ThreadGroup connections_;
  std::thread acceptLoop_;
};

// Half-closes the sending side of `stream` (end of file to its peer); the result is ignored,
// since the other direction may still be carrying data.
void closeWrite(ssh::Stream& stream);

}  // namespace master
