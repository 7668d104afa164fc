#pragma once
// One parsed HTTP/1.1 request, and the operations that read values out of it:
// headers, the declared body length, form and multipart fields, and whole
// request records bound from a JSON or form body or from the query string.
//
// A Request holds views into the request head it was parsed from (path,
// query string, header names and values): the head must outlive the request.
// The body is owned. Not thread-safe; a request belongs to one connection.
//
// Every reader of the body (getFormParam, getMultipartField, getBody) and the
// NUL rule (holdsNulValue) take the body the same one way, so no reader can
// hand out a value the rule did not look at. The reading is chosen from the
// Content-Type and the body's first byte:
//   - multipart/form-data with a boundary and at least one part: the parts.
//     A part with a file name is a file: its content is handed out only as
//     bytes, by getMultipartField, never as a text value;
//   - multipart/form-data without a boundary: unreadable (lacksBoundary);
//   - else a body whose first non-blank byte is "{" or "[": JSON, bound by
//     getBody, which checks its strings as it binds them; it has no form
//     fields;
//   - else urlencoded "name=value" pieces, values percent-decoded.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bramb/http/binding.h"
#include "lib/bramb/http/method.h"
#include "lib/bramb/http/multipart.h"
#include "lib/bramb/http/url.h"
#include "lib/utils/error.h"

namespace bramb::http {

struct Header {
  std::string_view name;
  std::string_view value;
};

// The one reading of a Content-Length value, shared by the request reader,
// the raw request loop and the client: a base-10 number within 64 bits,
// with an optional leading "+" and underscores between digits (1_000 is
// 1000). nullopt for an empty value, any other byte (spaces included: trim
// first), a leading, trailing or doubled underscore, or an overflow.
std::optional<uint64_t> parseContentLength(std::string_view value);

// The header lines of a request head (request line, header lines and the
// empty line), read the one way every request loop reads them, so that no
// two readers of one head (a loop, a handler, a proxy before this server)
// can take it for different headers. Lines end at CR LF; a line without
// ":" is skipped; the name is what precedes the first ":" and the value
// what follows it, without the spaces around it. Fails with InvalidRequest,
// for the whole head, when
//   - a CR, LF or NUL byte stands anywhere but in a line's CR LF (a reader
//     that ends lines at a bare LF would find other lines);
//   - a name is empty or holds a byte outside the token set (a space or tab
//     before the colon, a control byte): readers disagree on what it names;
//   - a name spells Content-Length or Transfer-Encoding with other bytes
//     between or around its letters and digits ("Content_Length"), which a
//     reader that folds such bytes takes as the header framing the body.
[[nodiscard]] utils::Result<std::vector<Header>> readHeaderLines(std::string_view head);

// The value of the first of `headers` whose name equals `name` ignoring
// ASCII case, or nullopt.
std::optional<std::string_view> findHeader(std::span<const Header> headers,
                                           std::string_view name);

// Whether the client lets its connection carry another request after this
// one: the one judgement of both request loops. Not when a Connection
// header (any of them) lists the token "close", any letter case; nor for
// an HTTP/1.0 request line unless a Connection header lists "keep-alive".
// A request line without a version is read as HTTP/1.1.
bool keepsAlive(std::string_view request_line, std::span<const Header> headers);

// How framedBodyLength() reads a Content-Length value.
enum class LengthReading : uint8_t {
  // parseContentLength(): "+" and "_" between digits accepted.
  framework,
  // Plain decimal digits only: for a head handed on to a parser of its own,
  // which might read "+" or "_" otherwise and end the body elsewhere.
  plain_digits,
};

// The body length a request's header lines declare, judged the one way
// every request loop judges it, so that a body is never read as the next
// request: 0 without a Content-Length header. Names match ignoring ASCII
// case; values are read without the spaces and tabs around them. Fails
// with InvalidRequest when the body's end cannot be told from the head: a
// Transfer-Encoding header (a chunked body is not read, with or without a
// Content-Length beside it), Content-Length headers with differing values,
// or either name with blanks around it before its colon (which another
// reader of the head might take as the header); fails with
// MalformedContentLength when a Content-Length value does not read.
[[nodiscard]] utils::Result<uint64_t> framedBodyLength(std::span<const Header> headers,
                                                       LengthReading reading);

class Request {
 public:
  // The request target before the first "?" (not decoded, not normalised).
  std::string_view path = "/";
  // Header lines in arrival order; a repeated name gives separate entries.
  std::vector<Header> headers;
  // The target after the first "?" (possibly empty); nullopt without a "?".
  std::optional<std::string_view> query_string;
  // Empty unless the request carried a positive Content-Length.
  std::string body;
  // Set by nobody in the framework; printed in the server's request log line.
  std::string request_id;
  Method method = Method::get;
  // keepsAlive() of the request line and headers.
  bool keep_alive = true;

  // Fills method, path, query string, headers and keep_alive from the head
  // (request line, header lines and the empty line, CR LF separated; the
  // header lines as readHeaderLines() reads them). Fails with InvalidMethod
  // (not one of the seven methods) or InvalidRequest (no target, a target
  // holding a control byte: below 0x20, or DEL, or header lines that
  // readHeaderLines() refuses). The protocol version is read only for
  // keep_alive.
  [[nodiscard]] utils::Result<void> parse(std::string_view head);

