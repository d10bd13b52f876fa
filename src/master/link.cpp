/*
 * Keeps one agent reachable: a background thread waits for the inner SSH connection to end, logs
 * in to the relay again and opens a new connection, retrying with growing pauses. One mutex guards
 * the relay client, the inner connection and the events for lost and connected, so Await copies a
 * matching set. Without Start nothing reconnects. Close cancels the context before it closes
 * anything, and the thread relies on that order to tell a wanted end from a failure.
 */
#include "master/link.h"

#include <fmt/format.h>

#include <thread>

#include "base/text.h"
#include "ssh/agent.h"

namespace master {

const base::Error ErrReloginNeedsTOTP = base::Error::New(
    "Wiederanmeldung ohne TOTP nicht möglich (Relay neu gestartet?) – bitte Master neu starten");

namespace {

std::mutex limitsMu;
LinkLimits limits;

LinkLimits currentLimits() {
  std::lock_guard lock(limitsMu);
  return limits;
}

std::string durationOf(std::chrono::nanoseconds d) {
  return base::durationText(std::chrono::duration_cast<std::chrono::seconds>(d));
}

}  // namespace

void setLinkLimitsForTests(const LinkLimits& l) {
  std::lock_guard lock(limitsMu);
  limits = l;
}

// watch reads the member inner_, because the parameter has been moved from by then; this works
// only while inner_ is declared before dead_.
Link::Link(std::shared_ptr<Client> client, std::string code, std::shared_ptr<ssh::Client> inner)
    : code_(std::move(code)),
      c_(std::move(client)),
      inner_(std::move(inner)),
      dead_(watch(inner_)),
      ctx_(base::Context::withCancel(base::Context::background())) {
  up_.signal();
}

std::shared_ptr<Link> Link::NewLink(std::shared_ptr<Client> client, std::string code,
                                    std::shared_ptr<ssh::Client> inner) {
  return std::shared_ptr<Link>(new Link(std::move(client), std::move(code), std::move(inner)));
}

base::Event Link::watch(const std::shared_ptr<ssh::Client>& inner) {
  // The connection signals its own end; no watcher thread is needed to turn it into an event.
  return inner->done();
}

void Link::Start() {
  // shared_from_this needs an existing shared_ptr owner, so the thread cannot be started from the
  // constructor.
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

std::shared_ptr<ssh::Client> Link::Inner() {
  std::lock_guard lock(mu_);
  return inner_;
}

base::Error Link::Err() {
  if (!done_.isSet()) return base::Error();
  std::lock_guard lock(mu_);
  return err_;
}

void Link::run() {
  for (;;) {
    base::Event dead;
    {
      std::lock_guard lock(mu_);
      dead = dead_;
    }
    dead.wait();
    if (ctx_.err()) break;
    {
      std::lock_guard lock(mu_);
      // Later Await calls block on this fresh event until reconnect signals it.
      up_ = base::Event();
    }
    status("Verbindung zum Agent unterbrochen – verbinde neu …");
    // Each reconnection run takes the limits afresh (only tests ever change them).
    base::Error err = reconnect(currentLimits());
    if (!err) {
      status("Wieder verbunden.");
      continue;
    }
    // After Close err_ stays empty, so cancellation is not reported as a failure.
    if (!ctx_.err()) {
      std::lock_guard lock(mu_);
      err_ = err;
    }
    break;
  }
  done_.signal();
}

base::Error Link::reconnect(const LinkLimits& l) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + l.overall;
  auto wait = l.firstWait;
  int attemptNo = 1;
  std::optional<clock::time_point> firstUnknown;
  for (;;) {
    auto inner = attempt();
    if (inner) {
      std::unique_lock lock(mu_);
      // Checked under the lock: either this sees the cancellation, or Close takes the lock later
      // and finds the new connection in inner_.
      if (ctx_.err()) {
        // Closed while reconnecting: nothing may stay open behind Close's back.
        auto c = c_;
        lock.unlock();
        (*inner)->close();
        if (c) c->Close();
        return ctx_.err();
      }
      inner_ = *inner;
      dead_ = watch(inner_);
      up_.signal();
      return base::Error();
    }
    base::Error err = inner.error();
    if (base::is(err, ErrSessionBusy)) {
      return base::Error::New("die Sitzung wurde von einem anderen Master übernommen");
    }
    if (base::is(err, ErrUnknownSession)) {
      // Other failures in between do not reset this time.
      if (!firstUnknown) firstUnknown = clock::now();
      if (clock::now() - *firstUnknown > l.unknownLimit) {
        return base::Error::Wrap(
            fmt::format("Agent {} nicht mehr am Relay (beendet?): {}", code_, err.message()), err);
      }
      if (wait > l.unknownWait) wait = l.unknownWait;
    } else if (base::is(err, ErrShortCodeMismatch) || base::is(err, ErrReloginNeedsTOTP) ||
               base::is(err, ssh::ErrAgent)) {
      // An SSH agent that went away (or misbehaves) will not sign the next attempt either.
      return err;
    }
    // Gives up before a pause that would overrun: with a 10 s wait, a failure 9 min 55 s in ends
    // the run at once.
    if (clock::now() + wait > deadline) {
      return base::Error::Wrap(
          fmt::format("aufgegeben nach {}: {}", durationOf(l.overall), err.message()), err);
    }
    // Reports attempts 1, 5, 10, 15 and so on.
    if (attemptNo == 1 || attemptNo % 5 == 0) {
      status(fmt::format("Neuer Versuch in {} ({})", durationOf(wait), err.message()));
    }
    if (ctx_.done().waitFor(wait)) return ctx_.err();
    // By default the pauses run 1, 2, 4, 8, then 10 s; an unknown session cuts them to 2 s.
    wait = std::min(wait * 2, l.maxWait);
    ++attemptNo;
  }
}

base::Result<std::shared_ptr<ssh::Client>> Link::attempt() {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    c = c_;
  }
  if (!c->hasResumeToken()) return ErrReloginNeedsTOTP;
  auto fresh = c->Relogin(ctx_);
  if (!fresh) {
    if (fresh.error().message().find("unable to authenticate") != std::string::npos) {
      return ErrReloginNeedsTOTP;
    }
    return fresh.error();
  }
  {
    std::lock_guard lock(mu_);
    // Stored before connecting, so the next attempt logs in from this client even if connect
    // fails.
    c_ = *fresh;
  }
  AgentConnection conn = (*fresh)->connect(code_, true);
  if (conn.err) return conn.err;
  return conn.inner;
}

base::Result<std::shared_ptr<ssh::Client>> Link::Await(const base::Context& ctx) {
  LinkLimits l = currentLimits();
  for (;;) {
    base::Event up, dead;
    std::shared_ptr<ssh::Client> inner;
    {
      std::lock_guard lock(mu_);
      up = up_;
      dead = dead_;
      inner = inner_;
    }
    auto which = base::Event::waitAny({ctx.done(), done_, up});
    if (*which == 0) return ctx.err();
    if (*which == 1) return Err();
    // Just after a loss, up can still be the old signalled event; the short pause lets run replace
    // it instead of spinning here.
    if (!dead.isSet()) return inner;
    auto again = base::Event::waitAny({ctx.done(), done_}, l.recheck);
    if (again && *again == 0) return ctx.err();
    if (again && *again == 1) return Err();
  }
}

base::Error Link::Close() {
  ctx_.cancel();
  std::shared_ptr<Client> c;
  std::shared_ptr<ssh::Client> inner;
  {
    std::lock_guard lock(mu_);
    c = c_;
    inner = inner_;
  }
  if (c) c->Close();
  if (inner) inner->close();
  return base::Error();
}

}  // namespace master
