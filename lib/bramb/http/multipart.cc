/*
 * Walks a multipart body by searching for delimiters and cutting views between them. The boundary
 * comes from the Content-Type value and is handed to the iterator, whose position moves forward
 * with each part. Since the results are views, the body and the header text must outlive them.
 */
#include "lib/bramb/http/multipart.h"

#include <string>

#include "lib/bramb/http/ascii.h"

namespace bramb::http::multipart {

std::optional<std::string_view> extractBoundary(std::string_view content_type) {
  size_t at = findIgnoreCase(content_type, "boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = content_type.substr(at + 9);
  if (rest.size() > 1 && rest[0] == '"') {
    size_t close = rest.find('"', 1);
    // For "ab" in quotes the closing quote is at index 3, so two characters are taken from index
    // 1.
    if (close != std::string_view::npos) rest = rest.substr(1, close - 1);
  }
  rest = trim(rest, " \t\r\n");
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::optional<std::string_view> extractParam(std::string_view value, std::string_view param) {
  for (size_t at = value.find(param); at != std::string_view::npos; at = value.find(param, at + 1)) {
    bool starts = at == 0 || value[at - 1] == ';' || value[at - 1] == ' ' || value[at - 1] == '\t';
    size_t eq = at + param.size();
    // The last test guarantees a character after the equals sign, so v[0] below exists; a
    // parameter ending in a bare "=" counts as absent.
    if (!starts || eq >= value.size() || value[eq] != '=' || eq + 1 >= value.size()) continue;
    std::string_view v = value.substr(eq + 1);
    if (v[0] == '"') {
      size_t close = v.find('"', 1);
      if (close == std::string_view::npos) return std::nullopt;
      return v.substr(1, close - 1);
    }
    size_t end = v.find_first_of(" \t;");
    return v.substr(0, end);
  }
  return std::nullopt;
}

// Returns the offset of the two dashes before the boundary, not of the boundary itself, so callers
// add 2 to step over them.
size_t PartIterator::findDelimiter(size_t from) const {
  while (from < body_.size()) {
    size_t at = body_.find("--", from);
    if (at == std::string_view::npos) return std::string_view::npos;
    if (body_.substr(at + 2).starts_with(boundary_)) return at;
    from = at + 2;
  }
  return std::string_view::npos;
}

std::optional<Part> PartIterator::next() {
  if (pos_ >= body_.size() || boundary_.empty()) return std::nullopt;
  size_t delim = findDelimiter(pos_);
  if (delim == std::string_view::npos) return std::nullopt;
  size_t start = delim + 2 + boundary_.size();
  // Two dashes right after the boundary mark the closing delimiter.
  if (body_.substr(start).starts_with("--")) return std::nullopt;
  if (start < body_.size() && body_[start] == '\r') ++start;
  if (start < body_.size() && body_[start] == '\n') ++start;

  // A part counts only when another delimiter follows it, so the last part of a truncated body is
  // dropped.
  size_t next_delim = findDelimiter(start);
  if (next_delim == std::string_view::npos) return std::nullopt;
  size_t end = next_delim;
  // The line break before a delimiter belongs to the delimiter. Only one is removed, so data that
  // ends in its own newline keeps it.
  if (end > start && body_[end - 1] == '\n') {
    --end;
    if (end > start && body_[end - 1] == '\r') --end;
  }
  // The next call starts before this delimiter and finds it again as its opening one. With
  // boundary "b" and body "--b\r\nH\r\n\r\nx\r\n--b--", the part spans 5 to 11, and the search
  // from 11 meets the closing delimiter at 13.
  pos_ = end;
  std::string_view part = body_.substr(start, end - start);

  size_t sep = part.find("\r\n\r\n");
  size_t data_start;
  std::string_view head;
  if (sep != std::string_view::npos) {
    head = part.substr(0, sep);
    data_start = sep + 4;
  } else if ((sep = part.find("\n\n")) != std::string_view::npos) {
    head = part.substr(0, sep);
    data_start = sep + 2;
  } else {
    return std::nullopt;
  }

  Part out;
  bool have_name = false;
  size_t line_start = 0;
  while (line_start <= head.size()) {
    size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = head.size();
    std::string_view line = head.substr(line_start, line_end - line_start);
    if (line.size() >= 20 && equalsIgnoreCase(line.substr(0, 20), "Content-Disposition:")) {
      std::string_view v = trim(line.substr(20), " ");
      auto name = extractParam(v, "name");
      out.name = name.value_or(std::string_view());
      have_name = !out.name.empty();
      out.filename = extractParam(v, "filename");
    } else if (line.size() >= 13 && equalsIgnoreCase(line.substr(0, 13), "Content-Type:")) {
      out.content_type = trim(line.substr(13), " ");
    }
    line_start = line_end + 2;
  }
  // An empty but present file name still counts, so a file field sent without a chosen file yields
  // a part.
  if (!have_name && !out.filename) return std::nullopt;
  out.data = data_start <= part.size() ? part.substr(data_start) : std::string_view();
  return out;
}

}  // namespace bramb::http::multipart
