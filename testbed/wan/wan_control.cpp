/*
 * Turns one line of text into one call on the proxy and a one-line answer. The line is split at
 * whitespace, a direction is taken off if present, and each command is then matched by name
 * together with its number of words. Values are parsed before the proxy is touched, so a rejected
 * command changes nothing.
 */
#include "wan_control.h"

#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "../common/util.h"

namespace wan {

const char* const kControlHelp =
    "Commands (standard input or the control port, one per line):\n"
    "  delay [up|down] DURATION   one-way delay (e.g. 50ms; both directions by default)\n"
    "  rate [up|down] RATE        rate cap in bytes/s or e.g. 20mbit (0: none)\n"
    "  queue up|down BYTES        queue in front of a capped direction (0: 100 ms of it)\n"
    "  outage on|off              nothing moves, new connections get no answer / restore\n"
    "  reset                      reset every connection (answers ok N)\n"
    "  target 127.0.0.1:PORT      where new connections go\n"
    "  stats                      connections=N accepted=N up=BYTES down=BYTES\n"
    "Up is the direction from the connecting client toward the target.\n";

namespace {

std::string fail(const std::string& text) { return "error: " + text; }

}  // namespace

std::string runControl(WanProxy& proxy, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty()) return fail("empty command");
  const std::string& cmd = w[0];
  // An optional direction after the command word.
  std::optional<Dir> dir;
  // Index of the value: 2 in "delay up 50ms", 1 in "delay 50ms". "delay up" alone also sets it to
  // 2, so oneArg is false and the line ends as an unknown command.
  size_t arg = 1;
  if (w.size() > 1 && (w[1] == "up" || w[1] == "down")) {
    dir = w[1] == "up" ? Dir::Up : Dir::Down;
    arg = 2;
  }
  const bool oneArg = w.size() == arg + 1;
  if (cmd == "delay" && oneArg) {
    auto d = parseDuration(w[arg]);
    if (!d) return fail(d.error().message());
    // This tests whether a direction was given, not which one: Dir::Up is 0 but still picks the
    // one-direction overload.
    dir ? proxy.setDelay(*dir, *d) : proxy.setDelay(*d);
    return "ok";
  }
  if (cmd == "rate" && oneArg) {
    auto r = parseRate(w[arg]);
    if (!r) return fail(r.error().message());
    dir ? proxy.setRate(*dir, *r) : proxy.setRate(*r);
    return "ok";
  }
  if (cmd == "queue" && dir && oneArg) {
    // Sizes go through the rate parser, so its units work here too: "64kb" is 64000 bytes and
    // "8kbit" is 1000.
    auto r = parseRate(w[arg]);
    if (!r) return fail(r.error().message());
    proxy.setQueue(*dir, *r);
    return "ok";
  }
  if (cmd == "outage" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    proxy.outage(w[1] == "on");
    return "ok";
  }
  if (cmd == "reset" && w.size() == 1) return fmt::format("ok {}", proxy.resetAll());
  if (cmd == "target" && w.size() == 2) {
    auto port = testbed::loopbackPort(w[1]);
    if (!port) return fail(port.error().message());
    proxy.setTarget(*port);
    return "ok";
  }
  if (cmd == "stats" && w.size() == 1) {
    // Four separate reads, not one snapshot; traffic may move between them.
    return fmt::format("ok connections={} accepted={} up={} down={}", proxy.connections(),
                       proxy.accepted(), proxy.delivered(Dir::Up), proxy.delivered(Dir::Down));
  }
  // A known command with the wrong number of words ends here too.
  return fail(fmt::format("unknown command \"{}\"", line.substr(0, 200)));
}

}  // namespace wan
