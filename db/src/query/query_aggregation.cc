#include "db/src/query/query_aggregation.h"

#include <algorithm>
#include <bit>
#include <cassert>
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
constexpr char kTypeNull = 0x0A;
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

template <typename T>
void appendFixed(std::string& out, T v) {
  const size_t at = out.size();
  out.append(sizeof(T), '\0');
  utils::coding::encodeFixed<T>(reinterpret_cast<uint8_t*>(out.data() + at), v);
}

// A whole text read as a decimal number ("12.5", "-3", "1e3", "+.5"): at
// most one sign, then digits with an optional point and exponent; no
// hexadecimal, infinity or NaN spellings.
std::optional<double> parseDecimal(std::string_view s) {
  const bool negative = s.starts_with('-');
  if (negative || s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) {
    return std::nullopt;
  }
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -d : d;
}

// The tags that start each part of a group's identity. A part is its tag,
// then (by tag) nothing, 8 bytes, one byte, or a 4-byte length and as many
// bytes, so the parts of an identity read back one by one and two
// identities are equal only when every value is.
constexpr char kPartMissing = 'm';
constexpr char kPartNull = 'z';
constexpr char kPartInteger = 'i';   // a number equal to an int64: that int64
constexpr char kPartFraction = 'f';  // any other number but a NaN: its bits
constexpr char kPartNaN = 'n';       // the side of its sign bit
constexpr char kPartString = 's';
constexpr char kPartBoolean = 'b';
constexpr char kPartOther = 'o';  // the kind, then the value's element bytes

// Every int64 is below this, and every double of smaller magnitude that is
// a whole number is an int64.
constexpr double kInt64Limit = 0x1p63;

void appendNumber(std::string& out, double d) {
  if (std::isnan(d)) {
    out.push_back(kPartNaN);
    out.push_back(std::signbit(d) ? '-' : '+');
  } else if (d >= -kInt64Limit && d < kInt64Limit && std::trunc(d) == d) {
    // -0.0 lands here too: it equals 0 as the comparisons see it.
    out.push_back(kPartInteger);
    appendFixed<int64_t>(out, static_cast<int64_t>(d));
  } else {
    out.push_back(kPartFraction);
    appendFixed<uint64_t>(out, std::bit_cast<uint64_t>(d));
  }
}

void appendBytes(std::string& out, std::string_view bytes) {
  appendFixed<uint32_t>(out, static_cast<uint32_t>(bytes.size()));
  out += bytes;
}

void appendPart(std::string& out, const std::optional<bson::Value>& value) {
  if (!value) {
    out.push_back(kPartMissing);
    return;
  }
  const bson::Value& v = *value;
  switch (v.kind()) {
    case ValueKind::int32:
      out.push_back(kPartInteger);
      appendFixed<int64_t>(out, *v.getIf<int32_t>());
      return;
    case ValueKind::int64:
      out.push_back(kPartInteger);
      appendFixed<int64_t>(out, *v.getIf<int64_t>());
      return;
    case ValueKind::double_:
      appendNumber(out, *v.getIf<double>());
      return;
    case ValueKind::string:
      out.push_back(kPartString);
      appendBytes(out, *v.getIf<std::string_view>());
      return;
    case ValueKind::boolean:
      out.push_back(kPartBoolean);
      out.push_back(*v.getIf<bool>() ? '1' : '0');
      return;
    case ValueKind::null:
      out.push_back(kPartNull);
      return;
    default: {
      // The value's own bytes, as an element of an otherwise empty
      // document: equal bytes of one kind are one value.
      BsonDocument one;
      if (!one.put("", v)) {
        out.push_back(kPartMissing);
        return;
      }
      out.push_back(kPartOther);
      out.push_back(static_cast<char>(v.kind()));
      appendBytes(out, one.data());
      return;
    }
  }
}

using Values = std::vector<std::optional<bson::Value>>;

// The identity of a group: one part per group-by field, whose values (in
// the document being fed) sit at `fields` in `values`; empty without a
// group-by list.
void identity(std::string& out, const Values& values, const std::vector<size_t>& fields) {
  out.clear();
  for (size_t f : fields) appendPart(out, values[f]);
}

// The key document of a new group: each group-by field's value under the
// field's name, a missing one left out.
utils::Result<std::string> keyDocument(const Values& values, const std::vector<size_t>& fields,
                                       const std::vector<std::string>& group_by) {
  BsonDocument key;
  for (size_t i = 0; i < group_by.size(); ++i) {
    if (const auto& v = values[fields[i]]) ORV_TRY(key.put(group_by[i], *v));
  }
  return key.release();
}

