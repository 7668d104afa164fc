#include "lib/orvane_client/orql/ast.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cmath>

#include "lib/bson/json_interop.h"
#include "lib/utils/utf8.h"

namespace orvane_client::orql::ast {

namespace {

using bson::json_interop::appendJsonEscaped;

// Words the server looks for in the raw query text to pick the operation.
constexpr std::array<std::string_view, 3> kReservedWords{"mutation", "aggregate", "count"};

// The JSON string of `text` (already free of statement escapes), with the
// first letter of every reserved word written as a \u escape so that no
// value or name can contain their plain spelling.
void appendEscaped(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    for (std::string_view w : kReservedWords) {
      if (text.compare(i, w.size(), w) != 0) continue;
      appendJsonEscaped(out, text.substr(from, i - from));
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(text[i]);
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      from = i + 1;
      break;
    }
  }
  appendJsonEscaped(out, text.substr(from));
  out.push_back('"');
}

std::optional<uint32_t> hex4(std::string_view t, size_t at) {
  if (at + 4 > t.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = t[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The text a statement string stands for: its backslash escapes decoded.
std::string decodeStatementString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\\' || i + 1 == raw.size()) {
      out.push_back(c);
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto cp = hex4(raw, i + 1);
        if (!cp) {
          out.push_back('u');
          break;
        }
        i += 4;
        if (*cp >= 0xD800 && *cp <= 0xDBFF && i + 2 < raw.size() && raw[i + 1] == '\\' &&
            raw[i + 2] == 'u') {
          auto low = hex4(raw, i + 3);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        // A lone surrogate is no character: the replacement character.
        utils::utf8::append(out, utils::utf8::isSurrogate(*cp) ? utils::utf8::kReplacement : *cp);
        break;
      }
      default: out.push_back(e); break;  // \" \' \\ \/ and any other byte
    }
  }
  return out;
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  const size_t at = out.size();
  bson::json_interop::appendPlainDouble(out, d);
  if (out.find('.', at) == std::string::npos) out += ".0";
}

void appendUnsigned(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void appendNameList(std::string& out, std::string_view member,
                    const std::vector<std::string_view>& names) {
  out += ",\"";
  out += member;
  out += "\":[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendName(out, names[i]);
  }
  out.push_back(']');
}

void appendSort(std::string& out, const OrderByExpr& o) {
  out += "{\"field\":";
  appendName(out, o.field);
  out += ",\"direction\":\"";
  out += toString(o.direction);
  out += "\"}";
}

// The members of one group of conditions joined by and: per distinct field
// (in order of first appearance) one object of operator members.
void serializeFilterGroup(std::string& out, const std::vector<FilterExpr>& filters, size_t begin,
                          size_t end) {
  bool first_field = true;
  for (size_t i = begin; i < end; ++i) {
    bool seen = false;
    for (size_t j = begin; j < i && !seen; ++j) seen = filters[j].field == filters[i].field;
    if (seen) continue;
    if (!first_field) out.push_back(',');
    first_field = false;
    appendName(out, filters[i].field);
    out += ":{";
    bool first_op = true;
    for (size_t j = i; j < end; ++j) {
      if (filters[j].field != filters[i].field) continue;
      if (!first_op) out.push_back(',');
      first_op = false;
      out.push_back('"');
      out += toJsonOp(filters[j].op);
      out += "\":";
      filters[j].value.formatTo(out);
    }
    out.push_back('}');
  }
}

void appendFilter(std::string& out, const std::vector<FilterExpr>& filters) {
  bool has_or = false;
  for (const auto& f : filters) has_or = has_or || f.logic == LogicOp::or_;
  if (!has_or) {
    out.push_back('{');
    serializeFilterGroup(out, filters, 0, filters.size());
    out.push_back('}');
    return;
  }
  out += "{\"$or\":[";
  bool first = true;
  size_t begin = 0;
  for (size_t i = 0; i < filters.size(); ++i) {
    if (filters[i].logic != LogicOp::or_ && i + 1 != filters.size()) continue;
    if (!first) out.push_back(',');
    first = false;
    out.push_back('{');
    serializeFilterGroup(out, filters, begin, i + 1);
    out.push_back('}');
    begin = i + 1;
  }
  out += "]}";
}

}  // namespace

