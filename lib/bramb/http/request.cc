#include "lib/bramb/http/request.h"

#include "lib/bramb/http/ascii.h"

namespace bramb::http {

using utils::Error;
using utils::fail;

utils::Result<void> Request::parse(std::string_view head) {
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);

  size_t sp = line.find(' ');
  std::string_view method_text = line.substr(0, sp);
  auto m = methodFromString(method_text);
  if (!m) return fail(Error::InvalidMethod);
  if (sp == std::string_view::npos) return fail(Error::InvalidRequest);
  std::string_view rest = line.substr(sp + 1);
  std::string_view target = rest.substr(0, rest.find(' '));
  // A control byte has no place in a target; a bare LF or a NUL in one would
  // reach log lines and file names as it stands.
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(Error::InvalidRequest);
  }
  method = *m;

  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    path = target;
    query_string.reset();
  } else {
    path = target.substr(0, q);
    query_string = target.substr(q + 1);
  }

  auto read = readHeaderLines(head);
  if (!read) return fail(read.error());
  headers = std::move(*read);

  keep_alive = keepsAlive(line, headers);
  return {};
}

std::optional<std::string_view> Request::getHeader(std::string_view name) const {
  return findHeader(headers, name);
}

namespace {

// The bytes a header name may hold besides letters and digits.
constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isAlnum(c) && kTokenMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// True when the letters and digits of `name` spell those of `framing`
// (ignoring case) but the name is not `framing` itself.
bool framingLookAlike(std::string_view name, std::string_view framing) {
  if (equalsIgnoreCase(name, framing)) return false;
  size_t i = 0;
  for (char c : framing) {
    if (!isAlnum(c)) continue;
    while (i < name.size() && !isAlnum(name[i])) ++i;
    if (i == name.size() || toLowerAscii(name[i]) != toLowerAscii(c)) return false;
    ++i;
  }
  while (i < name.size() && !isAlnum(name[i])) ++i;
  return i == name.size();
}

}  // namespace

utils::Result<std::vector<Header>> readHeaderLines(std::string_view head) {
  constexpr std::string_view kLineBreaks("\r\n\0", 3);
  size_t line_end = head.find("\r\n");
  if (head.substr(0, line_end).find_first_of(kLineBreaks) != std::string_view::npos) {
    return fail(Error::InvalidRequest);
  }
  std::vector<Header> headers;
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if (line.find_first_of(kLineBreaks) != std::string_view::npos) {
      return fail(Error::InvalidRequest);
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    if (!isToken(name) || framingLookAlike(name, "Content-Length") ||
        framingLookAlike(name, "Transfer-Encoding")) {
      return fail(Error::InvalidRequest);
    }
    headers.push_back({name, trim(line.substr(colon + 1), " ")});
  }
  return headers;
}

