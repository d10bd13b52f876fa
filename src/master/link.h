// The link to one agent: holds the relay session and the inner connection, notices when the
// inner connection ends, and reconnects through the relay with the resume token within fixed
// limits. Tools ask it for the current connection (Inner, Await) instead of keeping one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "master/relay_session.h"
#include "ssh/client.h"

namespace master {

// The relay no longer accepts the resume token (it was restarted, or never issued one).
extern const base::Error ErrReloginNeedsTOTP;

// The link's fixed limits. Only tests change them (to run the give-up paths quickly); the
// program always uses the defaults.
struct LinkLimits {
  std::chrono::nanoseconds overall = std::chrono::minutes(10);
  std::chrono::nanoseconds firstWait = std::chrono::seconds(1);
  std::chrono::nanoseconds maxWait = std::chrono::seconds(10);
  std::chrono::nanoseconds unknownLimit = std::chrono::minutes(2);
  std::chrono::nanoseconds unknownWait = std::chrono::seconds(2);
  std::chrono::nanoseconds recheck = std::chrono::milliseconds(50);
};
void setLinkLimitsForTests(const LinkLimits& limits);

class Link : public std::enable_shared_from_this<Link> {
 public:
  // `code` is the code the agent's key derived; the link owns `client` and `inner` from here.
  static std::shared_ptr<Link> NewLink(std::shared_ptr<Client> client, std::string code,
                                       std::shared_ptr<ssh::Client> inner);

  // Where the link reports its events; set before Start.
  std::function<void(std::string_view)> Status = [](std::string_view) {};

  // Starts the reconnection task. Its thread holds the link until it ends, which Close
  // brings about promptly.
  void Start();
  const std::string& Code() const { return code_; }
  // The current inner connection, whatever its state.
  std::shared_ptr<ssh::Client> Inner();
  // The inner connection as soon as the link is connected; an error when `ctx` ends (its
  // error) or the link has ended (Err).
  base::Result<std::shared_ptr<ssh::Client>> Await(const base::Context& ctx);
  base::Event Done() const { return done_; }
  // Why the link ended; none while it runs or when it was closed.
  base::Error Err();
  // Ends the link: cancels it, closes the relay session and the inner connection.
  base::Error Close();

  // The event that signals the end of `inner`.
  static base::Event watch(const std::shared_ptr<ssh::Client>& inner);

 private:
  Link(std::shared_ptr<Client> client, std::string code, std::shared_ptr<ssh::Client> inner);
  void run();
  base::Error reconnect(const LinkLimits& limits);
  base::Result<std::shared_ptr<ssh::Client>> attempt();
  void status(const std::string& line) {
    if (Status) Status(line);
  }

  const std::string code_;
  std::mutex mu_;
  std::shared_ptr<Client> c_;
  std::shared_ptr<ssh::Client> inner_;
  base::Event dead_;
  base::Event up_;
  base::Error err_;  // written once by the task before done_ is signalled
  base::Context ctx_;
  base::Event done_;
};

}  // namespace master
