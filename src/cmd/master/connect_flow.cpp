/*
 * Takes an agent code to a started link and hands that link to one action. The connection is
 * opened and its code checked first, then the link is built, the operator asked where needed, and
 * only then is the link started. A failure before that point returns early with the error in the
 * outcome, so the action does not run.
 */
#include "cmd/master/connect_flow.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/console.h"
#include "cmd/master/console_input.h"
#include "cmd/master/console_ops.h"
#include "master/link.h"

namespace cmd {

namespace {

bool confirms(std::string answer) {
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Anything but these three answers, an empty line included, counts as no, matching the capital N
  // in the prompt.
  return answer == "j" || answer == "ja" || answer == "y";
}

}  // namespace

master::AgentConnection openInner(master::Client& client, const std::string& code) {
  master::AgentConnection conn = client.Connect(code);
  if (conn.err && base::is(conn.err, master::ErrShortCodeMismatch)) {
    return {nullptr, conn.derivedCode,
            base::Error::New(fmt::format(
                "WARNUNG: Der Agent-Schlüssel ergibt Code {} statt {}. Verbindung abgebrochen – "
                "das Relay hat möglicherweise auf einen anderen Rechner umgeleitet",
                conn.derivedCode, code))};
  }
  // Success and every other error pass through unchanged.
  return conn;
}

RunOutcome connect(const std::shared_ptr<master::Client>& client, const std::string& code,
                   bool codeTyped, const Action& action) {
  master::AgentConnection conn = openInner(*client, code);
  if (conn.err) return {0, conn.err};

  auto link = master::Link::NewLink(client, conn.derivedCode, conn.inner);
  link->Status = [](std::string_view line) { status(line); };
  // However this ends, the link is closed within the bounded wait.
  CloseAtExit closeLink({[link] { link->Close(); }});

  if (codeTyped) {
    base::writeStderr(
        fmt::format("Code {} durch den Agent-Schlüssel bestätigt.\n", conn.derivedCode));
  } else {
    auto answer = prompt(
        fmt::format("Steht auf dem Zielbildschirm genau der Code {}? [j/N] ", conn.derivedCode));
    // Leaving here, or on a refusal below, closes a link that was never started.
    if (!answer) return {0, answer.error()};
    if (!confirms(*answer)) return {0, base::Error::New("abgebrochen")};
  }

  link->Start();
  return action(*link);
}

}  // namespace cmd
