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

  headers.clear();
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back({h.substr(0, colon), trim(h.substr(colon + 1), " ")});
  }

  auto conn = getHeader("Connection");
  keep_alive = !(conn && equalsIgnoreCase(*conn, "close"));
  return {};
}

std::optional<std::string_view> Request::getHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<uint64_t> parseContentLength(std::string_view value) {
  return parseDecimalU64(value);
}

utils::Result<uint64_t> Request::contentLength() const {
  auto v = getHeader("Content-Length");
  if (!v) return 0;
  auto n = parseContentLength(*v);
  if (!n) return fail(Error::MalformedContentLength);
  return *n;
}

std::optional<std::string> Request::getFormParam(std::string_view name) const {
  if (auto part = getMultipartField(name)) return std::string(part->data);
  std::optional<std::string> found;
  forEachPiece(body, [&](std::string_view key, std::string_view value, bool has_eq) {
    if (!found && has_eq && key == name) found = url::decode(value);
  });
  return found;
}

std::optional<multipart::Part> Request::getMultipartField(std::string_view name) const {
  auto ct = getHeader("Content-Type");
  if (!ct || !startsWithIgnoreCase(*ct, "multipart/form-data")) return std::nullopt;
  auto boundary = multipart::extractBoundary(*ct);
  if (!boundary) return std::nullopt;
  multipart::PartIterator it(*boundary, body);
  while (auto part = it.next()) {
    if (part->name == name) return part;
  }
  return std::nullopt;
}

namespace {

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A decoded value of a "&"-separated list holds a NUL ("%00").
bool decodedValueHoldsNul(std::string_view pieces) {
  if (pieces.find('%') == std::string_view::npos) return false;
  bool found = false;
  size_t start = 0;
  while (!found && start <= pieces.size()) {
    size_t amp = pieces.find('&', start);
    if (amp == std::string_view::npos) amp = pieces.size();
    const std::string_view piece = pieces.substr(start, amp - start);
    const size_t eq = piece.find('=');
    const std::string_view value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    found = value.find('%') != std::string_view::npos && holdsNul(url::decode(value));
    start = amp + 1;
  }
  return found;
}

}  // namespace

bool Request::holdsNulValue() const {
  if (query_string && decodedValueHoldsNul(*query_string)) return true;
  if (body.empty()) return false;
  auto ct = getHeader("Content-Type");
  if (ct && startsWithIgnoreCase(*ct, "multipart/form-data")) {
    auto boundary = multipart::extractBoundary(*ct);
    if (!boundary) return false;
    multipart::PartIterator it(*boundary, body);
    while (auto part = it.next()) {
      if (holdsNul(part->name)) return true;
      if (part->filename) {
        if (holdsNul(*part->filename)) return true;
      } else if (holdsNul(part->data)) {
        return true;
      }
    }
    return false;
  }
  return !isJson(body) && decodedValueHoldsNul(body);
}

bool Request::isJson(std::string_view body) {
  size_t i = body.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && (body[i] == '{' || body[i] == '[');
}

}  // namespace bramb::http
