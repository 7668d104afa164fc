#include "lib/orvane_client/orql/ast.h"

#include <openssl/evp.h>

#include <algorithm>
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

// Largest magnitude below which distinct integers stay distinct as doubles:
// the server compares a stored double with an integer operand as doubles.
constexpr int64_t kExactIntLimit = int64_t{1} << 53;
bool exactAsDouble(int64_t v) { return v >= -kExactIntLimit && v <= kExactIntLimit; }

// How two values of one operator on one field compare, for folding them:
// only values of one kind are ordered, and strings by their bytes (as the
// server compares them).
enum class Kind : uint8_t { none, integer, floating, string, boolean };

Kind kindOf(const Value& v) {
  switch (v.tag) {
    case ValueTag::int_: return Kind::integer;
    case ValueTag::float_: return std::isfinite(v.f) ? Kind::floating : Kind::none;
    case ValueTag::string: return Kind::string;
    case ValueTag::bool_: return Kind::boolean;
    default: return Kind::none;
  }
}

// -1, 0 or 1 as a is below, equal to or above b. REQUIRES: one kind, not
// boolean or none.
int compareValues(const Value& a, const Value& b) {
  switch (a.tag) {
    case ValueTag::int_: return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    case ValueTag::float_: return a.f < b.f ? -1 : a.f > b.f ? 1 : 0;
    default: {
      const int c = decodeStatementString(a.str).compare(decodeStatementString(b.str));
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
  }
}

std::string formatted(const Value& v) {
  std::string out;
  v.formatTo(out);
  return out;
}

// The conditions of one field within one group, at most one per operator
// (the operators are the keys of one JSON object). `nothing`: no document
// can meet them all.
struct FieldConditions {
  std::string_view field;
  std::vector<std::pair<FilterOp, const Value*>> ops;
  bool nothing = false;
};

// What two conditions with one operator on one field come to.
enum class Fold : uint8_t { keep_first, keep_second, nothing, refuse };

// Folds only where the result selects exactly the documents both select,
// under the server's comparison rules; anything else is refused.
Fold fold(FilterOp op, const Value& a, const Value& b) {
  if (formatted(a) == formatted(b)) return Fold::keep_first;
  const Kind k = kindOf(a);
  if (k == Kind::none || k != kindOf(b)) {
    // exists reads any operand but false as true.
    if (op != FilterOp::exists) return Fold::refuse;
  }
  switch (op) {
    case FilterOp::eq:
      // Distinct values of one kind: no value equals both. Integers beyond
      // 2^53 may meet as one double, so they are not folded.
      if (k == Kind::integer && !(exactAsDouble(a.i) && exactAsDouble(b.i))) return Fold::refuse;
      if (k == Kind::floating && a.f == b.f) return Fold::keep_first;  // 0.0 and -0.0
      if (k == Kind::string && compareValues(a, b) == 0) return Fold::keep_first;
      return Fold::nothing;
    case FilterOp::gt:
    case FilterOp::gte:
      if (k == Kind::boolean) return Fold::refuse;
      return compareValues(b, a) > 0 ? Fold::keep_second : Fold::keep_first;
    case FilterOp::lt:
    case FilterOp::lte:
      if (k == Kind::boolean) return Fold::refuse;
      return compareValues(b, a) < 0 ? Fold::keep_second : Fold::keep_first;
    case FilterOp::contains:
    case FilterOp::starts_with: {
      if (k != Kind::string) return Fold::refuse;
      const std::string x = decodeStatementString(a.str);
      const std::string y = decodeStatementString(b.str);
      const bool y_holds_x = op == FilterOp::contains ? y.find(x) != std::string::npos : y.starts_with(x);
      const bool x_holds_y = op == FilterOp::contains ? x.find(y) != std::string::npos : x.starts_with(y);
      if (y_holds_x) return Fold::keep_second;
      if (x_holds_y) return Fold::keep_first;
      // No text starts with two prefixes neither of which extends the other.
      return op == FilterOp::starts_with ? Fold::nothing : Fold::refuse;
    }
    case FilterOp::exists: {
      const auto wanted = [](const Value& v) { return v.tag != ValueTag::bool_ || v.b; };
      return wanted(a) == wanted(b) ? Fold::keep_first : Fold::nothing;
    }
    default: return Fold::refuse;  // ne, regex, in, between
  }
}

// The distinct fields of one group of conditions joined by and (in order
// of first appearance) with their conditions folded; the reason when two
// conditions of one field have no single form the server reads.
std::optional<std::string> collectGroup(const std::vector<FilterExpr>& filters, size_t begin,
                                        size_t end, std::vector<FieldConditions>& out) {
  for (size_t i = begin; i < end; ++i) {
    const FilterExpr& f = filters[i];
    auto field = std::find_if(out.begin(), out.end(),
                              [&](const FieldConditions& c) { return c.field == f.field; });
    if (field == out.end()) field = out.insert(out.end(), FieldConditions{f.field, {}, false});
    auto same = std::find_if(field->ops.begin(), field->ops.end(),
                             [&](const auto& o) { return o.first == f.op; });
    if (same == field->ops.end()) {
      field->ops.emplace_back(f.op, &f.value);
      continue;
    }
    switch (fold(f.op, *same->second, f.value)) {
      case Fold::keep_first: break;
      case Fold::keep_second: same->second = &f.value; break;
      case Fold::nothing: field->nothing = true; break;
      case Fold::refuse: {
        std::string why = "the two '";
        why += toJsonOp(f.op).substr(1);
        why += "' conditions on field '";
        why += f.field;
        why += "' cannot be sent as one query: give one of them";
        return why;
      }
    }
  }
  return std::nullopt;
}

// The members of one group: per field one object of operator members. A
// field whose conditions no document meets gets an empty value list, which
// the server reads as a condition nothing meets.
std::optional<std::string> serializeFilterGroup(std::string& out,
                                                const std::vector<FilterExpr>& filters,
                                                size_t begin, size_t end) {
  std::vector<FieldConditions> fields;
  if (auto why = collectGroup(filters, begin, end, fields)) return why;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendName(out, fields[i].field);
    if (fields[i].nothing) {
      out += ":{\"$in\":[]}";
      continue;
    }
    out += ":{";
    for (size_t j = 0; j < fields[i].ops.size(); ++j) {
      if (j > 0) out.push_back(',');
      out.push_back('"');
      out += toJsonOp(fields[i].ops[j].first);
      out += "\":";
      fields[i].ops[j].second->formatTo(out);
    }
    out.push_back('}');
  }
  return std::nullopt;
}

