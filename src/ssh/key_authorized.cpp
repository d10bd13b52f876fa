// authorized_keys lines as sshd(8) reads them: [options] keytype base64-blob [comment].
#include <fmt/format.h>

#include "base/text.h"
#include "ssh/key_internal.h"

namespace ssh {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The leading field up to the first blank; `s` keeps what follows, leading blanks removed.
std::string_view takeField(std::string_view& s) {
  size_t end = 0;
  while (end < s.size() && !isBlank(s[end])) ++end;
  std::string_view field = s.substr(0, end);
  s.remove_prefix(end);
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return field;
}

// The options field: up to the first blank outside double quotes, where a backslash escapes
// the quote character. nullopt when a quote is left open.
std::optional<std::string_view> takeOptionsField(std::string_view& s) {
  bool quoted = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (quoted && c == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && isBlank(c)) {
      break;
    }
  }
  if (quoted) return std::nullopt;
  std::string_view field = s.substr(0, i);
  s.remove_prefix(i);
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return field;
}

// Splits the options field at commas outside quotes; nullopt for an empty entry.
std::optional<std::vector<std::string>> splitOptions(std::string_view field) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (quoted && c == '\\' && i + 1 < field.size() && field[i + 1] == '"') {
      cur += c;
      cur += field[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      if (cur.empty()) return std::nullopt;
      out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (cur.empty()) return std::nullopt;
  out.push_back(std::move(cur));
  return out;
}

// The key of one line, whose type field `type` is known; `s` is the text after it.
base::Result<AuthorizedKey> parseKeyFields(std::string_view type, std::string_view s,
                                           std::vector<std::string> options) {
  std::string_view data = takeField(s);
  if (data.empty()) {
    return base::Error::New(fmt::format("ssh: key data missing after {}", type));
  }
  auto blob = keyimpl::base64Decode(data);
  if (!blob) return base::Error::New(fmt::format("ssh: bad Base64 in {} key", type));
  auto key = parsePublicKey(*blob);
  if (!key) return base::Error::Wrap("ssh: bad key: " + key.error().message(), key.error());
  if (key->type() != type) {
    return base::Error::New(
        fmt::format("ssh: key line says {} but the key is {}", type, key->type()));
  }
  AuthorizedKey out;
  out.key = std::move(*key);
  out.comment = std::string(trimBlanks(s));
  out.options = std::move(options);
  return out;
}

// The key on `line`; nullopt when the line holds no key (blank, comment, no known type).
std::optional<base::Result<AuthorizedKey>> parseLine(std::string_view line) {
  line = trimBlanks(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::string_view s = line;
  std::string_view first = takeField(s);
  if (keyTypeByName(first) != nullptr) return parseKeyFields(first, s, {});

  s = line;
  auto field = takeOptionsField(s);
  if (!field) return std::nullopt;
  std::string_view type = takeField(s);
  if (keyTypeByName(type) == nullptr) return std::nullopt;
  auto options = splitOptions(*field);
  if (!options) return base::Error::New("ssh: empty entry in key options");
  return parseKeyFields(type, s, std::move(*options));
}

}  // namespace

base::Result<AuthorizedKey> parseAuthorizedKey(std::string_view text) {
  static const base::Error errNoKey = base::Error::New("ssh: no key found");
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto parsed = parseLine(line);
    if (!parsed) continue;
    if (*parsed) parsed->value().rest = std::string(text);
    return std::move(*parsed);
  }
  return errNoKey;
}

base::Result<std::vector<AuthorizedKey>> parseAuthorizedKeys(std::string_view text) {
  std::vector<AuthorizedKey> keys;
  for (size_t lineNo = 1; !text.empty(); ++lineNo) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto parsed = parseLine(line);
    if (!parsed) continue;
    if (!*parsed) {
      base::Error err = parsed->error();
      std::string_view msg = err.message();
      if (msg.starts_with("ssh: ")) msg.remove_prefix(5);
      return base::Error::Wrap(fmt::format("ssh: line {}: {}", lineNo, msg), err);
    }
    keys.push_back(std::move(parsed->value()));
  }
  return keys;
}

}  // namespace ssh
