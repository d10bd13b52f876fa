#include "cmd/master/http_get.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/console.h"
#include "base/path.h"
#include "cmd/master/download_progress.h"

namespace cmd {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The progress line on standard error: rewritten in place at most a few times a second.
class ProgressLine {
 public:
  ProgressLine() : enabled_(::isatty(2) == 1) {}

  void update(uint64_t now, uint64_t total) {
    if (!enabled_ || now == 0) return;
    auto t = std::chrono::steady_clock::now();
    if (shown_ && t - last_ < std::chrono::milliseconds(250)) return;
    last_ = t;
    show(now, total, "");
  }
  // Shows the final figures and ends the line, when a line was started.
  void finish(uint64_t now, uint64_t total) {
    if (shown_) show(now, total, "\n");
  }

 private:
  void show(uint64_t now, uint64_t total, std::string_view end) {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string text = downloadProgressText(now, total, seconds);
    // Blanks over whatever is left of a longer previous text.
    size_t width = text.size();
    if (width < width_) text.append(width_ - width, ' ');
    width_ = width;
    base::writeStderr("\r" + text + std::string(end));
    shown_ = true;
  }

  bool enabled_;
  bool shown_ = false;
  size_t width_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_ = start_;
};

struct Transfer {
  CURL* curl = nullptr;
  size_t maxBody = 0;
  HttpResponse response;
  std::string reason;    // of the latest status line
  bool stopped = false;  // the write callback ended the transfer on purpose
  uint64_t total = 0;    // expected body size, 0 when unknown
  ProgressLine progress;
};

// Status lines start every response, the interim and redirect ones included; the last one
// read belongs to the final response.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
      rest.remove_suffix(1);
    }
    size_t sp2 = rest.find(' ');
    t->reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response.body.empty()) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
      // Only a successful response's body is wanted.
      t->stopped = true;
      return 0;
    }
    // One allocation for a body of announced size instead of repeated doubling.
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) t->response.body.reserve(std::min(static_cast<size_t>(length), t->maxBody));
  }
  size_t room = t->maxBody - t->response.body.size();
  if (n > room) {
    // Keep the first maxBody bytes and read no further.
    t->response.body.append(data, room);
    t->stopped = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// Counts only the body that is kept, so bodies of redirects and refusals show no progress.
int onProgress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (dltotal > 0) t->total = static_cast<uint64_t>(dltotal);
  t->progress.update(t->response.body.size(), t->total);
  return 0;
}

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

base::Result<HttpResponse> httpGet(const std::string& url, const HttpGetOptions& opts) {
  globalInit();
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return base::Error::New("curl_easy_init failed");
  Transfer t;
  t.curl = curl.get();
  t.maxBody = opts.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeLimit.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // OpenSSL on Windows knows no system roots: take the Windows certificate store, unless
  // SSL_CERT_FILE names the roots.
  if (base::kWindows) {
    if (std::string file = base::getEnv("SSL_CERT_FILE"); !file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, file.c_str());
    } else {
      curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
  }
  // The relay connection trusts OpenSSL's default certificate locations, which these two
  // variables override; the download trusts the same ones.
  std::string caFile = base::getEnv("SSL_CERT_FILE");
  std::string caDir = base::getEnv("SSL_CERT_DIR");
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, caDir.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(c);
  t.progress.finish(t.response.body.size(), t.total);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    return base::Error::New(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.response.statusCode = static_cast<int>(code);
  std::string reason = t.reason.empty() ? httpStatusText(t.response.statusCode) : t.reason;
  t.response.status = std::to_string(code);
  if (!reason.empty()) t.response.status += " " + reason;
  return std::move(t.response);
}

std::string httpStatusText(int code) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [known, text] : kReasons) {
    if (known == code) return std::string(text);
  }
  return "";
}

}  // namespace cmd
