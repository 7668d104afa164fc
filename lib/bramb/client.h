#pragma once
// One HTTP/1.1 request over a fresh TCP connection, plain or TLS, announcing
// "Connection: close". No redirects, no connection reuse, no cookies; the
// only state kept between calls is the process-wide cache of the system's
// root certificates (reloaded after 24 hours).
//
// Thread-safety: request() may run on many threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/utils/error.h"

namespace bramb::client {

struct RequestOptions {
  std::string_view method = "GET";  // written as given
  std::string_view url;             // "http://..." or "https://..."
  // Sent after the client's own; a "Host" here replaces the URL's host.
  std::vector<std::pair<std::string, std::string>> headers;
  // When present (even empty) it is sent with a Content-Length.
  std::optional<std::string_view> body;
  // Sent as "X-Request-Id" when present and not empty.
  std::optional<std::string_view> request_id;
  // Bounds connecting, the whole TLS handshake and every single read and
  // write, in milliseconds; 0 waits without limit.
  uint32_t timeout_ms = 0;
  // For https: skip certificate verification.
  bool insecure = false;
};

struct ParsedUrl {
  std::string host;
  std::string path;  // from the first "/" on, query included; "/" when none
  uint16_t port = 80;
  bool is_https = false;
};

struct ClientResponse {
  struct Header {
    std::string name;
    std::string value;
  };
  std::vector<Header> headers;  // in arrival order
  std::string body;
  uint16_t status = 0;
};

// Splits an absolute URL. Fails with InvalidUrl for a scheme other than
// "http://" or "https://" (case-sensitive) or a port that is not a decimal
// number up to 65535.
utils::Result<ParsedUrl> parseUrl(std::string_view url);

// RFC 1123 host name: at most 255 bytes (one trailing dot not counted),
// labels of 1-63 letters, digits and hyphens, no label starting or ending
// with a hyphen.
bool isValidHostName(std::string_view host);

class Client {
 public:
  // Performs the request and returns the answer. Fails with InvalidUrl,
  // InvalidHost, HostResolutionFailed, ConnectionRefused / ConnectionFailed /
  // Timeout (connecting), TlsHandshakeFailed (including a certificate that
  // does not verify), IoError (loading the root certificates), NoSpaceLeft
  // (request head over 8,192 bytes), ConnectionReset / WriteTimeout (sending),
  // ConnectionClosed (the answer ended early), ReadTimeout, or
  // InvalidResponse (bad status line or chunk size).
  static utils::Result<ClientResponse> request(const RequestOptions& opts);
};

}  // namespace bramb::client
