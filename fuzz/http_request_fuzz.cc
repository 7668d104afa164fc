// libFuzzer target: arbitrary bytes as an HTTP request: the head parser,
// the Content-Length reader, and over the body every decoder a route can
// reach: percent-decoding of the path, the query string and each form
// piece, the multipart reader over every part (boundary, disposition
// parameters), and record binding from a JSON or form body and from the
// query string. Any read outside the input is caught by the sanitizers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/bramb/http/request.h"
#include "lib/bramb/http/url.h"

namespace {

namespace http = bramb::http;

// A record with one field of every kind binding knows.
struct Bound {
  std::string name;
  std::optional<std::string> note;
  std::optional<int32_t> count;
  static std::span<const http::Field<Bound>> fields() {
    static const http::Field<Bound> f[] = {{"name", &Bound::name, http::kRequired},
                                          {"note", &Bound::note},
                                          {"count", &Bound::count}};
    return f;
  }
};

void decodePieces(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    (void)http::url::decode(text.substr(start, amp - start));
    start = amp + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t end = in.find("\r\n\r\n");
  const std::string_view head = end == std::string_view::npos ? in : in.substr(0, end + 4);
  http::Request request;
  if (!request.parse(head)) return 0;
  (void)request.contentLength();
  (void)http::url::decode(request.path);
  if (request.query_string) decodePieces(*request.query_string);
  (void)request.getParams<Bound>();
  if (end != std::string_view::npos) request.body = std::string(in.substr(end + 4));
  decodePieces(request.body);
  (void)request.getFormParam("name");
  (void)request.getBody<Bound>();

  auto ct = request.getHeader("content-type");
  if (!ct) return 0;
  (void)http::multipart::extractParam(*ct, "charset");
  auto boundary = http::multipart::extractBoundary(*ct);
  if (!boundary) return 0;
  http::multipart::PartIterator parts(*boundary, request.body);
  while (auto part = parts.next()) {
    if (part->content_type) (void)http::multipart::extractBoundary(*part->content_type);
  }
  return 0;
}
