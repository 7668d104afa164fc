#pragma once
// The response a handler fills in, and its serialisation. Not thread-safe; a
// response belongs to the connection that serves its request.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bramb/http/status.h"
#include "lib/utils/error.h"

namespace net::io {
class Writer;
}

namespace bramb::http {

class Request;

// Takes over the connection: writes the complete HTTP response (status line,
// headers, body) itself and must flush the writer before returning. The
// connection is closed afterwards.
using StreamingHandler = std::function<utils::Result<void>(const Request&, net::io::Writer&)>;

class Response {
 public:
  struct Header {
    std::string name;
    std::string value;
  };

  // In the order first set; setHeader() replaces a value in place.
  std::vector<Header> headers;
  std::string body;
  StreamingHandler streaming_handler;
  Status status = Status::ok;

  // Sets header `name` (an existing one of the same name, ignoring ASCII case,
  // keeps its position and first spelling and takes the new value). Fails with
  // HeaderInjection, leaving the response unchanged, when name or value holds
  // a CR or LF byte.
  [[nodiscard]] utils::Result<void> setHeader(std::string_view name, std::string_view value);

  // Removes every header named `name` (ASCII case ignored).
  void removeHeader(std::string_view name);

  // Appends to the body.
  void write(std::string_view bytes) { body.append(bytes); }

  // Serialises status line, "Content-Length", the headers in order, an empty
  // line and the body into `buf`; returns the number of bytes used. Fails with
  // NoSpaceLeft when the response does not fit (buf's contents are then
  // unspecified).
  [[nodiscard]] utils::Result<size_t> toBytes(std::span<char> buf) const;
};

// The fixed line shapes shared by toBytes() and the server's streaming
// writer: "HTTP/1.1 <code> <phrase>\r\n" and "Content-Length: <n>\r\n".
std::string formatStatusLine(Status s);
std::string formatLengthLine(uint64_t n);

}  // namespace bramb::http