// The number an aggregate reads from a field's value: integers and doubles
// as they are, a string when its whole text is a decimal number; else
// nothing.
AggregateInput extractInput(const std::optional<bson::Value>& v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case ValueKind::int32: return int64_t{*v->getIf<int32_t>()};
    case ValueKind::int64: return *v->getIf<int64_t>();
    case ValueKind::double_: return *v->getIf<double>();
    case ValueKind::string:
      if (auto d = parseDecimal(*v->getIf<std::string_view>())) return *d;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

double resultToF64(const AggregateResult& r) {
  switch (r.kind()) {
    case AggregateResult::Kind::int_: return static_cast<double>(std::get<int64_t>(r.v));
    case AggregateResult::Kind::float_: return std::get<double>(r.v);
    case AggregateResult::Kind::string: return 0.0;
  }
  return 0.0;
}

// The value a sort orders at top-level field `field` of a key document:
// a number, a string or a boolean; nothing for any other kind or none.
std::optional<bson::Value> sortedValue(std::string_view key, std::string_view field) {
  auto doc = BsonDocument::init(key);
  if (!doc) return std::nullopt;
  auto r = doc->getField(field);
  if (!r || !*r) return std::nullopt;
  switch ((*r)->kind()) {
    case ValueKind::int32:
    case ValueKind::int64:
    case ValueKind::double_:
    case ValueKind::string:
    case ValueKind::boolean: return **r;
    default: return std::nullopt;
  }
}

uint64_t decimalDigits(size_t n) {
  uint64_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// What a standard allocator adds to each block it hands out, at least.
constexpr uint64_t kAllocOverhead = 16;
// What a std::string holds beside itself: nothing while its text fits
// inside it.
uint64_t heapBytes(const std::string& s) {
  static const size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? s.capacity() + 1 + kAllocOverhead : 0;
}
// A node of the identity map: its entry, the next node and the cached
// hash, as one block; and about two bucket pointers per node, as the map
// doubles its buckets when it fills them.
constexpr uint64_t kMapNodeBytes =
    sizeof(std::pair<const std::string_view, size_t>) + 2 * sizeof(void*) + kAllocOverhead +
    2 * sizeof(void*);

}  // namespace

Aggregation::Aggregation(const ParsedQuery& query, uint64_t max_bytes)
    : query_(query), max_bytes_(max_bytes), match_(query), result_bytes_(kResultFixedBytes) {
  group_fixed_bytes_ = kGroupFixedBytes;
  spec_slots_.reserve(query_.aggregations.size());
  spec_fields_.reserve(query_.aggregations.size());
  for (const auto& spec : query_.aggregations) {
    auto [it, fresh] = slot_by_name_.try_emplace(spec.name, slots_.size());
    if (fresh) slots_.push_back(Slot{spec.name, spec.function});
    spec_slots_.push_back(it->second);
    spec_fields_.push_back(spec.field_name ? paths_.add(*spec.field_name)
                                           : field_paths::FieldPaths::kNone);
    // Every spec writes its value, also one sharing a name.
    group_fixed_bytes_ += kValueFixedBytes + spec.name.size();
  }
  if (query_.group_by_fields) {
    group_fields_.reserve(query_.group_by_fields->size());
    for (const std::string& field : *query_.group_by_fields) {
      group_fields_.push_back(paths_.add(field));
    }
  }
  // The tables count first: a query naming more than the bound holds is
  // refused before it reads a document.
  held_bytes_ = paths_.heldBytes() + paths_.size() * sizeof(std::optional<bson::Value>) +
                slot_by_name_.size() * kMapNodeBytes +
                slots_.capacity() * sizeof(Slot) +
                (spec_slots_.capacity() + spec_fields_.capacity() + group_fields_.capacity()) *
                    sizeof(size_t);
  over_ = held_bytes_ > max_bytes_;
}

uint64_t Aggregation::groupHeldBytes(const std::string& id, const std::string& key) const {
  // The group in its deque, its strings' own blocks, its accumulators, its
  // node in the identity map, and its place in the list toBson orders and
  // in the buffer that list's sort uses.
  return sizeof(Group) + heapBytes(id) + heapBytes(key) +
         slots_.size() * sizeof(AccumulatorState) + kMapNodeBytes + 2 * sizeof(size_t);
}

void Aggregation::process(std::string_view doc) {
  if (overBound()) return;
  // OR groups are honoured like everywhere else in the query language, so
  // an aggregation sees exactly the documents the same query selects.
  if (!match_.matches(doc)) return;
  query_helpers::chargeWork(paths_.read(doc, values_).elements + spec_slots_.size());
  identity(id_buf_, values_, group_fields_);
  auto it = index_.find(std::string_view(id_buf_));
  size_t slot;
  if (it == index_.end()) {
    Group group{id_buf_, {}};
    if (query_.group_by_fields) {
      auto key = keyDocument(values_, group_fields_, *query_.group_by_fields);
      if (!key) {
        failed_ = key.error();
        return;
      }
      group.key = std::move(*key);
      group.key.shrink_to_fit();
    }
    const uint64_t result_bytes = result_bytes_ + group_fixed_bytes_ + group.key.size();
    const uint64_t held_bytes = held_bytes_ + groupHeldBytes(group.id, group.key);
    if (result_bytes > max_bytes_ || held_bytes > max_bytes_) {
      over_ = true;
      return;
    }
    result_bytes_ = result_bytes;
    held_bytes_ = held_bytes;
    slot = groups_.size();
    groups_.push_back(std::move(group));
    for (const Slot& s : slots_) states_.push_back(AccumulatorState::init(s.function));
    index_.emplace(groups_.back().id, slot);
  } else {
    slot = it->second;
  }
  // Without predicates an unusable document still forms a group; it just
  // feeds no values.
  const size_t first = slot * slots_.size();
  for (size_t i = 0; i < spec_slots_.size(); ++i) {
    const size_t field = spec_fields_[i];
    states_[first + spec_slots_[i]].accumulate(
        field == field_paths::FieldPaths::kNone ? AggregateInput() : extractInput(values_[field]));
  }
}

size_t Aggregation::slotOf(std::string_view name) const {
  auto it = slot_by_name_.find(name);
  return it == slot_by_name_.end() ? slots_.size() : it->second;
}

utils::Result<std::string> Aggregation::toBson() const {
  if (failed_) return utils::fail(*failed_);
  if (over_) return utils::fail(utils::Error::ReplyTooLarge);
  const size_t width = slots_.size();
  std::vector<size_t> order(groups_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;

  if (query_.sort_field) {
    const std::string& sort = *query_.sort_field;
    const bool asc = query_.sort_ascending;
    const bool by_key = query_.group_by_fields &&
                        std::find(query_.group_by_fields->begin(), query_.group_by_fields->end(),
                                  sort) != query_.group_by_fields->end();
    const size_t slot = slotOf(sort);
    auto less = [&](size_t a, size_t b) {
      if (by_key) {
        // As a sort of documents orders them: groups without an ordered
        // value there come last in both directions.
        const std::optional<bson::Value> va = sortedValue(groups_[a].key, sort);
        const std::optional<bson::Value> vb = sortedValue(groups_[b].key, sort);
        if (!va || !vb) return va.has_value() && !vb.has_value();
        const query_helpers::Order o = query_helpers::compareBsonValues(*va, *vb);
        return asc ? o == query_helpers::Order::less : o == query_helpers::Order::greater;
      }
      if (slot == width) return false;
      const double fa = resultToF64(states_[a * width + slot].finalize());
      const double fb = resultToF64(states_[b * width + slot].finalize());
      return asc ? query_engine::beforeInTotalOrder(fa, fb)
                 : query_engine::beforeInTotalOrder(fb, fa);
    };
    query_helpers::mergeSort(order, less);
  }

  // The result's exact size first, so that a result too large is refused
  // before any of it is written, and the one buffer it is written into
  // never grows (a growing buffer would hold up to twice its bytes).
  uint64_t values_size = 4 + 1;
  for (const auto& spec : query_.aggregations) values_size += kValueFixedBytes + spec.name.size();
  uint64_t size = kResultFixedBytes;
  for (size_t i = 0; i < order.size(); ++i) {
    size += 1 + decimalDigits(i) + 1 + 4 + (1 + 4) + (1 + 7 + values_size) + 1;
    if (query_.group_by_fields) size += groups_[order[i]].key.size();
  }
  if (size > max_bytes_) return utils::fail(utils::Error::ReplyTooLarge);
  if (size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return utils::fail(utils::Error::DocumentTooLarge);
  }

  std::string out;
  out.reserve(size);
  out.append(4, '\0');
  out.push_back(kTypeArray);
  out.append("groups", 7);
  const size_t array_at = out.size();
  out.append(4, '\0');
  for (size_t i = 0; i < order.size(); ++i) {
    const size_t g = order[i];
    out.push_back(kTypeDocument);
    out += std::to_string(i);
    out.push_back('\0');
    const size_t group_at = out.size();
    out.append(4, '\0');
    if (query_.group_by_fields) {
      out.push_back(kTypeDocument);
      out.append("key", 4);
      out += groups_[g].key;
    } else {
      out.push_back(kTypeNull);
      out.append("key", 4);
    }
    BsonDocument values;
    for (size_t s = 0; s < query_.aggregations.size(); ++s) {
      const std::string& name = query_.aggregations[s].name;
      const AggregateResult r = states_[g * width + spec_slots_[s]].finalize();
      if (r.kind() == AggregateResult::Kind::int_) {
        ORV_TRY(values.putInt64(name, std::get<int64_t>(r.v)));
      } else {
        ORV_TRY(values.putDouble(name, resultToF64(r)));
      }
    }
    out.push_back(kTypeDocument);
    out.append("values", 7);
    out += values.data();
    out.push_back('\0');
    putLength(out, group_at);
  }
  out.push_back('\0');
  putLength(out, array_at);
  out.push_back(kTypeInt32);
  out.append("total_groups", 13);
  appendFixed<int32_t>(out, static_cast<int32_t>(order.size()));
  out.push_back('\0');
  assert(out.size() == size);
  putLength(out, 0);
  return out;
}

}  // namespace query::query_aggregation
