#include "master/agent_connection.h"

#include <fmt/format.h>

#include <thread>

#include "master/relay_session.h"
#include "proto/codec.h"
#include "proto/shortcode.h"
#include "ssh/mux.h"
#include "transport/chanconn.h"

namespace master {

const base::Error ErrSessionBusy = base::Error::New("session busy");
const base::Error ErrUnknownSession = base::Error::New("unknown session");
const base::Error ErrShortCodeMismatch = base::Error::New("short code mismatch");

ssh::HostKeyCallback verifyCode(std::string expected, std::shared_ptr<std::string> cell) {
  return [expected = std::move(expected), cell = std::move(cell)](const ssh::PublicKey& key) {
    *cell = proto::ShortCode(key);
    if (*cell == expected) return base::Error();
    return base::Error::Wrap(fmt::format("{}: agent key gives {}, expected {}",
                                         ErrShortCodeMismatch.message(), *cell, expected),
                             ErrShortCodeMismatch);
  };
}

namespace {

// The relay's refusal of the agent channel, as the console reports it.
base::Error openFailure(const base::Error& err) {
  auto refusal = ssh::asOpenChannelError(err);
  if (!refusal) return err;
  if (refusal->message == ErrSessionBusy.message()) return ErrSessionBusy;
  if (refusal->message == ErrUnknownSession.message()) return ErrUnknownSession;
  return base::Error::New(refusal->message);
}

// Answers every request the agent side sends on the channel with failure, until the channel
// ends. The thread holds a channel handle only for that long.
void refuseChannelRequests(ssh::Channel channel) {
  std::thread([channel]() mutable {
    for (;;) {
      auto req = channel.acceptRequest();
      if (!req) return;
      if (req->wantReply()) req->reply(false);
    }
  }).detach();
}

}  // namespace

AgentConnection Client::connect(const std::string& code, bool reconnect) {
  auto normalized = proto::NormalizeCode(code);
  if (!normalized) return {nullptr, "", normalized.error()};

  proto::ConnectRequest req;
  req.code = *normalized;
  req.reconnect = reconnect;
  std::string payload = proto::Marshal(req);
  auto channel = relay_->openChannel(
      "connect@corvane", {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  if (!channel) return {nullptr, "", openFailure(channel.error())};
  refuseChannelRequests(*channel);

  auto conn = transport::ChannelConn(*channel, transport::Addr("master"),
                                     transport::Addr("agent:" + *normalized));
  auto cell = std::make_shared<std::string>();
  ssh::ClientConfig cfg;
  cfg.user = cfg_.User;
  cfg.auth.push_back(ssh::AuthMethod::publicKeys({cfg_.Key}));
  cfg.hostKeyCallback = verifyCode(*normalized, cell);
  cfg.mux.refuseGlobalRequests = true;  // the agent gets nothing from us either

  auto inner = ssh::Client::connect(std::move(conn), std::move(cfg));
  if (!inner) {
    channel->close();
    base::Error err = inner.error();
    if (!base::is(err, ErrShortCodeMismatch)) {
      err = base::Error::Wrap(fmt::format("agent login: {}", err.message()), err);
    }
    return {nullptr, *cell, err};
  }
  // The agent connection's own windows see the whole path and do the flow control.
  channel->carry((*inner)->mux());
  return {*inner, *cell, base::Error()};
}

}  // namespace master
