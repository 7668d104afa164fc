// libFuzzer target: arbitrary bytes as an HTTP request: the head parser,
// the Content-Length reader, and the URL, urlencoded-form and multipart
// decoders over the body. Any read outside the input is caught by the
// sanitizers.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/bramb/http/request.h"
#include "lib/bramb/http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t end = in.find("\r\n\r\n");
  const std::string_view head = end == std::string_view::npos ? in : in.substr(0, end + 4);
  bramb::http::Request request;
  if (!request.parse(head)) return 0;
  (void)request.contentLength();
  (void)request.getHeader("content-type");
  if (request.query_string) (void)bramb::http::url::decode(*request.query_string);
  (void)bramb::http::url::decode(request.path);
  if (end != std::string_view::npos) request.body = std::string(in.substr(end + 4));
  (void)request.getFormParam("name");
  (void)request.getMultipartField("file");
  return 0;
}
