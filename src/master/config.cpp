#include "master/config.h"

#include <boost/json.hpp>

#include <fmt/format.h>
#include <utf8proc.h>
#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "build_settings.h"
#include "proto/json_text.h"

namespace master {
namespace json = boost::json;

std::string_view defaultDownloadBase() { return MASTER_DOWNLOAD_BASE; }

std::string DefaultConfigPath() {
  auto dir = base::userConfigDir();
  if (!dir) return "master.json";
  return base::joinPath(*dir, "corvane", "master.json");
}

std::string expandHome(std::string_view path) {
  bool tilde =
      path == "~" || (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\'));
  if (!tilde) return std::string(path);
  auto home = base::homeDir();
  if (!home) return std::string(path);
  return base::joinPath(*home, path.size() > 2 ? path.substr(2) : std::string_view());
}

namespace {

std::string foldCase(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::decodeRune(s, i);
    i += r.len;
    base::appendUtf8(out,
                     static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp))));
  }
  return out;
}

const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::object:
      return "object";
    case json::kind::array:
      return "array";
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::null:
      return "null";
    default:
      return "number";
  }
}

// Decodes the first JSON value of `data` into `cfg`; what follows that value is ignored.
base::Error decodeConfig(std::string_view data, FileConfig& cfg) {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 64;
  json::stream_parser parser(json::storage_ptr(), opts);
  boost::system::error_code ec;
  size_t used = parser.write_some(data.data(), data.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    bool onlySpace = base::trimSpace(data).empty();
    if (onlySpace) return base::Error::New("EOF");
    if (ec == json::error::incomplete) return base::Error::New("unexpected EOF");
    return base::Error::New(fmt::format("invalid JSON at offset {}: {}", used, ec.message()));
  }
  json::value v = parser.release();
  if (v.is_null()) return base::Error();
  if (!v.is_object()) {
    return base::Error::New(
        fmt::format("json: cannot read {} into the configuration object", kindName(v)));
  }
  struct Field {
    const char* key;
    std::string* target;
  };
  const Field fields[] = {{"relay", &cfg.Relay},
                          {"relay_host_key", &cfg.RelayHostKey},
                          {"user", &cfg.User},
                          {"identity_file", &cfg.IdentityFile},
                          {"download_url", &cfg.DownloadURL}};
  for (const auto& member : v.as_object()) {
    std::string_view key = member.key();
    const Field* field = nullptr;
    for (const auto& f : fields) {
      if (key == f.key) field = &f;
    }
    if (!field) {
      std::string folded = foldCase(key);
      for (const auto& f : fields) {
        if (folded == f.key) field = &f;
      }
    }
    if (!field) return base::Error::New(fmt::format("json: unknown field {}", base::quote(key)));
    const json::value& value = member.value();
    if (value.is_null()) continue;
    if (!value.is_string()) {
      return base::Error::New(fmt::format("json: cannot read {} into field {} of type string",
                                          kindName(value), field->key));
    }
    *field->target = std::string(value.as_string());
  }
  return base::Error();
}

}  // namespace

base::Result<FileConfig> LoadFileConfig(const std::string& path) {
  auto data = base::readFile(path);
  if (!data) return data.error();
  FileConfig cfg;
  if (base::Error err = decodeConfig(*data, cfg)) {
    return base::Error::Wrap(fmt::format("{}: {}", path, err.message()), err);
  }
  if (cfg.Relay.empty()) return base::Error::New("config: relay missing");
  if (cfg.RelayHostKey.empty()) return base::Error::New("config: relay_host_key missing");
  if (cfg.IdentityFile.empty()) return base::Error::New("config: identity_file missing");
  if (cfg.User.empty()) cfg.User = "master";
  cfg.IdentityFile = expandHome(cfg.IdentityFile);
  if (cfg.DownloadURL.empty()) cfg.DownloadURL = std::string(defaultDownloadBase());
  if (!cfg.DownloadURL.empty() && cfg.DownloadURL.back() == '/') cfg.DownloadURL.pop_back();
  return cfg;
}

std::string encodeFileConfig(const FileConfig& cfg) {
  std::string out = "{\n";
  out += "  \"relay\": " + proto::jsonQuote(cfg.Relay) + ",\n";
  out += "  \"relay_host_key\": " + proto::jsonQuote(cfg.RelayHostKey) + ",\n";
  out += "  \"user\": " + proto::jsonQuote(cfg.User) + ",\n";
  out += "  \"identity_file\": " + proto::jsonQuote(cfg.IdentityFile);
  if (!cfg.DownloadURL.empty())
    out += ",\n  \"download_url\": " + proto::jsonQuote(cfg.DownloadURL);
  out += "\n}\n";
  return out;
}

base::Error writeFileAtomic(const std::string& path, std::string_view data) {
  return base::replaceFile(path, data, 0600);
}

}  // namespace master
