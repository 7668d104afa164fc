#include "db/src/query/query_helpers.h"

#include <cmath>
#include <variant>

namespace query::query_helpers {

namespace {

using bson::BsonDocument;
using bson::ValueKind;
using storage::field_extractor::FieldValueTag;

std::optional<BsonDocument> usable(std::string_view doc) {
  auto d = BsonDocument::init(doc);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// A field's value; a walk that meets bad bytes counts as missing.
std::optional<bson::Value> lookup(const BsonDocument& doc, std::string_view path) {
  auto r = doc.getNestedField(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

template <typename T>
bool compareOrdered(const T& a, const T& b, Operator op) {
  switch (op) {
    case Operator::eq: return a == b;
    case Operator::ne: return a != b;
    case Operator::gt: return a > b;
    case Operator::gte: return a >= b;
    case Operator::lt: return a < b;
    case Operator::lte: return a <= b;
    default: return false;
  }
}

bool isComparison(Operator op) {
  return op == Operator::eq || op == Operator::ne || op == Operator::gt || op == Operator::gte ||
         op == Operator::lt || op == Operator::lte;
}

bool compareDouble(double doc_value, const FieldValue& value, Operator op) {
  std::optional<double> v = value.toF64();
  if (!v || !isComparison(op)) return false;
  return compareOrdered(doc_value, *v, op);
}

bool compareString(std::string_view doc_value, const FieldValue& value, Operator op) {
  const std::string* s = value.getIf<std::string>();
  if (s == nullptr) return false;
  switch (op) {
    case Operator::contains: return doc_value.find(*s) != std::string_view::npos;
    case Operator::starts_with: return doc_value.starts_with(*s);
    default: return compareOrdered(doc_value, std::string_view(*s), op);
  }
}

bool compareBool(bool doc_value, const FieldValue& value, Operator op) {
  const bool* b = value.getIf<bool>();
  if (b == nullptr) return false;
  if (op == Operator::eq) return doc_value == *b;
  if (op == Operator::ne) return doc_value != *b;
  return false;
}

}  // namespace

bool compareInt64Value(int64_t doc_value, const FieldValue& value, Operator op) {
  if (!isComparison(op)) return false;
  switch (value.tag()) {
    case FieldValueTag::i64_val:
      return compareOrdered(doc_value, *value.getIf<int64_t>(), op);
    case FieldValueTag::i32_val:
      return compareOrdered(doc_value, int64_t{*value.getIf<int32_t>()}, op);
    case FieldValueTag::f64_val:
      return compareOrdered(static_cast<double>(doc_value), *value.getIf<double>(), op);
    case FieldValueTag::u64_val:
      if (doc_value < 0) return false;
      return compareOrdered(static_cast<uint64_t>(doc_value), *value.getIf<uint64_t>(), op);
    case FieldValueTag::u32_val:
      if (doc_value < 0) return false;
      return compareOrdered(static_cast<uint64_t>(doc_value), uint64_t{*value.getIf<uint32_t>()},
                            op);
    case FieldValueTag::string:
    case FieldValueTag::bool_val:
      return false;
  }
  return false;
}

bool compareBsonValue(const bson::Value& doc_value, const FieldValue& value, Operator op,
                      const Predicate& predicate) {
  switch (op) {
    case Operator::between:
      if (!predicate.upper_value) return false;
      return compareBsonValue(doc_value, value, Operator::gte, predicate) &&
             compareBsonValue(doc_value, *predicate.upper_value, Operator::lte, predicate);
    case Operator::regex: {
      if (!predicate.regex_pattern) return false;
      const std::string_view* s = doc_value.getIf<std::string_view>();
      return s != nullptr && query_engine::simpleRegexMatch(*s, *predicate.regex_pattern);
    }
    case Operator::in:
      if (!predicate.in_values) return false;
      for (const FieldValue& candidate : *predicate.in_values) {
        if (compareBsonValue(doc_value, candidate, Operator::eq, predicate)) return true;
      }
      return false;
    case Operator::exists:
      return false;  // decided by presence in matchesPredicate
    default:
      break;
  }
  switch (doc_value.kind()) {
    case ValueKind::double_:
      return compareDouble(*doc_value.getIf<double>(), value, op);
    case ValueKind::int32:
      return compareInt64Value(*doc_value.getIf<int32_t>(), value, op);
    case ValueKind::int64:
      return compareInt64Value(*doc_value.getIf<int64_t>(), value, op);
    case ValueKind::string:
      return compareString(*doc_value.getIf<std::string_view>(), value, op);
    case ValueKind::boolean:
      return compareBool(*doc_value.getIf<bool>(), value, op);
    default:
      return false;
  }
}

bool matchesPredicate(std::string_view doc, const Predicate& predicate) {
  std::optional<BsonDocument> d = usable(doc);
  if (!d) return false;
  std::optional<bson::Value> v = lookup(*d, predicate.field_name);
  if (predicate.op == Operator::exists) {
    const bool* b = predicate.value.getIf<bool>();
    bool want_present = b == nullptr || *b;
    return v.has_value() == want_present;
  }
  if (!v) return false;
  return compareBsonValue(*v, predicate.value, predicate.op, predicate);
}

bool matchesAllPredicates(std::string_view doc, const ParsedQuery& query) {
  for (const Predicate& p : query.predicates) {
    if (!matchesPredicate(doc, p)) return false;
  }
  if (query.or_predicates.empty()) return true;
  for (const auto& group : query.or_predicates) {
    bool all = true;
    for (const Predicate& p : group) {
      if (!matchesPredicate(doc, p)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

std::optional<double> bsonToF64(const bson::Value& v) {
  switch (v.kind()) {
    case ValueKind::double_: return *v.getIf<double>();
    case ValueKind::int32: return static_cast<double>(*v.getIf<int32_t>());
    case ValueKind::int64: return static_cast<double>(*v.getIf<int64_t>());
    default: return std::nullopt;
  }
}

namespace {

// -1 for a NaN with its sign bit set, 1 for any other NaN, 0 for a number.
int nanSide(double d) {
  if (!std::isnan(d)) return 0;
  return std::signbit(d) ? -1 : 1;
}

// The value when a sort orders it (a number, a string or a boolean). Any
// other kind equals every value, so a sort on one key places it with the
// missing ones, last: left among the others it would let the sort misplace
// them.
std::optional<bson::Value> sortable(std::optional<bson::Value> v) {
  if (!v) return v;
  switch (v->kind()) {
    case ValueKind::double_:
    case ValueKind::int32:
    case ValueKind::int64:
    case ValueKind::string:
    case ValueKind::boolean: return v;
    default: return std::nullopt;
  }
}

}  // namespace

Order compareBsonValues(const bson::Value& a, const bson::Value& b) {
  std::optional<double> fa = bsonToF64(a);
  std::optional<double> fb = bsonToF64(b);
  if (fa && fb) {
    // A NaN sorts where an F64 index keeps it, beyond every number on the
    // side of its sign bit and level with the NaNs there: a value that
    // orders with nothing would let a sort misplace every other document.
    const int sa = nanSide(*fa);
    const int sb = nanSide(*fb);
    if (sa != sb) return sa < sb ? Order::less : Order::greater;
    if (sa != 0 || *fa == *fb) return Order::equal;
    return *fa < *fb ? Order::less : Order::greater;
  }
  if (a.kind() == ValueKind::boolean && b.kind() == ValueKind::boolean) {
    bool x = *a.getIf<bool>();
    bool y = *b.getIf<bool>();
    if (x == y) return Order::equal;
    return !x ? Order::less : Order::greater;
  }
  if (a.kind() == ValueKind::string && b.kind() == ValueKind::string) {
    int c = a.getIf<std::string_view>()->compare(*b.getIf<std::string_view>());
    if (c == 0) return Order::equal;
    return c < 0 ? Order::less : Order::greater;
  }
  return Order::equal;
}

bool compareByField(std::string_view a, std::string_view b, std::string_view field,
                    bool ascending) {
  std::optional<BsonDocument> da = usable(a);
  if (!da) return false;
  std::optional<BsonDocument> db = usable(b);
  if (!db) return true;
  std::optional<bson::Value> va = sortable(lookup(*da, field));
  if (!va) return false;
  std::optional<bson::Value> vb = sortable(lookup(*db, field));
  if (!vb) return true;
  Order o = compareBsonValues(*va, *vb);
  return ascending ? o == Order::less : o == Order::greater;
}

bool equalOnField(std::string_view a, std::string_view b, std::string_view field) {
  std::optional<BsonDocument> da = usable(a);
  std::optional<BsonDocument> db = usable(b);
  if (!da || !db) return false;
  std::optional<bson::Value> va = lookup(*da, field);
  std::optional<bson::Value> vb = lookup(*db, field);
  return va && vb && compareBsonValues(*va, *vb) == Order::equal;
}

bool compareByMultiFields(std::string_view a, std::string_view b,
                          std::span<const SortSpec> specs) {
  std::optional<BsonDocument> da = usable(a);
  if (!da) return false;
  std::optional<BsonDocument> db = usable(b);
  if (!db) return true;
  for (const SortSpec& spec : specs) {
    std::optional<bson::Value> va = lookup(*da, spec.field);
    std::optional<bson::Value> vb = lookup(*db, spec.field);
    if (!va || !vb) continue;
    Order o = compareBsonValues(*va, *vb);
    if (o == Order::equal) continue;
    return spec.ascending ? o == Order::less : o == Order::greater;
  }
  return false;
}

utils::Result<std::string> applyProjection(std::string_view doc,
                                           std::span<const std::string> fields) {
  auto source = BsonDocument::init(doc);
  if (!source) return utils::fail(source.error());
  BsonDocument out = BsonDocument::empty();
  for (const std::string& name : fields) {
    auto v = source->getNestedField(name);
    if (!v) return utils::fail(v.error());
    if (!*v) continue;
    ORV_TRY(out.put(name, **v));
  }
  return out.release();
}

}  // namespace query::query_helpers