  // The value of the first header whose name equals `name` ignoring ASCII
  // case, or nullopt.
  std::optional<std::string_view> getHeader(std::string_view name) const;

  // The declared body length: framedBodyLength() of the headers, read the
  // framework's way (optional "+", underscores between digits). 0 without a
  // Content-Length header; MalformedContentLength for a value that does not
  // read; InvalidRequest when the head cannot frame its body (a
  // Transfer-Encoding header, differing Content-Length values).
  [[nodiscard]] utils::Result<uint64_t> contentLength() const;

  // A text form field: the data of the first multipart part of that name
  // that is not a file, or the percent-decoded value of the first
  // "name=value" piece of an urlencoded body. nullopt when absent (a piece
  // without "=" does not count), and always for a JSON body.
  std::optional<std::string> getFormParam(std::string_view name) const;

  // The first part named `name` of a multipart/form-data body read as parts,
  // or nullopt. The part views the body.
  std::optional<multipart::Part> getMultipartField(std::string_view name) const;

  // True when a text value a handler could read holds a NUL byte: a
  // percent-decoded query-string value, a value of the body's urlencoded
  // pieces (a raw NUL byte included), or the name, file name or text of a
  // part (a file's content may hold any byte). A NUL would cut such a value
  // short where it becomes a file name, after every check on the whole value
  // had passed. JSON bodies are checked where their strings are bound
  // (parseJsonFields).
  bool holdsNulValue() const;

  // True when a non-empty body is declared multipart/form-data without a
  // boundary: no reader can take its fields, and reading it as anything
  // else would hand out values the sender did not mean as fields.
  bool lacksBoundary() const;

  // Binds record R from the body as the body is read (see above): JSON
  // members, the text parts of a multipart body or urlencoded pieces; a
  // field named twice takes the last value. Fails with EmptyBody for an
  // empty body, InvalidRequest for a multipart body without a boundary, and
  // with the JSON errors of parseJsonFields().
  template <Bindable R>
  utils::Result<R> getBody() const;

  // Binds record R from the query string; values are percent-decoded as form
  // values are ("+" is a space), names are taken as they stand.
  template <Bindable R>
  R getParams() const;

 private:
  enum class Reading : uint8_t { json, pieces, parts, unreadable };
  // How the body is read; every reader and the NUL rule go by it.
  Reading reading() const;
  // Calls fn(part) for the parts of a multipart body, in order, while it
  // returns true (a file may be large: a reader stops at what it wants).
  template <class Fn>
  void forEachPart(Fn&& fn) const;
  static bool isJson(std::string_view body);
  // Calls fn(key, value, has_equals) for every non-empty "&" piece.
  template <class Fn>
  static void forEachPiece(std::string_view text, Fn&& fn);
};

template <class Fn>
void Request::forEachPiece(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(start, amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        fn(piece, std::string_view(), false);
      } else {
        fn(piece.substr(0, eq), piece.substr(eq + 1), true);
      }
    }
    start = amp + 1;
  }
}

template <class Fn>
void Request::forEachPart(Fn&& fn) const {
  auto ct = getHeader("Content-Type");
  auto boundary = ct ? multipart::extractBoundary(*ct) : std::nullopt;
  if (!boundary) return;
  multipart::PartIterator it(*boundary, body);
  while (auto part = it.next()) {
    if (!fn(*part)) return;
  }
}

template <Bindable R>
utils::Result<R> Request::getBody() const {
  if (body.empty()) return utils::fail(utils::Error::EmptyBody);
  R rec{};
  auto fields = R::fields();
  const Reading how = reading();
  if (how == Reading::unreadable) return utils::fail(utils::Error::InvalidRequest);
  if (how == Reading::parts) {
    forEachPart([&](const multipart::Part& p) {
      for (const Field<R>& f : fields) {
        if (!p.filename && f.name == p.name) {
          assignField(rec, f, coerceField(f.kind(), std::string(p.data)));
        }
      }
      return true;
    });
    return rec;
  }
  if (how == Reading::json) {
    auto specs = fieldSpecs<R>();
    auto values = parseJsonFields(body, specs);
    if (!values) return std::unexpected(values.error());
    for (size_t i = 0; i < fields.size(); ++i) {
      if ((*values)[i]) assignField(rec, fields[i], std::move(*(*values)[i]));
    }
    return rec;
  }
  forEachPiece(body, [&](std::string_view key, std::string_view value, bool) {
    for (const Field<R>& f : fields) {
      if (f.name == key) assignField(rec, f, coerceField(f.kind(), url::decode(value)));
    }
  });
  return rec;
}

template <Bindable R>
R Request::getParams() const {
  R rec{};
  if (!query_string || query_string->empty()) return rec;
  auto fields = R::fields();
  forEachPiece(*query_string, [&](std::string_view key, std::string_view value, bool) {
    for (const Field<R>& f : fields) {
      if (f.name == key) assignField(rec, f, coerceField(f.kind(), url::decode(value)));
    }
  });
  return rec;
}

}  // namespace bramb::http
