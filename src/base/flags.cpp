/*
 * Options are kept in a sorted map as a kind plus an untyped pointer to the caller's variable.
 * parse() walks the words from left to right and set() converts each value and stores it at once,
 * so options ahead of a malformed one keep their new values. Malformed input goes through fail(),
 * which prints the message with the usage listing and wraps ErrUsage; the words after the options
 * end up in args().
 */
#include "base/flags.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/text.h"

namespace base {

const Error ErrHelp = Error::New("flag: help requested");
const Error ErrUsage = Error::New("flag: malformed command line");

FlagSet::FlagSet(std::string name, std::function<void(std::string_view)> output)
    : name_(std::move(name)), output_(std::move(output)) {
  if (!output_) output_ = [](std::string_view text) { writeStderr(text); };
}

void FlagSet::stringVar(std::string* target, std::string name, std::string usage) {
  // The default is saved as text now, so usage() still shows it after parsing has changed the
  // target. Registering a name again replaces its earlier entry.
  flags_[std::move(name)] = Flag{Kind::String, target, std::move(usage), *target};
}

void FlagSet::boolVar(bool* target, std::string name, std::string usage) {
  flags_[std::move(name)] = Flag{Kind::Bool, target, std::move(usage), *target ? "true" : "false"};
}

void FlagSet::intVar(int64_t* target, std::string name, std::string usage) {
  flags_[std::move(name)] = Flag{Kind::Int, target, std::move(usage), std::to_string(*target)};
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    switch (flag.kind) {
      case Kind::String:
        line += " string";
        break;
      case Kind::Int:
        line += " int";
        break;
      case Kind::Bool:
        break;
    }
    // Names of one letter without a kind fit on the line; the rest get their own.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usageText = flag.usage;
    // Continuation lines are indented to match the first. The replacement is 6 characters long, so
    // the step of 6 lands behind it and its own newline is not found again.
    for (size_t p = 0; (p = usageText.find('\n', p)) != std::string::npos; p += 6) {
      usageText.replace(p, 1, "\n    \t");
    }
    line += usageText;
    bool zero = flag.defaultText.empty() || flag.defaultText == "0" || flag.defaultText == "false";
    if (!zero) {
      if (flag.kind == Kind::String) {
        line += fmt::format(" (default {})", quote(flag.defaultText));
      } else {
        line += fmt::format(" (default {})", flag.defaultText);
      }
    }
    out += line + "\n";
  }
  return out;
}

Error FlagSet::fail(const std::string& message) {
  output_(message + "\n" + usage());
  // The text is the bare message; callers recognise the case with is(err, ErrUsage).
  return Error::Wrap(message, ErrUsage);
}

// Accepts just these spellings, so "tRUE" or "yes" fails, and leaves `out` untouched on failure.
static bool parseGoBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// Writes `out` only on success; on failure `outOfRange` tells a number too large for 64 bits from
// malformed text.
bool parseGoInt(std::string_view s, int64_t& out, bool& outOfRange) {
  outOfRange = false;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal, while "010" is octal and gives 8.
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X1F" works like "0x1f".
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, prefixed = true, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, prefixed = true, s.remove_prefix(2);
    else
      base = 8, prefixed = true, s.remove_prefix(1);
  }
  // Underscores may only separate digits (or follow a base prefix) and only with a prefix.
  bool lastUnderscore = prefixed;  // "0x_1" is allowed like Go
  bool sawDigit = false;
  unsigned long long value = 0;
  // The negative side reaches one further: 2^63 is the magnitude of the smallest int64_t.
  const unsigned long long limit = negative ? (1ULL << 63) : (1ULL << 63) - 1;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || (lastUnderscore && sawDigit) || (!sawDigit && !lastUnderscore)) return false;
      lastUnderscore = true;
      continue;
    }
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    else
      return false;
    if (digit >= base) return false;
    sawDigit = true;
    lastUnderscore = false;
    if (!outOfRange) {
      // Dividing the limit tests for overflow before it can happen. In base 10 with value
      // 922337203685477580, a digit 7 gives exactly 2^63 - 1 and passes, while for 8 the quotient
      // drops to 922337203685477579 and the number is out of range.
      if (value > (limit - digit) / base)
        outOfRange = true;
      else
        value = value * base + digit;
    }
  }
  // A trailing underscore, as in "0x1_", separates nothing.
  if (lastUnderscore && sawDigit) return false;
  if (!sawDigit && !(base == 8 && prefixed && s.empty())) return false;
  if (outOfRange) return false;
  // Negating while unsigned lets 2^63 become the smallest int64_t; a signed negation would
  // overflow there.
  out = negative ? static_cast<int64_t>(0ULL - value) : static_cast<int64_t>(value);
  return true;
}

// Bool and Int values are parsed into a local first, so a bad value leaves the target as it was.
Error FlagSet::set(const std::string& name, Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::String:
      *static_cast<std::string*>(flag.target) = value;
      return Error();
    case Kind::Bool: {
      bool b;
      if (!parseGoBool(value, b)) {
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
      }
      *static_cast<bool*>(flag.target) = b;
      return Error();
    }
    case Kind::Int: {
      int64_t v;
      bool range;
      if (!parseGoInt(value, v, range)) {
        return fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name,
                                range ? "value out of range" : "parse error"));
      }
      *static_cast<int64_t*>(flag.target) = v;
      return Error();
    }
  }
  return Error();
}

Error FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-", an empty word or one without a dash ends the options and stays in the remaining
    // words.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects words such as "---x" and "-=5", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "-o=a=b" gives the value "a=b", and "-o=" an explicit empty
    // value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Tested only after the lookup fails, so a registered option named "h" or "help" takes
      // precedence.
      if (name == "help" || name == "h") {
        output_(usage());
        return ErrHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // A Bool never takes the next word: "-v false" sets v to true, and "false" then ends the
    // options.
    if (flag.kind == Kind::Bool) {
      if (Error err = set(name, flag, hasValue ? value : "true")) return err;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next word is taken as it stands, even with a leading dash, so "-n -5" sets n to -5.
      value = args[i++];
    }
    if (Error err = set(name, flag, value)) return err;
  }
  // Reached only on success; after an error or a help request args() keeps its earlier content.
  rest_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  return Error();
}

}  // namespace base
