#include "db/src/exim/text.h"

#include <charconv>
#include <cmath>

#include "lib/bson/json_interop.h"
#include "lib/utils/utf8.h"

namespace exim::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <typename T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

bool needsQuotes(std::string_view s) {
  for (char c : s) {
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  }
  return false;
}

void appendDoubledQuotes(std::string& out, std::string_view s) {
  while (true) {
    const size_t q = s.find('"');
    if (q == std::string_view::npos) {
      out.append(s);
      return;
    }
    out.append(s.substr(0, q + 1));
    out.push_back('"');
    s.remove_prefix(q + 1);
  }
}

// A text inside an array cell: between two doubled quotes, its own quotes
// doubled, so that the whole cell stays one quoted field.
void appendArrayText(std::string& out, std::string_view text) {
  out += "\"\"";
  appendDoubledQuotes(out, text);
  out += "\"\"";
}

// One element inside an array cell: numbers, booleans and datetimes as in
// a cell of their own, null as null; texts, and the text forms a cell gives
// object ids, binaries, timestamps and decimal128 values, quoted as
// strings. Documents, arrays and regular expressions have no element text:
// null stands for them, and the exports name such a field (fitsCell).
void appendArrayElement(std::string& out, const bson::Value& v) {
  using K = bson::ValueKind;
  switch (v.kind()) {
    case K::double_: appendDouble(out, *v.getIf<double>()); return;
    case K::int32: appendInt(out, *v.getIf<int32_t>()); return;
    case K::int64: appendInt(out, *v.getIf<int64_t>()); return;
    case K::boolean: out += *v.getIf<bool>() ? "true" : "false"; return;
    case K::datetime: appendInt(out, v.getIf<bson::types::DateTime>()->ms); return;
    case K::string: appendArrayText(out, *v.getIf<std::string_view>()); return;
    case K::object_id:
    case K::binary:
    case K::timestamp:
    case K::decimal128: {
      std::string text;
      appendCsvCell(text, v);  // none of these needs quoting on its own
      appendArrayText(out, text);
      return;
    }
    case K::null:
    case K::document:
    case K::array:
    case K::regex: out += "null"; return;
  }
}

}  // namespace

bool hasArrayElementText(const bson::Value& v) {
  const bson::ValueKind k = v.kind();
  return k != bson::ValueKind::document && k != bson::ValueKind::array &&
         k != bson::ValueKind::regex;
}

void appendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += std::signbit(d) ? "-nan" : "nan";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    bson::json_interop::appendPlainDouble(out, d);
  }
}

void appendJsonDouble(std::string& out, double d) {
  if (std::isfinite(d)) {
    bson::json_interop::appendPlainDouble(out, d);
  } else {
    bson::json_interop::appendNonFiniteDouble(out, d);
  }
}

void appendJsonEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utils::utf8::sequenceLength(s, i);
      if (n == 0) {
        out += utils::utf8::kReplacementBytes;  // a byte that starts no valid sequence
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
}

void appendCsvField(std::string& out, std::string_view s) {
  if (!needsQuotes(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  appendDoubledQuotes(out, s);
  out.push_back('"');
}

void appendHex(std::string& out, std::string_view bytes) {
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

void appendCsvCell(std::string& out, const bson::Value& v) {
  using K = bson::ValueKind;
  namespace t = bson::types;
  switch (v.kind()) {
    case K::double_: appendDouble(out, *v.getIf<double>()); return;
    case K::string: appendCsvField(out, *v.getIf<std::string_view>()); return;
    case K::document: out += "\"<document>\""; return;
    case K::array: {
      out += "\"[";
      const bson::BsonArray& arr = *v.getIf<bson::BsonArray>();
      bool first = true;
      // One walk over the elements; an array that cannot be walked to its
      // end shows what was read before the damage.
      auto reader = arr.elements();
      while (true) {
        auto e = reader.next();
        if (!e || !*e) break;
        if (!first) out.push_back(',');
        first = false;
        appendArrayElement(out, (*e)->value);
      }
      out += "]\"";
      return;
    }
    case K::binary: {
      const auto& b = *v.getIf<t::Binary>();
      out += "binary:";
      appendInt(out, static_cast<unsigned>(b.subtype));
      out.push_back(':');
      appendHex(out, b.data);
      return;
    }
    case K::object_id: {
      const auto& id = v.getIf<t::ObjectId>()->bytes;
      appendHex(out, std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
      return;
    }
    case K::boolean: out += *v.getIf<bool>() ? "true" : "false"; return;
    case K::datetime: appendInt(out, v.getIf<t::DateTime>()->ms); return;
    case K::int32: appendInt(out, *v.getIf<int32_t>()); return;
    case K::int64: appendInt(out, *v.getIf<int64_t>()); return;
    case K::timestamp: {
      const auto& ts = *v.getIf<t::Timestamp>();
      out += "timestamp:";
      appendInt(out, ts.timestamp);
      out.push_back(':');
      appendInt(out, ts.increment);
      return;
    }
    case K::decimal128: {
      const auto& d = v.getIf<t::Decimal128>()->bytes;
      out += "decimal128:";
      appendHex(out, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
      return;
    }
    case K::null:
    case K::regex: return;
  }
}

std::string plainText(const bson::Value& v) {
  using K = bson::ValueKind;
  std::string out;
  switch (v.kind()) {
    case K::double_: appendDouble(out, *v.getIf<double>()); break;
    case K::string: out.assign(*v.getIf<std::string_view>()); break;
    case K::object_id: {
      const auto& id = v.getIf<bson::types::ObjectId>()->bytes;
      appendHex(out, std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
      break;
    }
    case K::boolean: out = *v.getIf<bool>() ? "true" : "false"; break;
    case K::int32: appendInt(out, *v.getIf<int32_t>()); break;
    case K::int64: appendInt(out, *v.getIf<int64_t>()); break;
    default: break;
  }
  return out;
}

}  // namespace exim::text
