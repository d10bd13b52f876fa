/*
 * Turns session and invitation records from the relay into aligned German text for the console.
 * The format functions only build and return strings; printSessions is the one that writes. Text
 * fields from the relay pass through proto::CleanText on the way, with a length limit where they
 * fill a table column and without one where a cut would make a code or command line useless. Times
 * go through timeOf before they are compared or formatted.
 */
#include "cmd/master/listings.h"

#include <fmt/format.h>

#include <limits>

#include "base/console.h"
#include "base/text.h"
#include "proto/text.h"

namespace cmd {
namespace {

using base::padRight;

// Relay texts that are printed whole (codes, command lines) still lose control characters,
// so a hostile relay cannot drive the operator's terminal; legitimate texts are unchanged.
std::string printableWhole(const std::string& text) {
  // The largest possible limit means that nothing is shortened, only cleaned.
  return proto::CleanText(text, std::numeric_limits<size_t>::max());
}

// Only the tick length changes, not the clock; a fraction finer than the target's tick is cut off.
base::TimePoint timeOf(const proto::Time& t) {
  return std::chrono::time_point_cast<base::TimePoint::duration>(t.t);
}

}  // namespace

// Only -1 means unlimited. Zero or another negative number would come out in the counted form.
std::string usesText(int64_t uses) {
  if (uses == -1) return "beliebig viele Agents";
  if (uses == 1) return "einmalig";
  return fmt::format("für {} Agents", uses);
}

std::string formatSessions(const std::vector<proto::SessionInfo>& sessions) {
  if (sessions.empty()) return "Keine wartenden Sitzungen.\n";
  std::string out = fmt::format("\n  {} {} {} {} {} {}\n", padRight("#", 3), padRight("Code", 10),
                                padRight("Rechner", 24), padRight("System", 14),
                                padRight("Benutzer", 28), "Seit");
  // Numbers start at 1 and follow the order of the vector. The menu takes entry number minus 1
  // from the same vector, so sorting or skipping rows only here would connect the operator to a
  // different agent than the one shown.
  int row = 0;
  for (const auto& s : sessions) {
    // The name is shortened before the suffix is added, so a long name cannot cost the row its
    // admin mark.
    std::string user = proto::CleanText(s.user, 24);
    if (s.elevated) user += " (Admin)";
    out += fmt::format("  {} {} {} {} {} {}{}\n", padRight(std::to_string(++row), 3),
                       padRight(proto::CleanText(s.code, 9), 10),
                       padRight(proto::CleanText(s.hostname, 24), 24),
                       padRight(proto::CleanText(s.os + "/" + s.arch, 14), 14), padRight(user, 28),
                       base::dayForm(timeOf(s.connectedAt)), s.busy ? "  [belegt]" : "");
  }
  out += "\n";
  return out;
}

std::string formatInvites(const std::vector<proto::InviteInfo>& invites, base::TimePoint now) {
  if (invites.empty()) return "Keine offenen Einladungen.\n";
  std::string out = fmt::format("\n  {} {} {} {} {} {}\n", padRight("Code", 10),
                                padRight("Notiz", 22), padRight("gültig bis", 14),
                                padRight("Nutzungen", 14), padRight("verbunden", 9), "von");
  for (const auto& inv : invites) {
    base::TimePoint expires = timeOf(inv.expires);
    // The comparison is strict: at the exact moment of expiry the date is still shown.
    std::string validUntil = now > expires ? "abgelaufen" : base::dayForm(expires);
    // Used over allowed, for example 2/5, or 2/∞ when maxUses is -1.
    std::string uses = fmt::format(
        "{}/{}", inv.used, inv.maxUses == -1 ? std::string("∞") : std::to_string(inv.maxUses));
    out += fmt::format("  {} {} {} {} {} {}\n", padRight(printableWhole(inv.code), 10),
                       padRight(proto::CleanText(inv.note, 22), 22), padRight(validUntil, 14),
                       padRight(uses, 14), padRight(std::to_string(inv.connected), 9),
                       proto::CleanText(inv.createdBy, 20));
  }
  out += "\n";
  return out;
}

std::string formatInvitation(const proto::InviteReply& reply, base::TimePoint now) {
  base::TimePoint expires = timeOf(reply.expires);
  // With 9 hours left the clock form is enough; with 21 hours left the full form is used. Exactly
  // 20 hours still gives the clock form.
  std::string expiry =
      expires - now <= std::chrono::hours(20) ? base::clockForm(expires) : base::fullForm(expires);
  std::string code = printableWhole(reply.code);
  std::string out = fmt::format("\n  Einladung {} \u2013 {}, gültig bis {}\n\n", code,
                                usesText(reply.uses), expiry);
  // The Windows command alone selects the branch. When it is empty, the Linux one is not shown
  // either and the text relies on the code.
  if (!reply.windows.empty()) {
    out += fmt::format("  Windows (PowerShell):  {}\n", printableWhole(reply.windows));
    out += fmt::format("  Linux:                 {}\n", printableWhole(reply.linux));
    out += fmt::format("\n  Oder den Agent direkt starten und den Code {} eingeben.\n\n", code);
  } else {
    out += fmt::format("  Den Agent starten und den Code eingeben (oder: agent -invite {}).\n\n",
                       code);
  }
  return out;
}

void printSessions(const std::vector<proto::SessionInfo>& sessions) {
  base::writeStdout(formatSessions(sessions));
}

}  // namespace cmd
