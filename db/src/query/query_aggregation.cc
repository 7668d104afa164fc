#include "db/src/query/query_aggregation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "db/src/query/query_helpers.h"
#include "lib/bson/document.h"
#include "lib/utils/coding.h"

namespace query::query_aggregation {

namespace {

using bson::BsonDocument;
using bson::ValueKind;
using query_engine::AggregateInput;
using query_engine::AggregateResult;

// BSON element types the result is written with.
constexpr char kTypeDocument = 0x03;
constexpr char kTypeArray = 0x04;
constexpr char kTypeInt32 = 0x10;
// The result's bytes besides its groups: its length, the "groups" array's
// element head, length and end, the "total_groups" element, the end.
constexpr uint64_t kResultFixedBytes = 4 + 1 + 7 + 4 + 1 + 1 + 13 + 4 + 1;
// A group's least bytes besides its key and values: its array element's
// type and one-digit name, the group's length and end, the "key" and
// "values" element heads, the values document's length and end.
constexpr uint64_t kGroupFixedBytes = 1 + 2 + 4 + 1 + 5 + 8 + 5;
// A value's least bytes besides its name: type, name end, eight bytes.
constexpr uint64_t kValueFixedBytes = 1 + 1 + 8;

void putLength(std::string& out, size_t at) {
  utils::coding::encodeFixed<int32_t>(reinterpret_cast<uint8_t*>(out.data() + at),
                                      static_cast<int32_t>(out.size() - at));
}

// Group keys hold doubles in plain notation; a value whose plain form is
// longer than this (very large or very small magnitudes) is keyed as "0".
constexpr size_t kMaxDoubleKeyText = 64;

// A whole text read as a decimal number ("12.5", "-3", "1e3", "+.5"); no
// hexadecimal, infinity or NaN spellings.
std::optional<double> parseDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '.')) {
    return std::nullopt;
  }
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return d;
}

void appendDoubleKey(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  std::array<char, kMaxDoubleKeyText> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  if (r.ec != std::errc()) {
    out += "0";
    return;
  }
  out.append(buf.data(), r.ptr);
}

void appendKeyPart(std::string& out, const BsonDocument& doc, std::string_view field) {
  auto r = doc.getNestedField(field);
  if (!r || !*r) {
    out += "null";
    return;
  }
  const bson::Value& v = **r;
  std::array<char, 24> buf;
  switch (v.kind()) {
    case ValueKind::string:
      out += *v.getIf<std::string_view>();
      return;
    case ValueKind::int32: {
      auto e = std::to_chars(buf.data(), buf.data() + buf.size(), *v.getIf<int32_t>());
      out.append(buf.data(), e.ptr);
      return;
    }
    case ValueKind::int64: {
      auto e = std::to_chars(buf.data(), buf.data() + buf.size(), *v.getIf<int64_t>());
      out.append(buf.data(), e.ptr);
      return;
    }
    case ValueKind::double_:
      appendDoubleKey(out, *v.getIf<double>());
      return;
    case ValueKind::boolean:
      out += *v.getIf<bool>() ? "true" : "false";
      return;
    default:
      out += "null";
      return;
  }
}

void buildGroupKey(std::string& out, std::string_view doc,
                   const std::optional<std::vector<std::string>>& group_by) {
  out.clear();
  if (!group_by) {
    out = "_default";
    return;
  }
  auto d = BsonDocument::init(doc);
  if (!d) {
    out = "_error";
    return;
  }
  for (size_t i = 0; i < group_by->size(); ++i) {
    if (i > 0) out.push_back('|');
    appendKeyPart(out, *d, (*group_by)[i]);
  }
}

// The number an aggregate reads from a field: integers and doubles as they
// are, a string when its whole text is a decimal number; else nothing.
AggregateInput extractInput(const BsonDocument& doc, const std::optional<std::string>& field) {
  if (!field) return std::nullopt;
  auto r = doc.getNestedField(*field);
  if (!r || !*r) return std::nullopt;
  const bson::Value& v = **r;
  switch (v.kind()) {
    case ValueKind::int32: return int64_t{*v.getIf<int32_t>()};
    case ValueKind::int64: return *v.getIf<int64_t>();
    case ValueKind::double_: return *v.getIf<double>();
    case ValueKind::string:
      if (auto d = parseDecimal(*v.getIf<std::string_view>())) return *d;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The part at `index` of a key split at "|"; the whole key when it has fewer
// parts.
std::string_view keyPart(std::string_view key, size_t index) {
  std::string_view rest = key;
  for (size_t i = 0; i < index; ++i) {
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return key;
    rest.remove_prefix(bar + 1);
  }
  return rest.substr(0, rest.find('|'));
}

double resultToF64(const std::optional<AggregateResult>& r) {
  if (!r) return 0.0;
  switch (r->kind()) {
    case AggregateResult::Kind::int_: return static_cast<double>(std::get<int64_t>(r->v));
    case AggregateResult::Kind::float_: return std::get<double>(r->v);
    case AggregateResult::Kind::string: return 0.0;
  }
  return 0.0;
}

// The "key" document: the key split at "|" from the left over the group-by
// fields; the field that finds no further "|" takes the rest and later
// fields get no entry.
utils::Result<void> putKeyDocument(BsonDocument& group, std::string_view key,
                                   const std::optional<std::vector<std::string>>& group_by) {
  if (!group_by) return group.putNull("key");
  BsonDocument parts;
  std::string_view rest = key;
  for (const std::string& field : *group_by) {
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos) {
      ORV_TRY(parts.putString(field, rest));
      break;
    }
    ORV_TRY(parts.putString(field, rest.substr(0, bar)));
    rest.remove_prefix(bar + 1);
  }
  return group.putDocument("key", parts);
}

}  // namespace