void appendStatementString(std::string& out, std::string_view text) {
  appendEscaped(out, decodeStatementString(text));
}

void appendName(std::string& out, std::string_view text) { appendEscaped(out, text); }

void Value::formatTo(std::string& out) const {
  switch (tag) {
    case ValueTag::string: appendStatementString(out, str); break;
    case ValueTag::int_: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof(buf), i);
      out.append(buf, r.ptr);
      break;
    }
    case ValueTag::float_: appendDouble(out, f); break;
    case ValueTag::bool_: out += b ? "true" : "false"; break;
    case ValueTag::null: out += "null"; break;
    case ValueTag::array:
      out.push_back('[');
      for (size_t k = 0; k < items.size(); ++k) {
        if (k > 0) out += ", ";
        items[k].formatTo(out);
      }
      out.push_back(']');
      break;
  }
}

std::string_view toJsonOp(FilterOp op) {
  switch (op) {
    case FilterOp::eq: return "$eq";
    case FilterOp::ne: return "$ne";
    case FilterOp::gt: return "$gt";
    case FilterOp::gte: return "$gte";
    case FilterOp::lt: return "$lt";
    case FilterOp::lte: return "$lte";
    case FilterOp::regex: return "$regex";
    case FilterOp::in: return "$in";
    case FilterOp::contains: return "$contains";
    case FilterOp::starts_with: return "$startsWith";
    case FilterOp::exists: return "$exists";
    case FilterOp::between: return "$between";
  }
  return "$eq";
}

std::string_view toJsonOp(AggFunc func) {
  switch (func) {
    case AggFunc::count: return "$count";
    case AggFunc::sum: return "$sum";
    case AggFunc::avg: return "$avg";
    case AggFunc::min: return "$min";
    case AggFunc::max: return "$max";
  }
  return "$count";
}

std::string_view toString(OrderDir dir) { return dir == OrderDir::desc ? "desc" : "asc"; }

std::string QueryAST::toJson() const {
  std::string out;
  out.reserve(129);
  out += "{\"filter\":";
  appendFilter(out, filters);
  if (projection && !projection->empty()) appendNameList(out, "projection", *projection);
  if (order_by && !order_by->empty()) {
    out += ",\"orderBy\":";
    if (order_by->size() == 1) {
      appendSort(out, order_by->front());
    } else {
      out.push_back('[');
      for (size_t i = 0; i < order_by->size(); ++i) {
        if (i > 0) out.push_back(',');
        appendSort(out, (*order_by)[i]);
      }
      out.push_back(']');
    }
  }
  if (limit_val) {
    out += ",\"limit\":";
    appendUnsigned(out, *limit_val);
  }
  if (skip_val) {
    out += ",\"skip\":";
    appendUnsigned(out, *skip_val);
  }
  if (after_val) {
    out += ",\"after\":";
    appendStatementString(out, *after_val);
  }
  if (group_by && !group_by->empty()) appendNameList(out, "group_by", *group_by);
  if (aggregations && !aggregations->empty()) {
    out += ",\"aggregate\":{";
    for (size_t i = 0; i < aggregations->size(); ++i) {
      const AggregationExpr& a = (*aggregations)[i];
      if (i > 0) out.push_back(',');
      appendName(out, a.name);
      out += ":{\"";
      out += toJsonOp(a.func);
      out += "\":";
      if (a.field) {
        appendName(out, *a.field);
      } else {
        out += "true";
      }
      out.push_back('}');
    }
    out.push_back('}');
  }
  if (query_type == QueryType::count) out += ",\"count\":true";
  if (mutation) {
    out += ",\"mutation\":{\"type\":\"";
    switch (mutation->kind) {
      case MutationKind::insert: out += "insert"; break;
      case MutationKind::update: out += "update"; break;
      case MutationKind::delete_: out += "delete"; break;
    }
    out.push_back('"');
    if (mutation->kind != MutationKind::delete_) {
      out += ",\"payload\":\"";
      out += base64(mutation->payload);
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace orvane_client::orql::ast
