#include "cmd/master/winscp_install.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "base/console.h"
#include "base/fs.h"
#include "base/path.h"
#include "cmd/master/http_get.h"

namespace cmd {

namespace {

// The only entries taken from the archive, matched by their whole name: nothing in a folder
// and no name that could point elsewhere.
constexpr std::string_view kProgramName = "WinSCP.exe";
constexpr std::array<std::string_view, 3> kTakenEntries = {"WinSCP.exe", "readme.txt",
                                                           "license.txt"};

constexpr size_t kMaxArchive = size_t{64} << 20;

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using DigestCtx = std::unique_ptr<EVP_MD_CTX, DigestCtxFree>;

std::string hexLower(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string finalHex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  return hexLower(digest, len);
}

std::string sha256Hex(std::string_view data) {
  DigestCtx ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  return finalHex(ctx.get());
}

// $XDG_DATA_HOME when it is absolute, else ~/.local/share.
std::optional<std::string> userDataDir() {
  std::string xdg = base::getEnv("XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  auto home = base::homeDir();
  if (!home) return std::nullopt;
  return base::joinPath(*home, ".local/share");
}

struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipClose>;

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The archive's bytes as a zip archive, read in place (the archive never goes to disk).
base::Result<ZipArchive> openZip(const std::string& bytes) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &zerr) : nullptr;
  if (!za) {
    std::string text = zip_error_strerror(&zerr);
    if (src) zip_source_free(src);
    zip_error_fini(&zerr);
    return base::Error::New(std::move(text));
  }
  zip_error_fini(&zerr);
  return ZipArchive(za);
}

base::Error zipError(zip_t* za) { return base::Error::New(zip_error_strerror(zip_get_error(za))); }

// Writes one entry to `dest` through "<dest>.tmp", so a reader of `dest` never sees half a
// file. A program file is made executable: on POSIX it could not be started otherwise.
base::Error extract(zip_t* za, zip_uint64_t index, const std::string& dest, bool program) {
  std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(za, index, 0));
  if (!entry) return zipError(za);
  std::string data;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    // The reader checks the entry's CRC-32 at its end and fails on a mismatch.
    zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
    if (n < 0) return base::Error::New(zip_file_strerror(entry.get()));
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  const std::string tmp = dest + ".tmp";
  // A leftover of an interrupted run goes first. The new file is then created exclusively and
  // without following links, so a link planted in the meantime makes the write fail instead
  // of being written through; the rename replaces whatever is at `dest`, a link included.
  base::removeFile(tmp);
  if (base::Error err = base::writeNewFile(tmp, data, program ? 0755 : 0644)) return err;
  return base::renameFile(tmp, dest);
}

}  // namespace

std::string winscpDir() {
  std::string root = base::getEnv("LOCALAPPDATA");
  // Off Windows the per-user data directory stands in for LOCALAPPDATA; on Windows an empty
  // one leaves a path relative to the current directory.
  if (root.empty() && !base::kWindows) root = userDataDir().value_or("");
  return base::joinPath(base::joinPath(root, "Programs"), "corvane", "winscp");
}

base::Result<std::string> ensureWinSCP(const std::string& downloadBase,
                                       const WinSCPRelease& release) {
  const std::string dir = winscpDir();
  const std::string exe = base::joinPath(dir, std::string(kProgramName));
  if (auto present = fileHasSHA256(exe, release.exeSHA256); present.ok() && *present) return exe;

  const std::string url = downloadBase + "/files/tools/" + kWinSCPArchiveName;
  base::writeStderr(fmt::format("Lade WinSCP (einmalig) von {} …\n", url));
  auto response = httpGet(url, {.timeLimit = std::chrono::seconds(120), .maxBody = kMaxArchive});
  if (!response) return response.error();
  if (response->statusCode != 200) return base::Error::New("download: " + response->status);
  if (sha256Hex(response->body) != release.zipSHA256) {
    return base::Error::New("Prüfsumme des Downloads stimmt nicht – verworfen");
  }

  auto archive = openZip(response->body);
  if (!archive) return archive.error();
  if (base::Error err = base::mkdirAll(dir, 0755)) return err;
  zip_t* za = archive->get();
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (!name) return zipError(za);
    for (std::string_view taken : kTakenEntries) {
      if (taken != name) continue;
      if (base::Error err = extract(za, index, base::joinPath(dir, taken), taken == kProgramName))
        return err;
    }
  }

  auto check = fileHasSHA256(exe, release.exeSHA256);
  if (!check.ok() || !*check) {
    base::removeFile(exe);
    return base::Error::New(fmt::format("WinSCP.exe nach dem Entpacken unerwartet ({})",
                                        base::errorText(check.error())));
  }
  return exe;
}

base::Result<bool> fileHasSHA256(const std::string& path, const std::string& expectedHex) {
  auto data = base::readFile(path);
  if (!data) return data.error();
  return sha256Hex(*data) == expectedHex;
}

}  // namespace cmd