namespace {

// Whether a comma-separated list of tokens holds `token` (any case).
bool listsToken(std::string_view list, std::string_view token) {
  while (true) {
    const size_t comma = list.find(',');
    if (equalsIgnoreCase(trim(list.substr(0, comma), " \t"), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

bool keepsAlive(std::string_view request_line, std::span<const Header> headers) {
  bool close = false;
  bool keep = false;
  for (const Header& h : headers) {
    if (!equalsIgnoreCase(h.name, "Connection")) continue;
    close = close || listsToken(h.value, "close");
    keep = keep || listsToken(h.value, "keep-alive");
  }
  if (close) return false;
  // The version is what follows the target; an HTTP/1.0 client keeps its
  // connection only when it said so, and otherwise reads to the close.
  const size_t target = request_line.find(' ');
  const size_t version = target == std::string_view::npos
                             ? std::string_view::npos
                             : request_line.find(' ', target + 1);
  const bool http10 =
      version != std::string_view::npos && request_line.substr(version + 1) == "HTTP/1.0";
  return keep || !http10;
}

std::optional<std::string_view> findHeader(std::span<const Header> headers,
                                           std::string_view name) {
  for (const Header& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<uint64_t> parseContentLength(std::string_view value) {
  return parseDecimalU64(value);
}

utils::Result<uint64_t> framedBodyLength(std::span<const Header> headers, LengthReading reading) {
  std::optional<uint64_t> length;
  for (const Header& h : headers) {
    const std::string_view name = trim(h.name, " \t");
    const bool chunked = equalsIgnoreCase(name, "Transfer-Encoding");
    const bool sized = equalsIgnoreCase(name, "Content-Length");
    if (!chunked && !sized) continue;
    // Only this server reads no body for these: a peer before it that
    // honours them would send or read one, and its bytes would arrive here
    // as the next request.
    if (chunked || name.size() != h.name.size()) return fail(Error::InvalidRequest);
    const std::string_view value = trim(h.value, " \t");
    if (reading == LengthReading::plain_digits &&
        (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)) {
      return fail(Error::MalformedContentLength);
    }
    auto n = parseContentLength(value);
    if (!n) return fail(Error::MalformedContentLength);
    if (length && *length != *n) return fail(Error::InvalidRequest);
    length = n;
  }
  return length.value_or(0);
}

utils::Result<uint64_t> Request::contentLength() const {
  return framedBodyLength(headers, LengthReading::framework);
}

Request::Reading Request::reading() const {
  auto ct = getHeader("Content-Type");
  if (ct && startsWithIgnoreCase(*ct, "multipart/form-data")) {
    auto boundary = multipart::extractBoundary(*ct);
    if (!boundary) return Reading::unreadable;
    // A body of no part at all was read as urlencoded pieces before parts
    // were read; it still is.
    if (multipart::PartIterator(*boundary, body).next()) return Reading::parts;
  }
  return isJson(body) ? Reading::json : Reading::pieces;
}

std::optional<std::string> Request::getFormParam(std::string_view name) const {
  std::optional<std::string> found;
  switch (reading()) {
    case Reading::parts:
      forEachPart([&](const multipart::Part& p) {
        if (!p.filename && p.name == name) found = std::string(p.data);
        return !found;
      });
      break;
    case Reading::pieces:
      forEachPiece(body, [&](std::string_view key, std::string_view value, bool has_eq) {
        if (!found && has_eq && key == name) found = url::decode(value);
      });
      break;
    case Reading::json:
    case Reading::unreadable:
      break;
  }
  return found;
}

std::optional<multipart::Part> Request::getMultipartField(std::string_view name) const {
  std::optional<multipart::Part> found;
  if (reading() != Reading::parts) return found;
  forEachPart([&](const multipart::Part& p) {
    if (p.name == name) found = p;
    return !found;
  });
  return found;
}

namespace {

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A value of a "name=value" piece holds a NUL as it stands or once decoded
// ("%00").
bool pieceValueHoldsNul(std::string_view value) {
  return holdsNul(value) ||
         (value.find('%') != std::string_view::npos && holdsNul(url::decode(value)));
}

}  // namespace

bool Request::holdsNulValue() const {
  bool found = false;
  auto piece = [&](std::string_view, std::string_view value, bool) {
    found = found || pieceValueHoldsNul(value);
  };
  if (query_string) forEachPiece(*query_string, piece);
  if (found || body.empty()) return found;
  switch (reading()) {
    case Reading::parts:
      forEachPart([&](const multipart::Part& p) {
        found = holdsNul(p.name) || (p.filename ? holdsNul(*p.filename) : holdsNul(p.data));
        return !found;
      });
      break;
    case Reading::pieces:
      forEachPiece(body, piece);
      break;
    case Reading::json:  // checked as its strings are bound
    case Reading::unreadable:
      break;
  }
  return found;
}

bool Request::lacksBoundary() const { return !body.empty() && reading() == Reading::unreadable; }

bool Request::isJson(std::string_view body) {
  size_t i = body.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && (body[i] == '{' || body[i] == '[');
}

}  // namespace bramb::http
