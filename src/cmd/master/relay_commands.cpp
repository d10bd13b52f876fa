/*
 * Lists the relay's open invitations and creates new ones from console answers. askInvite collects
 * lifetime, count and note and hands them to invite, which asks the client and prints the reply.
 * The first failure returns at once, so an invalid answer sends nothing to the relay.
 */
#include "cmd/master/relay_commands.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/flags.h"
#include "base/text.h"
#include "cmd/master/commands.h"
#include "cmd/master/console_input.h"
#include "cmd/master/listings.h"

namespace cmd {

base::Error listInvites(master::Client& client) {
  auto invites = client.Invites();
  if (!invites) return invites.error();
  base::writeStdout(formatInvites(*invites, std::chrono::system_clock::now()));
  return base::Error();
}

base::Error invite(master::Client& client, std::chrono::nanoseconds ttl, int64_t uses,
                   const std::string& note) {
  // Zero, the operator's "any number", goes to the client as -1.
  auto reply = client.Invite(ttl, uses == 0 ? -1 : uses, note);
  if (!reply) return reply.error();
  base::writeStdout(formatInvitation(*reply, std::chrono::system_clock::now()));
  return base::Error();
}

namespace {

// An optional sign and decimal digits within the int64 range, nothing else.
bool parseDecimal(const std::string& text, int64_t& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned long long v = 0;
  // The magnitude may be one larger below zero: 9223372036854775808 passes only with a minus sign.
  const unsigned long long limit = negative ? (1ULL << 63) : (1ULL << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so v never exceeds limit: after 922337203685477580 a positive
    // number may take the digit 7 but not 8.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = negative ? static_cast<int64_t>(0ULL - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

base::Error askInvite(master::Client& client) {
  auto ttlAnswer = prompt("Gültigkeit [30m] (z. B. 2h, 7d): ");
  if (!ttlAnswer) return ttlAnswer.error();
  std::chrono::nanoseconds ttl = std::chrono::minutes(30);
  if (!ttlAnswer->empty()) {
    auto parsed = parseTTL(*ttlAnswer);
    if (!parsed) return parsed.error();
    ttl = *parsed;
  }
  auto usesAnswer = prompt("Anzahl Agents [1] (0 = beliebig viele): ");
  if (!usesAnswer) return usesAnswer.error();
  int64_t uses = 1;
  // An empty answer keeps 1; "-0" parses to 0 and is accepted.
  if (!usesAnswer->empty() && (!parseDecimal(*usesAnswer, uses) || uses < 0)) {
    return base::Error::New(fmt::format("ungültige Anzahl {}", base::quote(*usesAnswer)));
  }
  // One agent for 10m also skips the note; 2h or 0 agents asks for it.
  if (ttl <= std::chrono::minutes(30) && uses == 1) return invite(client, ttl, uses, "");
  auto note = prompt("Notiz (z. B. Kunde, optional): ");
  if (!note) return note.error();
  return invite(client, ttl, uses, *note);
}

}  // namespace cmd
