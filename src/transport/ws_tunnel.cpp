/*
 * Opens a CONNECT tunnel in one exchange: the request is built and sent whole, then the response
 * header alone is read and judged. Each network step goes through drv.run, whose error code
 * drv.failure turns into an error. On success the caller goes on with the same socket, so no byte
 * past the header may be left in the local buffer.
 */
#include "transport/ws_tunnel.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

#include "base/text.h"

namespace transport::ws {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Replaces each % followed by two hex digits with that byte, so p%40ss becomes p@ss; a stray or
// cut-off %, as in 50%, stays as it is.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

base::Error proxyConnect(Driver& drv, tcp::socket& sock, const URL& proxy,
                         const std::string& target) {
  if (proxy.scheme != "http") {
    return base::Error::New(
        fmt::format("proxy: unsupported proxy scheme {}", base::quote(proxy.scheme)));
  }
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!proxy.userinfo.empty()) {
    std::string cred = percentDecode(proxy.userinfo);
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL: 5 bytes need 4 * 2 + 1 = 9. The returned n leaves the NUL out.
    std::string b64(4 * ((cred.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(cred.data()),
                            static_cast<int>(cred.size()));
    req.append("Proxy-Authorization: Basic ").append(b64.data(), static_cast<size_t>(n));
    req.append("\r\n");
    OPENSSL_cleanse(cred.data(), cred.size());
    OPENSSL_cleanse(b64.data(), b64.size());
  }
  req += "\r\n";
  error_code ec =
      drv.run([&](auto h) { asio::async_write(sock, asio::buffer(req), std::move(h)); });
  OPENSSL_cleanse(req.data(), req.size());
  if (ec) return drv.failure(ec, "proxy");
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT response has no body
  ec = drv.run([&](auto h) { http::async_read_header(sock, buf, parser, std::move(h)); });
  if (ec) return drv.failure(ec, "proxy");
  unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    return base::Error::New(fmt::format("proxy refused the tunnel to {} with status {} {}", target,
                                        status, base::quote(std::string(parser.get().reason()))));
  }
  // Neither relay nor TLS speak first, so anything already here is not theirs.
  if (buf.size() != 0) return base::Error::New("proxy sent data after its CONNECT response");
  return base::Error();
}

}  // namespace transport::ws
