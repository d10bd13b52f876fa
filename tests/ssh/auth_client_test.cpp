// The client's authentication dialogue as a hand-driven server sees it: which requests arrive
// before the server has answered anything.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ssh/auth_client.h"
#include "ssh/keys.h"
#include "ssh/messages.h"
#include "ssh/transport.h"
#include "ssh/wire.h"
#include "ssh_test_util.h"

namespace ssh {
namespace {

// A USERAUTH_REQUEST as "none", "publickey signed" or "publickey query"; other messages "".
std::string describe(const Bytes& p) {
  if (p[0] != kMsgUserauthRequest) return "";
  Reader r(std::span<const uint8_t>(p).subspan(1));
  std::string user, service, method;
  r.string(user);
  r.string(service);
  r.string(method);
  bool hasSignature = false;
  if (method == "publickey" && r.boolean(hasSignature)) {
    method += hasSignature ? " signed" : " query";
  }
  return method;
}

Bytes failure(const std::vector<std::string>& methods, bool partial) {
  Writer w;
  w.byte(kMsgUserauthFailure).nameList(methods).boolean(partial);
  return std::move(w).take();
}

// A server that reads `before` packets (the service request counts as one) before it answers
// anything, then sends `answers` and reads until it has seen `total` packets. Its transport
// stays open until the test closes it (closing it may drop packets on their way out).
struct HandServer {
  size_t before = 0;
  std::vector<Bytes> answers;
  size_t total = 0;
  std::shared_ptr<Transport> transport;

  std::vector<std::string> run(std::shared_ptr<Stream> s, const Signer& hostKey) {
    TransportConfig tc;
    tc.isClient = false;
    tc.hostKeys = {hostKey};
    auto t = Transport::handshake(std::move(s), tc);
    if (!t) return {};
    transport = *t;
    std::vector<std::string> seen;
    size_t read = 0;
    auto readOne = [&] {
      auto p = (*t)->readPacket();
      if (!p || p->empty()) return false;
      ++read;
      if (!describe(*p).empty()) seen.push_back(describe(*p));
      return true;
    };
    while (read < before) {
      if (!readOne()) return seen;
    }
    Writer accept;
    accept.byte(kMsgServiceAccept).string("ssh-userauth");
    if ((*t)->writePacket(accept.bytes())) return seen;
    for (const Bytes& a : answers) {
      if ((*t)->writePacket(a)) return seen;
    }
    while (read < total && readOne()) {
    }
    return seen;
  }
};

struct Case {
  const char* name;
  std::vector<Signer> keys;  // the first method's keys
  size_t before;             // requests the server reads before answering
  std::vector<Bytes> answers;
  bool succeeds;
  std::vector<std::string> requests;  // as the server saw them, in order
};

// A lone key goes out signed behind "none" before the server has answered anything, and its
// answer is read as the one after the answer to "none", whatever that said. Two keys are
// queried one by one, after the answer to "none".
TEST(ClientAuth, ALoneKeyIsSentBehindTheProbeWithoutWaiting) {
  const Signer hostKey = generateEd25519();
  const Signer key = generateEd25519();
  const Signer other = generateEd25519();
  Writer ok;
  ok.byte(kMsgUserauthSuccess);
  const Bytes success = std::move(ok).take();
  const Bytes refused = failure({"publickey"}, false);
  const Case cases[] = {
      {"accepted", {key}, 3, {refused, success}, true, {"none", "publickey signed"}},
      {"refused",
       {key},
       3,
       {refused, failure({"password"}, false)},
       false,
       {"none", "publickey signed"}},
      {"not listed after none",
       {key},
       3,
       {failure({"password"}, false), refused},
       false,
       {"none", "publickey signed"}},
      // The server ignores the signed request that arrives after its success.
      {"none succeeds", {key}, 3, {success}, true, {"none", "publickey signed"}},
      {"two keys",
       {other, key},
       2,
       {refused, refused, refused},
       false,
       {"none", "publickey query", "publickey query"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [a, b] = sshtest::streamPair();
    HandServer hs{tc.before, tc.answers, tc.requests.size() + 1};
    auto server =
        std::async(std::launch::async, [&hs, &hostKey, b = b] { return hs.run(b, hostKey); });
    TransportConfig cc;
    cc.hostKeyCallback = [](const PublicKey&) { return base::Error(); };
    // The client's transport, too, stays open until both sides are done.
    std::shared_ptr<Transport> clientTransport;
    auto client = std::async(std::launch::async, [&, a = a]() -> base::Error {
      auto t = Transport::handshake(a, cc);
      if (!t) return t.error();
      clientTransport = *t;
      ClientAuthConfig ac;
      ac.user = "alice";
      ac.methods = {AuthMethod::publicKeys(tc.keys)};
      return authenticateClient(**t, ac);
    });
    // A client that waits for the answer to "none" before sending its key leaves the server
    // reading: end the streams so both sides return.
    if (server.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the server is still waiting for a request the client holds back";
      a->close();
      b->close();
    }
    std::vector<std::string> seen = server.get();
    base::Error err = client.get();
    if (clientTransport) clientTransport->close();
    if (hs.transport) hs.transport->close();
    EXPECT_EQ(!err, tc.succeeds) << err.message();
    EXPECT_EQ(seen, tc.requests);
  }
}

}  // namespace
}  // namespace ssh
