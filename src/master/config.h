// The configuration file master.json: where the relay is, its pinned host key, the login name,
// the operator's key file and the download base.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace master {

struct FileConfig {
  std::string Relay;
  std::string RelayHostKey;
  std::string User;
  std::string IdentityFile;
  std::string DownloadURL;
};

// The built-in download base (scheme and host, no trailing slash).
std::string_view defaultDownloadBase();

// <per-user config dir>/corvane/master.json, or "master.json" when there is none.
std::string DefaultConfigPath();
// Reads, decodes, checks and completes the file. Read errors come back unchanged so that a
// missing file stays recognisable.
base::Result<FileConfig> LoadFileConfig(const std::string& path);
// "~", "~/x" and "~\x" become paths under the home directory; everything else is unchanged.
std::string expandHome(std::string_view path);
// The file text: one key per line, indented by two blanks, a line end after the brace.
std::string encodeFileConfig(const FileConfig& cfg);
// Writes `data` to `path` with mode 0600 through a temporary file in the same directory, so
// a failure never leaves a half-written file behind.
base::Error writeFileAtomic(const std::string& path, std::string_view data);

}  // namespace master