std::optional<std::string> appendFilter(std::string& out, const std::vector<FilterExpr>& filters) {
  bool has_or = false;
  for (const auto& f : filters) has_or = has_or || f.logic == LogicOp::or_;
  if (!has_or) {
    out.push_back('{');
    if (auto why = serializeFilterGroup(out, filters, 0, filters.size())) return why;
    out.push_back('}');
    return std::nullopt;
  }
  out += "{\"$or\":[";
  bool first = true;
  size_t begin = 0;
  for (size_t i = 0; i < filters.size(); ++i) {
    if (filters[i].logic != LogicOp::or_ && i + 1 != filters.size()) continue;
    if (!first) out.push_back(',');
    first = false;
    out.push_back('{');
    if (auto why = serializeFilterGroup(out, filters, begin, i + 1)) return why;
    out.push_back('}');
    begin = i + 1;
  }
  out += "]}";
  return std::nullopt;
}

// Aggregation names are the keys of one object.
std::optional<std::string> repeatedAggregationName(const std::vector<AggregationExpr>& aggs) {
  for (size_t i = 0; i < aggs.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (aggs[j].name != aggs[i].name) continue;
      std::string why = "the aggregation name '";
      why += aggs[i].name;
      why += "' is given twice";
      return why;
    }
  }
  return std::nullopt;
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

namespace {

// Appends the text to `out`; the reason (and a partial text) when the tree
// has none.
std::optional<std::string> writeJson(const QueryAST& q, std::string& out) {
  if (auto why = q.readJoinedToChange()) return why;
  out.reserve(129);
  out += "{\"filter\":";
  if (auto why = appendFilter(out, q.filters)) return why;
  if (q.projection && !q.projection->empty()) appendNameList(out, "projection", *q.projection);
  if (q.order_by && !q.order_by->empty()) {
    out += ",\"orderBy\":";
    if (q.order_by->size() == 1) {
      appendSort(out, q.order_by->front());
    } else {
      out.push_back('[');
      for (size_t i = 0; i < q.order_by->size(); ++i) {
        if (i > 0) out.push_back(',');
        appendSort(out, (*q.order_by)[i]);
      }
      out.push_back(']');
    }
  }
  if (q.limit_val) {
    out += ",\"limit\":";
    appendUnsigned(out, *q.limit_val);
  }
  if (q.skip_val) {
    out += ",\"skip\":";
    appendUnsigned(out, *q.skip_val);
  }
  if (q.after_val) {
    out += ",\"after\":";
    appendStatementString(out, *q.after_val);
  }
  if (q.group_by && !q.group_by->empty()) appendNameList(out, "group_by", *q.group_by);
  if (q.aggregations && !q.aggregations->empty()) {
    if (auto why = repeatedAggregationName(*q.aggregations)) return why;
    out += ",\"aggregate\":{";
    for (size_t i = 0; i < q.aggregations->size(); ++i) {
      const AggregationExpr& a = (*q.aggregations)[i];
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
  if (q.query_type == QueryType::count) out += ",\"count\":true";
  if (q.mutation) {
    out += ",\"mutation\":{\"type\":\"";
    switch (q.mutation->kind) {
      case MutationKind::insert: out += "insert"; break;
      case MutationKind::update: out += "update"; break;
      case MutationKind::delete_: out += "delete"; break;
    }
    out.push_back('"');
    if (q.mutation->kind != MutationKind::delete_) {
      out += ",\"payload\":\"";
      out += base64(q.mutation->payload);
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back('}');
  // The server's reader refuses such a text, and must not be sent one.
  if (!utils::utf8::isValid(out)) return "the statement holds text that is not UTF-8";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> QueryAST::readJoinedToChange() const {
  if (!mutation) return std::nullopt;
  std::string_view read;
  if (query_type == QueryType::count) {
    read = "count()";
  } else if (aggregations) {
    read = "aggregate()";
  } else if (group_by) {
    read = "groupBy()";
  } else if (projection) {
    read = "pluck()";
  } else {
    return std::nullopt;
  }
  std::string_view change;
  switch (mutation->kind) {
    case MutationKind::insert: change = "insert()"; break;
    case MutationKind::update: change = "set()"; break;
    case MutationKind::delete_: change = "delete()"; break;
  }
  std::string why(read);
  why += " cannot be joined to ";
  why += change;
  why += ": a statement that reads never changes documents; run the ";
  why += change;
  why += " without the ";
  why += read;
  return why;
}

std::optional<std::string> QueryAST::refusal() const {
  std::string scratch;
  return writeJson(*this, scratch);
}

utils::Result<std::string> QueryAST::toJson() const {
  std::string out;
  if (writeJson(*this, out)) return utils::fail(utils::Error::InvalidQuery);
  return out;
}

}  // namespace orvane_client::orql::ast
