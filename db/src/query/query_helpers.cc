#include "db/src/query/query_helpers.h"

#include <algorithm>
#include <bit>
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

// Adds to `bytes` the bytes the comparison may read: both strings for a
// search, the shorter one for a prefix or an order.
bool compareString(std::string_view doc_value, const FieldValue& value, Operator op,
                   uint64_t& bytes) {
  const std::string* s = value.getIf<std::string>();
  if (s == nullptr) return false;
  bytes += op == Operator::contains ? doc_value.size() + s->size()
                                    : std::min(doc_value.size(), s->size());
  switch (op) {
    case Operator::contains: return query_engine::containsText(doc_value, *s);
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

namespace {

// compareBsonValue, adding to `work` (when given) what the comparison
// costs: a unit per value compared and one per kBytesPerItem bytes of the
// strings it reads, so a condition whose cost grows with its operand or
// with the document's value is charged by that growth.
constexpr uint64_t kBytesPerItem = 64;

bool compareCounted(const bson::Value& doc_value, const FieldValue& value, Operator op,
                    const Predicate& predicate, uint64_t* work) {
  switch (op) {
    case Operator::between:
      if (!predicate.upper_value) return false;
      return compareCounted(doc_value, value, Operator::gte, predicate, work) &&
             compareCounted(doc_value, *predicate.upper_value, Operator::lte, predicate, work);
    case Operator::regex: {
      if (!predicate.regex_pattern) return false;
      const std::string_view* s = doc_value.getIf<std::string_view>();
      if (s == nullptr) return false;
      if (work != nullptr) {
        *work += 1 + (s->size() + predicate.regex_pattern->size()) / kBytesPerItem;
      }
      return query_engine::simpleRegexMatch(*s, *predicate.regex_pattern);
    }
    case Operator::in:
      if (!predicate.in_values) return false;
      for (const FieldValue& candidate : *predicate.in_values) {
        if (compareCounted(doc_value, candidate, Operator::eq, predicate, work)) return true;
      }
      return false;
    case Operator::exists:
      return false;  // decided by presence in matchesPredicate
    default:
      break;
  }
  if (work != nullptr) ++*work;
  switch (doc_value.kind()) {
    case ValueKind::double_:
      return compareDouble(*doc_value.getIf<double>(), value, op);
    case ValueKind::int32:
      return compareInt64Value(*doc_value.getIf<int32_t>(), value, op);
    case ValueKind::int64:
      return compareInt64Value(*doc_value.getIf<int64_t>(), value, op);
    case ValueKind::string: {
      uint64_t bytes = 0;
      const bool r = compareString(*doc_value.getIf<std::string_view>(), value, op, bytes);
      if (work != nullptr) *work += bytes / kBytesPerItem;
      return r;
    }
    case ValueKind::boolean:
      return compareBool(*doc_value.getIf<bool>(), value, op);
    default:
      return false;
  }
}

}  // namespace

bool compareBsonValue(const bson::Value& doc_value, const FieldValue& value, Operator op,
                      const Predicate& predicate) {
  return compareCounted(doc_value, value, op, predicate, nullptr);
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

namespace {
// What one step of a walk stands for when work is charged to the stop
// test: a step is a few hundred nanoseconds, an element read or a
// condition decided some tens.
constexpr uint64_t kItemsPerStep = 8;
}  // namespace

void chargeWork(uint64_t items) { ::common::cancel::charge(items / kItemsPerStep); }

Matcher::InSet::InSet(const std::vector<FieldValue>& values) {
  for (const FieldValue& x : values) {
    switch (x.tag()) {
      case FieldValueTag::string: strings_.push_back(*x.getIf<std::string>()); break;
      case FieldValueTag::bool_val: (*x.getIf<bool>() ? has_true_ : has_false_) = true; break;
      case FieldValueTag::i64_val: signed_.push_back(*x.getIf<int64_t>()); break;
      case FieldValueTag::i32_val: signed_.push_back(*x.getIf<int32_t>()); break;
      case FieldValueTag::u64_val: unsigned_.push_back(*x.getIf<uint64_t>()); break;
      case FieldValueTag::u32_val: unsigned_.push_back(*x.getIf<uint32_t>()); break;
      case FieldValueTag::f64_val:
        if (!std::isnan(*x.getIf<double>())) doubles_.push_back(*x.getIf<double>());
        break;
    }
    if (const std::optional<double> d = x.toF64(); d && !std::isnan(*d)) numbers_.push_back(*d);
  }
  auto sorted = [](auto& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    v.shrink_to_fit();
  };
  sorted(numbers_);
  sorted(doubles_);
  sorted(signed_);
  sorted(unsigned_);
  sorted(strings_);
  for (std::string_view x : strings_) longest_string_ = std::max(longest_string_, x.size());
  search_units_ = std::bit_width(values.size()) + 1;
}

bool Matcher::InSet::contains(const bson::Value& v, uint64_t& work) const {
  work += search_units_;
  auto in = [](const auto& sorted, const auto& x) {
    return std::binary_search(sorted.begin(), sorted.end(), x);
  };
  switch (v.kind()) {
    case ValueKind::double_: {
      const double d = *v.getIf<double>();
      return !std::isnan(d) && in(numbers_, d);
    }
    case ValueKind::int32:
    case ValueKind::int64: {
      const int64_t n = v.kind() == ValueKind::int32 ? int64_t{*v.getIf<int32_t>()}
                                                     : *v.getIf<int64_t>();
      return in(signed_, n) || (n >= 0 && in(unsigned_, static_cast<uint64_t>(n))) ||
             in(doubles_, static_cast<double>(n));
    }
    case ValueKind::string: {
      if (strings_.empty()) return false;
      // Each comparison of the search reads at most the shorter string.
      const std::string_view s = *v.getIf<std::string_view>();
      work += search_units_ * std::min(s.size(), longest_string_) / kBytesPerItem;
      return in(strings_, s);
    }
    case ValueKind::boolean:
      return *v.getIf<bool>() ? has_true_ : has_false_;
    default:
      return false;
  }
}

Matcher::Matcher(const ParsedQuery& query)
    : query_(query), unconditional_(query.predicates.empty() && query.or_predicates.empty()) {
  auto add = [&](const Predicate& p) {
    slots_.push_back(paths_.add(p.field_name));
    if (p.op == Operator::in && p.in_values) {
      in_sets_.emplace_back(std::in_place, *p.in_values);
    } else {
      in_sets_.emplace_back();
    }
  };
  for (const Predicate& p : query.predicates) add(p);
  for (const auto& group : query.or_predicates) {
    for (const Predicate& p : group) add(p);
  }
}

bool Matcher::holds(const Predicate& p, size_t i, bool usable, uint64_t& work) const {
  ++work;
  if (!usable) return false;
  const std::optional<bson::Value>& v = values_[slots_[i]];
  if (p.op == Operator::exists) {
    const bool* b = p.value.getIf<bool>();
    const bool want_present = b == nullptr || *b;
    return v.has_value() == want_present;
  }
  if (in_sets_[i]) return v && in_sets_[i]->contains(*v, work);
  return v && compareCounted(*v, p.value, p.op, p, &work);
}

namespace {
// The work of one document's conditions after which the stop test is asked
// before the next one: a few microseconds, so a document whose conditions
// each read a long value (many searches of one long text) is cut short
// within the stop's time like a walk of many small documents.
constexpr uint64_t kItemsPerLook = 128;
}  // namespace

bool Matcher::matches(std::string_view doc) {
  if (unconditional_) return true;
  // An unusable document satisfies no predicate, "$exists": false
  // included.
  const bool usable = BsonDocument::init(doc).has_value();
  uint64_t work = 0;
  if (usable) work = paths_.read(doc, values_).elements;
  // Charges the work so far and asks the stop test; true when the work is
  // to stop. The answer is then false, and the caller's walk, seeing the
  // stop (which stays said), answers Canceled rather than this.
  auto stop = [&] {
    if (work < kItemsPerLook) return false;
    chargeWork(work);
    work = 0;
    return ::common::cancel::requested();
  };
  size_t next = 0;
  bool result = true;
  for (const Predicate& p : query_.predicates) {
    if (!holds(p, next++, usable, work) || stop()) {
      result = false;
      break;
    }
  }
  if (result && !query_.or_predicates.empty()) {
    next = query_.predicates.size();
    result = false;
    for (const auto& group : query_.or_predicates) {
      bool all = true;
      for (size_t i = 0; i < group.size(); ++i) {
        if (!holds(group[i], next + i, usable, work)) {
          all = false;
          break;
        }
        if (stop()) return false;
      }
      if (all) {
        result = true;
        break;
      }
      if (stop()) return false;
      next += group.size();
    }
  }
  chargeWork(work);
  return result;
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

// The kinds a sort orders, in the order it puts them; every other kind
// ranks after them all.
constexpr int kNumber = 0;
constexpr int kString = 1;
constexpr int kBoolean = 2;
constexpr int kUnordered = 3;

int kindRank(const bson::Value& v) {
  switch (v.kind()) {
    case ValueKind::double_:
    case ValueKind::int32:
    case ValueKind::int64: return kNumber;
    case ValueKind::string: return kString;
    case ValueKind::boolean: return kBoolean;
    default: return kUnordered;
  }
}

// The value when a sort orders it (a number, a string or a boolean). Any
// other kind sorts with the missing ones, last in both directions.
std::optional<bson::Value> sortable(std::optional<bson::Value> v) {
  if (v && kindRank(*v) == kUnordered) return std::nullopt;
  return v;
}

}  // namespace

Order compareBsonValues(const bson::Value& a, const bson::Value& b) {
  const int ka = kindRank(a);
  const int kb = kindRank(b);
  if (ka != kb) return ka < kb ? Order::less : Order::greater;
  switch (ka) {
    case kNumber: {
      // A NaN sorts where an F64 index keeps it, beyond every number on the
      // side of its sign bit and level with the NaNs there: a value that
      // orders with nothing would let a sort misplace every other document.
      const double fa = *bsonToF64(a);
      const double fb = *bsonToF64(b);
      const int sa = nanSide(fa);
      const int sb = nanSide(fb);
      if (sa != sb) return sa < sb ? Order::less : Order::greater;
      if (sa != 0 || fa == fb) return Order::equal;
      return fa < fb ? Order::less : Order::greater;
    }
    case kString: {
      int c = a.getIf<std::string_view>()->compare(*b.getIf<std::string_view>());
      if (c == 0) return Order::equal;
      return c < 0 ? Order::less : Order::greater;
    }
    case kBoolean: {
      bool x = *a.getIf<bool>();
      bool y = *b.getIf<bool>();
      if (x == y) return Order::equal;
      return !x ? Order::less : Order::greater;
    }
    default:
      return Order::equal;
  }
}

namespace {

// The order of two usable documents on one sort key. A document lacking the
// key, or holding there a value no sort orders, comes after every one that
// holds an ordered value, in both directions, and level with the others
// like it. Each key so orders every document consistently, which a sort
// over several keys needs as much as a sort over one.
Order compareOnKey(const BsonDocument& a, const BsonDocument& b, std::string_view field,
                   bool ascending) {
  std::optional<bson::Value> va = sortable(lookup(a, field));
  std::optional<bson::Value> vb = sortable(lookup(b, field));
  if (!va || !vb) {
    if (va.has_value() == vb.has_value()) return Order::equal;
    return va ? Order::less : Order::greater;
  }
  const Order o = compareBsonValues(*va, *vb);
  if (ascending) return o;
  return static_cast<Order>(-static_cast<int>(o));
}

}  // namespace

bool compareByField(std::string_view a, std::string_view b, std::string_view field,
                    bool ascending) {
  std::optional<BsonDocument> da = usable(a);
  if (!da) return false;
  std::optional<BsonDocument> db = usable(b);
  if (!db) return true;
  return compareOnKey(*da, *db, field, ascending) == Order::less;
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
    const Order o = compareOnKey(*da, *db, spec.field, spec.ascending);
    if (o != Order::equal) return o == Order::less;
  }
  return false;
}

namespace {

// applyProjection by a lookup per name: what a read of all of them at once
// answers wherever it finds every lookup would succeed, and the failure a
// lookup meets elsewhere.
utils::Result<std::string> projectByLookups(std::string_view doc,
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

}  // namespace

utils::Result<std::string> applyProjection(std::string_view doc,
                                           std::span<const std::string> fields) {
  Projector projector(fields);
  return projector.apply(doc);
}

Projector::Projector(std::span<const std::string> fields) : fields_(fields) {
  slots_.reserve(fields.size());
  for (const std::string& name : fields) slots_.push_back(paths_.add(name));
}

utils::Result<std::string> Projector::apply(std::string_view doc) {
  const field_paths::FieldPaths::Walked walked = paths_.read(doc, values_);
  chargeWork(walked.elements + fields_.size());
  // Bad bytes (or an unusable document) where a name was still sought: a
  // lookup of that name fails, and says how.
  if (walked.cut) return projectByLookups(doc, fields_);
  BsonDocument out = BsonDocument::empty();
  for (size_t i = 0; i < fields_.size(); ++i) {
    const std::optional<bson::Value>& v = values_[slots_[i]];
    if (v) ORV_TRY(out.put(fields_[i], *v));
  }
  return out.release();
}

}  // namespace query::query_helpers
