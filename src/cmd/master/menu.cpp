/*
 * Runs the operator's menu: it lists the waiting sessions, reads one answer and either loops for a
 * fresh list or hands over to connect, whose outcome ends the menu. Failed listing or input also
 * ends it, while a failed invitation or a bad number is only reported. The action passed in is
 * what connect receives to run; askMode builds one that lets the operator choose.
 */
#include "cmd/master/menu.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <string>

#include "base/console.h"
#include "cmd/master/connect_flow.h"
#include "cmd/master/console_input.h"
#include "cmd/master/console_ops.h"
#include "cmd/master/listings.h"
#include "cmd/master/rdp.h"
#include "cmd/master/relay_commands.h"

namespace cmd {

namespace {

// An optional sign and decimal digits only: a row number (possibly out of range). Numbers
// too large to hold are out of range too.
std::optional<std::optional<long long>> rowNumber(const std::string& answer) {
  std::string_view digits = answer;
  // std::from_chars accepts no plus sign, so the sign is skipped here and a minus is applied to
  // the result at the end.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The two empty results differ: an empty outer value means the answer is no number and may be a
  // code, an empty inner one means a number too large to hold.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::optional<long long>();
  return std::optional<long long>(answer[0] == '-' ? -n : n);
}

}  // namespace

RunOutcome interactive(const std::shared_ptr<master::Client>& client, const Action& action) {
  for (;;) {
    auto sessions = client->List();
    if (!sessions) return {0, sessions.error()};
    printSessions(*sessions);

    auto answer =
        prompt("Nummer oder Code (Enter = neu laden, e = Einladung erzeugen, q = beenden): ");
    if (!answer) return {0, answer.error()};
    if (answer->empty()) continue;
    // Only the lower-case q quits, whereas e works in both cases.
    if (*answer == "q") return {0, base::Error()};
    if (*answer == "e" || *answer == "E") {
      if (base::Error err = askInvite(*client)) {
        base::writeStderr(fmt::format("Fehler: {}\n", consoleText(err.message())));
      }
      // The pause gives the agent time to appear in the next listing. Whatever is typed here is
      // dropped.
      [[maybe_unused]] auto ignored = prompt("Enter, sobald der Agent läuft … ");
      continue;
    }
    if (auto row = rowNumber(*answer)) {
      // With 3 sessions, 1 to 3 pass and 0, 4 and -1 are refused. Testing for less than 1 first
      // keeps a negative number from turning into a huge unsigned one.
      if (!*row || **row < 1 || static_cast<unsigned long long>(**row) > sessions->size()) {
        base::writeStderr("Ungültige Nummer.\n");
        continue;
      }
      return connect(client, (*sessions)[static_cast<size_t>(**row - 1)].code, false, action);
    }
    return connect(client, *answer, true, action);
  }
}

// The question is asked when the returned action runs on a link, not when askMode is called, so
// both actions are moved into the closure to outlive this call.
Action askMode(Action share, Action files) {
  return [share = std::move(share), files = std::move(files)](master::Link& link) -> RunOutcome {
    auto answer = prompt(
        "Enter = Shell, f = für lokale Tools freigeben (ssh, Claude Code), r = Remotedesktop, "
        "d = Dateien (WinSCP): ");
    if (!answer) return {0, answer.error()};
    std::string mode = *answer;
    // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
    // input.
    for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (mode == "d") return files(link);
    if (mode == "f") return share(link);
    if (mode == "r") return rdp(link);
    // Any other answer, not just Enter, opens the shell.
    return shell("")(link);
  };
}

}  // namespace cmd
