// One HTTP GET with libcurl, for downloads: the whole exchange under one time limit, redirects
// followed, proxy from the environment, TLS verified, the body held in memory up to a cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"

namespace cmd {

struct HttpGetOptions {
  // Limit for the whole exchange, connection, redirects and body included.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(120);
  // Bytes of the body that are read at most; the rest is not read and the body is cut there.
  size_t maxBody = size_t{64} << 20;
};

struct HttpResponse {
  int statusCode = 0;
  // Code and reason phrase, for example "404 Not Found"; the standard reason when the server
  // sent none.
  std::string status;
  // The body of a 2xx response, at most maxBody bytes; other responses' bodies are not read.
  std::string body;
};

// GETs `url`. Transport failures (no connection, time-out, TLS, too many redirects) are errors
// with the HTTP client's own text. While the body arrives and standard error is a terminal, a
// progress line is kept up to date there and ended with a line feed.
base::Result<HttpResponse> httpGet(const std::string& url, const HttpGetOptions& opts = {});

// The standard reason phrase of an HTTP status code, empty when the code has none.
std::string httpStatusText(int code);

}  // namespace cmd