std::string computeGroupKey(std::string_view doc,
                            const std::optional<std::vector<std::string>>& group_by) {
  std::string key;
  buildGroupKey(key, doc, group_by);
  return key;
}

Aggregation::Aggregation(const ParsedQuery& query, uint64_t max_bytes)
    : query_(query),
      max_bytes_(max_bytes),
      group_fixed_bytes_(groupFixedBytes()),
      result_bytes_(kResultFixedBytes) {}

uint64_t Aggregation::groupFixedBytes() const {
  uint64_t bytes = kGroupFixedBytes;
  // The key document: at least its length, end and the first field's
  // element around its part.
  if (query_.group_by_fields && !query_.group_by_fields->empty()) {
    bytes += 5 + 1 + query_.group_by_fields->front().size() + 1 + 4 + 1;
  }
  // Specs sharing a name share one value.
  std::vector<std::string_view> names;
  for (const auto& spec : query_.aggregations) {
    if (std::find(names.begin(), names.end(), spec.name) != names.end()) continue;
    names.push_back(spec.name);
    bytes += kValueFixedBytes + spec.name.size();
  }
  return bytes;
}

void Aggregation::process(std::string_view doc) {
  if (over_) return;
  // OR groups are honoured like everywhere else in the query language, so
  // an aggregation sees exactly the documents the same query selects.
  if (!query_helpers::matchesAllPredicates(doc, query_)) return;
  buildGroupKey(key_buf_, doc, query_.group_by_fields);
  auto it = index_.find(std::string_view(key_buf_));
  size_t slot;
  if (it == index_.end()) {
    // Without a group-by list the key is not in the result, and there are
    // two groups at most.
    result_bytes_ += group_fixed_bytes_ + (query_.group_by_fields ? key_buf_.size() : 0);
    if (result_bytes_ > max_bytes_) {
      over_ = true;
      return;
    }
    slot = groups_.size();
    groups_.push_back(Group{key_buf_, GroupAccumulator()});
    index_.emplace(groups_.back().key, slot);
  } else {
    slot = it->second;
  }
  GroupAccumulator& acc = groups_[slot].acc;
  // Without predicates an unusable document still forms a group; it just
  // feeds no values.
  auto d = BsonDocument::init(doc);
  for (const auto& spec : query_.aggregations) {
    AggregateInput value = d ? extractInput(*d, spec.field_name) : std::nullopt;
    acc.update(spec.name, spec.function, value);
  }
}

utils::Result<std::string> Aggregation::toBson() const {
  if (over_) return utils::fail(utils::Error::ReplyTooLarge);
  std::vector<const Group*> order;
  order.reserve(groups_.size());
  for (const Group& g : groups_) order.push_back(&g);

  if (query_.sort_field) {
    const std::string& sort = *query_.sort_field;
    const bool asc = query_.sort_ascending;
    std::optional<size_t> key_index;
    if (query_.group_by_fields) {
      for (size_t i = 0; i < query_.group_by_fields->size(); ++i) {
        if ((*query_.group_by_fields)[i] == sort) {
          key_index = i;
          break;
        }
      }
    }
    auto less = [&](const Group* a, const Group* b) {
      if (key_index) {
        std::string_view pa = keyPart(a->key, *key_index);
        std::string_view pb = keyPart(b->key, *key_index);
        std::optional<double> fa = parseDecimal(pa);
        std::optional<double> fb = parseDecimal(pb);
        if (fa && fb) return asc ? *fa < *fb : *fa > *fb;
        return asc ? pa < pb : pa > pb;
      }
      double va = resultToF64(a->acc.getResult(sort));
      double vb = resultToF64(b->acc.getResult(sort));
      return asc ? va < vb : va > vb;
    };
    query_helpers::mergeSort(order, less);
  }

  // Written straight into the one buffer that is the result: each group
  // as it is made, the lengths once they are known.
  std::string out(4, '\0');
  out.push_back(kTypeArray);
  out.append("groups", 7);
  const size_t array_at = out.size();
  out.append(4, '\0');
  for (size_t i = 0; i < order.size(); ++i) {
    BsonDocument group;
    ORV_TRY(putKeyDocument(group, order[i]->key, query_.group_by_fields));
    BsonDocument values;
    for (const auto& spec : query_.aggregations) {
      std::optional<AggregateResult> r = order[i]->acc.getResult(spec.name);
      if (!r) {
        ORV_TRY(values.putNull(spec.name));
      } else if (r->kind() == AggregateResult::Kind::int_) {
        ORV_TRY(values.putInt64(spec.name, std::get<int64_t>(r->v)));
      } else if (r->kind() == AggregateResult::Kind::float_) {
        ORV_TRY(values.putDouble(spec.name, std::get<double>(r->v)));
      } else {
        ORV_TRY(values.putString(spec.name, std::get<std::string>(r->v)));
      }
    }
    ORV_TRY(group.putDocument("values", values));
    out.push_back(kTypeDocument);
    out += std::to_string(i);
    out.push_back('\0');
    out += group.data();
    if (out.size() > max_bytes_) return utils::fail(utils::Error::ReplyTooLarge);
  }
  out.push_back('\0');
  putLength(out, array_at);
  out.push_back(kTypeInt32);
  out.append("total_groups", 13);
  out.append(4, '\0');
  utils::coding::encodeFixed<int32_t>(reinterpret_cast<uint8_t*>(out.data() + out.size() - 4),
                                      static_cast<int32_t>(order.size()));
  out.push_back('\0');
  if (out.size() > max_bytes_) return utils::fail(utils::Error::ReplyTooLarge);
  if (out.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return utils::fail(utils::Error::DocumentTooLarge);
  }
  putLength(out, 0);
  return out;
}

}  // namespace query::query_aggregation
