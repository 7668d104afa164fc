/*
 * Builds JSON text by appending straight to a string the caller owns, so nested records and lists
 * go into the same buffer. Each ObjectWriter member method calls key(), which places the comma and
 * the quoted name, and then appends one value. The methods return the writer so calls can be
 * chained.
 */
#include "wb/src/api/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "lib/utils/utf8.h"

namespace api::json {

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A zero length marks a malformed sequence: only this one byte is replaced, and reading
      // resumes at the next byte.
      const size_t n = utils::utf8::sequenceLength(s, i);
      if (n == 0) {
        out.append(utils::utf8::kReplacementBytes);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void writeInt(std::string& out, int64_t v) {
  // Twenty characters hold the longest value, INT64_MIN with its sign; to_chars writes no
  // terminator.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void writeUint(std::string& out, uint64_t v) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void writeFixed2(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  // snprintf returns the length the whole text needs without its terminator, so at most 31
  // characters fit.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
    out.push_back('0');
    return;
  }
  out.append(buf, static_cast<size_t>(n));
}

ObjectWriter::ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

std::string& ObjectWriter::key(std::string_view key) {
  if (!first_) out_.push_back(',');
  first_ = false;
  out_.push_back('"');
  // The name is not escaped, so it must need no escaping.
  out_.append(key);
  out_.append("\":");
  return out_;
}

ObjectWriter& ObjectWriter::str(std::string_view k, std::string_view v) {
  writeString(key(k), v);
  return *this;
}

ObjectWriter& ObjectWriter::optStr(std::string_view k, const std::optional<std::string>& v) {
  // An absent value must not reach key(), which would leave a name without a value.
  if (v) writeString(key(k), *v);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool v) {
  key(k).append(v ? "true" : "false");
  return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view k, int64_t v) {
  writeInt(key(k), v);
  return *this;
}

ObjectWriter& ObjectWriter::uinteger(std::string_view k, uint64_t v) {
  writeUint(key(k), v);
  return *this;
}

ObjectWriter& ObjectWriter::fixed2(std::string_view k, double v) {
  writeFixed2(key(k), v);
  return *this;
}

void ObjectWriter::end() {
  // The destructor calls this again after an explicit end(); the flag prevents a second brace.
  if (!open_) return;
  open_ = false;
  out_.push_back('}');
}

}  // namespace api::json
