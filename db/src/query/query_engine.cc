#include "db/src/query/query_engine.h"

#include <string.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "db/src/query/field_paths.h"
#include "lib/utils/coding.h"
#include "lib/utils/json.h"

namespace query::query_engine {

namespace {

using utils::json::Member;
using utils::json::NumberKind;
using Json = utils::json::Value;

// Longest "$regex" pattern that can match anything; longer ones match
// nothing, which bounds the work a client can ask for.
constexpr size_t kMaxRegexPattern = 256;

// The keys that may carry the projection, in the order they are consulted.
constexpr std::string_view kProjectionKeys[] = {"select", "$select", "pluck", "$pluck",
                                                "projection"};

// g++ 12 under ASan takes the move of a FieldValue holding a number for a
// read of an unset std::string: a known false positive of its std::variant.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// A JSON value as a comparison value: booleans, integers that fit 64 bits,
// finite floats and strings. Everything else has none and drops the
// condition that needed it.
std::optional<FieldValue> toFieldValue(const Json& j) {
  switch (j.kind()) {
    case utils::json::Kind::Bool:
      return FieldValue(j.asBool());
    case utils::json::Kind::Number:
      if (j.numberKind() == NumberKind::Int) return FieldValue(j.asInt());
      if (j.numberKind() == NumberKind::Float) return FieldValue(j.asDouble());
      return std::nullopt;
    case utils::json::Kind::String:
      return FieldValue(j.asString());
    default:
      return std::nullopt;
  }
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A document key in base 16: an optional "+", hexadecimal digits, single
// "_" separators between digits. Nothing on any other text or on overflow.
std::optional<DocKey> parseHexKey(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  DocKey v = 0;
  bool prev_underscore = false;
  for (char c : s) {
    if (c == '_') {
      if (prev_underscore) return std::nullopt;
      prev_underscore = true;
      continue;
    }
    prev_underscore = false;
    const auto d = utils::coding::parseHex<uint8_t>(std::string_view(&c, 1));
    if (!d) return std::nullopt;
    if (v >> 124 != 0) return std::nullopt;  // one more digit would overflow
    v = (v << 4) | static_cast<DocKey>(*d);
  }
  return v;
}

// The memory of the query being built, counted against its bound. Each
// element added to a list is counted twice its size, as a list grows by
// doubling; each text at its heap block.
class Room {
 public:
  explicit Room(uint64_t max) : left_(max) {}

  // False, and full from then on, when `bytes` more do not fit.
  bool take(uint64_t bytes) {
    if (full_ || bytes > left_) {
      full_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  bool full() const { return full_; }

  static uint64_t text(const std::string& s) {
    static const size_t kInline = std::string().capacity();
    return s.capacity() > kInline ? s.capacity() + 1 + kAllocatorOverhead : 0;
  }
  static uint64_t value(const FieldValue& v) {
    const auto* s = v.getIf<std::string>();
    return s != nullptr ? text(*s) : 0;
  }
  // A predicate, and what a matcher holds to read its field
  // (query_helpers::Matcher: a place and the path's nodes).
  static uint64_t predicate(const Predicate& p) {
    uint64_t n = 2 * sizeof(Predicate) + text(p.field_name) + value(p.value) +
                 2 * sizeof(size_t) + field_paths::FieldPaths::pathBytes(p.field_name);
    if (p.in_values) {
      n += p.in_values->capacity() * sizeof(FieldValue) + kAllocatorOverhead;
      for (const FieldValue& v : *p.in_values) n += value(v);
    }
    if (p.regex_pattern) n += text(*p.regex_pattern);
    if (p.upper_value) n += value(*p.upper_value);
    return n;
  }

 private:
  static constexpr uint64_t kAllocatorOverhead = 16;
  uint64_t left_;
  bool full_ = false;
};

// Appends `p` to `target` when the room takes it.
void addPredicate(Predicate p, std::vector<Predicate>& target, Room& room) {
  if (room.take(Room::predicate(p))) target.push_back(std::move(p));
}

Predicate makePredicate(std::string_view field, Operator op, FieldValue value) {
  Predicate p;
  p.field_name = std::string(field);
  p.value = std::move(value);
  p.op = op;
  return p;
}

std::optional<Operator> parseOperatorString(std::string_view key) {
  struct Entry {
    std::string_view key;
    Operator op;
  };
  static constexpr Entry kOperators[] = {
      {"$eq", Operator::eq},           {"$ne", Operator::ne},
      {"$gt", Operator::gt},           {"$gte", Operator::gte},
      {"$lt", Operator::lt},           {"$lte", Operator::lte},
      {"$contains", Operator::contains}, {"$startsWith", Operator::starts_with},
      {"$in", Operator::in},           {"$exists", Operator::exists},
      {"$regex", Operator::regex},     {"$between", Operator::between},
  };
  for (const Entry& e : kOperators) {
    if (e.key == key) return e.op;
  }
  return std::nullopt;
}

std::optional<AggregateFunction> parseAggregateFunctionString(std::string_view key) {
  if (key == "$count") return AggregateFunction::count;
  if (key == "$sum") return AggregateFunction::sum;
  if (key == "$avg") return AggregateFunction::avg;
  if (key == "$min") return AggregateFunction::min;
  if (key == "$max") return AggregateFunction::max;
  return std::nullopt;
}

// One field's operator object; each recognised operator with a usable
// operand appends one predicate to `target`.
void parseOperatorObjectInto(std::string_view field, const Json& ops,
                             std::vector<Predicate>& target, Room& room) {
  for (const Member& m : ops.members()) {
    if (room.full()) return;
    std::optional<Operator> op = parseOperatorString(m.key);
    if (!op) continue;
    const Json& operand = m.value;
    switch (*op) {
      case Operator::in: {
        if (!operand.isArray()) break;
        std::vector<FieldValue> values;
        for (const Json& item : operand.items()) {
          if (auto v = toFieldValue(item)) values.push_back(std::move(*v));
        }
        Predicate p = makePredicate(field, *op, FieldValue(false));
        p.in_values = std::move(values);
        addPredicate(std::move(p), target, room);
        break;
      }
      case Operator::exists: {
        bool wanted = operand.isBool() ? operand.asBool() : true;
        addPredicate(makePredicate(field, *op, FieldValue(wanted)), target, room);
        break;
      }
      case Operator::regex: {
        if (!operand.isString()) break;
        Predicate p = makePredicate(field, *op, FieldValue(operand.asString()));
        p.regex_pattern = operand.asString();
        addPredicate(std::move(p), target, room);
        break;
      }
      case Operator::between: {
        if (!operand.isArray() || operand.items().size() != 2) break;
        auto lo = toFieldValue(operand.items()[0]);
        auto hi = toFieldValue(operand.items()[1]);
        if (!lo || !hi) break;
        Predicate p = makePredicate(field, *op, std::move(*lo));
        p.upper_value = std::move(*hi);
        addPredicate(std::move(p), target, room);
        break;
      }
      default: {
        auto v = toFieldValue(operand);
        if (v) addPredicate(makePredicate(field, *op, std::move(*v)), target, room);
        break;
      }
    }
  }
}

// A field condition (not a "$" key): a scalar means equality, an object is
// an operator object; anything else adds nothing.
void parseFieldCondition(std::string_view field, const Json& value,
                         std::vector<Predicate>& target, Room& room) {
  if (value.isObject()) {
    parseOperatorObjectInto(field, value, target, room);
    return;
  }
  if (auto v = toFieldValue(value)) addPredicate(makePredicate(field, Operator::eq, *v), target, room);
}

void parseOrArray(ParsedQuery& q, const Json& groups, Room& room) {
  for (const Json& element : groups.items()) {
    if (!element.isObject()) continue;
    std::vector<Predicate> group;
    for (const Member& m : element.members()) {
      if (room.full()) return;
      // "$" keys, "$or" included, do not nest.
      if (!m.key.empty() && m.key[0] == '$') continue;
      parseFieldCondition(m.key, m.value, group, room);
    }
    if (!group.empty() && room.take(2 * sizeof(group))) q.or_predicates.push_back(std::move(group));
  }
}

void parseFilterObject(ParsedQuery& q, const Json& filter, Room& room) {
  for (const Member& m : filter.members()) {
    if (room.full()) return;
    if (m.key == "$or") {
      if (m.value.isArray()) parseOrArray(q, m.value, room);
      continue;
    }
    if (!m.key.empty() && m.key[0] == '$') continue;
    parseFieldCondition(m.key, m.value, q.predicates, room);
  }
}

void addSortKey(ParsedQuery& q, std::string field, bool ascending, bool primary, Room& room) {
  if (!room.take(2 * sizeof(SortSpec) + (primary ? 2 : 1) * Room::text(field))) return;
  if (primary) {
    q.sort_field = field;
    q.sort_ascending = ascending;
  }
  q.sort_fields.push_back(SortSpec{std::move(field), ascending});
}

void parseSort(ParsedQuery& q, const Json& root, Room& room) {
  if (const Json* sort = root.find("sort")) {
    if (!sort->isObject()) return;
    bool first = true;
    for (const Member& m : sort->members()) {
      bool descending = m.value.isInt() && m.value.asInt() < 0;
      addSortKey(q, m.key, !descending, first, room);
      first = false;
    }
    return;
  }
  const Json* order = root.find("orderBy");
  if (order == nullptr) return;
  auto fieldOf = [](const Json& spec) -> const Json* {
    const Json* f = spec.find("field");
    return f != nullptr && f->isString() ? f : nullptr;
  };
  if (order->isObject()) {
    const Json* field = fieldOf(*order);
    if (field == nullptr) return;
    const Json* dir = order->find("direction");
    bool ascending = q.sort_ascending;
    if (dir != nullptr && dir->isString()) ascending = dir->asString() != "desc";
    addSortKey(q, field->asString(), ascending, true, room);
    return;
  }
  if (!order->isArray()) return;
  const auto& items = order->items();
  for (size_t i = 0; i < items.size(); ++i) {
    const Json* field = fieldOf(items[i]);
    if (field == nullptr) continue;
    const Json* dir = items[i].find("direction");
    bool ascending = !(dir != nullptr && dir->isString() && dir->asString() == "desc");
    addSortKey(q, field->asString(), ascending, i == 0, room);
  }
}

// The strings of `array`; with `paths`, each also counted with what a
// reader of its path holds (query_helpers::Projector).
std::vector<std::string> stringElements(const Json& array, Room& room, bool paths = false) {
  std::vector<std::string> out;
  for (const Json& item : array.items()) {
    if (!item.isString()) continue;
    const std::string& s = item.asString();
    const uint64_t reader = paths ? 2 * sizeof(size_t) + field_paths::FieldPaths::pathBytes(s) : 0;
    if (!room.take(2 * sizeof(std::string) + Room::text(s) + reader)) break;
    out.push_back(item.asString());
  }
  return out;
}

void parseAggregateObject(ParsedQuery& q, const Json& aggregate, Room& room) {
  q.is_aggregation_query = true;
  for (const Member& entry : aggregate.members()) {
    if (!entry.value.isObject()) continue;
    for (const Member& fn : entry.value.members()) {
      std::optional<AggregateFunction> f = parseAggregateFunctionString(fn.key);
      if (!f) continue;
      AggregationSpec spec;
      spec.name = entry.key;
      if (fn.value.isString()) spec.field_name = fn.value.asString();
      spec.function = *f;
      if (!room.take(2 * sizeof(spec) + Room::text(spec.name) +
                     (spec.field_name ? Room::text(*spec.field_name) : 0))) {
        return;
      }
      q.aggregations.push_back(std::move(spec));
    }
  }
}

// OR groups that are each a single equality on one same field are one
// value-list condition, which an index can serve. (Its values move; the
// room counted them already.)
void rewriteOrToIn(ParsedQuery& q) {
  if (q.or_predicates.size() < 2 || !q.predicates.empty()) return;
  const std::string& field = q.or_predicates[0][0].field_name;
  for (const auto& group : q.or_predicates) {
    if (group.size() != 1 || group[0].op != Operator::eq || group[0].field_name != field) return;
  }
  std::vector<FieldValue> values;
  for (auto& group : q.or_predicates) values.push_back(std::move(group[0].value));
  Predicate p = makePredicate(field, Operator::in, FieldValue(int64_t{0}));
  p.in_values = std::move(values);
  q.predicates.push_back(std::move(p));
  q.or_predicates.clear();
}

void parseLimits(ParsedQuery& q, const Json& root) {
  // Paging counts are 32-bit: larger or negative integers keep their low
  // 32 bits (so -1 means "no practical limit").
  if (const Json* limit = root.find("limit"); limit != nullptr && limit->isInt()) {
    q.limit = static_cast<uint32_t>(static_cast<uint64_t>(limit->asInt()));
  }
  const Json* offset = root.find("offset");
  if (offset == nullptr) offset = root.find("skip");
  if (offset != nullptr && offset->isInt()) {
    q.offset = static_cast<uint32_t>(static_cast<uint64_t>(offset->asInt()));
  }
}

}  // namespace

utils::Result<Json> readQueryJson(std::string_view text, uint64_t max_bytes) {
  utils::json::ParseOptions options;
  // Which of two equal keys a client meant is unknowable; such a text is
  // not a query.
  options.reject_duplicate_keys = true;
  options.max_bytes = max_bytes;
  auto parsed = utils::json::parse(text, options);
  if (!parsed && parsed.error() == utils::Error::ValueTooLarge) {
    return utils::fail(utils::Error::QueryTooLarge);
  }
  return parsed;
}

bool refusesQueryText(utils::Error error) {
  // A text nested past the reader's depth is JSON in form: read as no
  // query it would select every document.
  return error == utils::Error::DuplicateField || error == utils::Error::InvalidUtf8 ||
         error == utils::Error::NestingTooDeep || error == utils::Error::QueryTooLarge;
}

ParsedQuery parseJsonQuery(std::string_view text, uint64_t max_bytes) {
  ParsedQuery q;
  auto parsed = readQueryJson(text, max_bytes);
  if (!parsed) {
    q.too_large = parsed.error() == utils::Error::QueryTooLarge;
    q.refused_text = refusesQueryText(parsed.error());
    return q;
  }
  if (!parsed->isObject()) return q;
  const Json& root = *parsed;
  q.was_json_object = true;
  Room room(max_bytes);

  if (const Json* filter = root.find("filter")) {
    if (filter->isObject()) {
      q.filter_requested = !filter->members().empty();
      parseFilterObject(q, *filter, room);
    } else {
      q.filter_requested = true;
    }
  }
  parseSort(q, root, room);
  parseLimits(q, root);
  if (const Json* after = root.find("after"); after != nullptr && after->isString()) {
    q.after_key = parseHexKey(after->asString());
  }
  for (std::string_view key : kProjectionKeys) {
    const Json* projection = root.find(key);
    if (projection == nullptr) continue;
    if (projection->isArray()) {
      std::vector<std::string> fields = stringElements(*projection, room, true);
      if (!fields.empty()) q.projection_fields = std::move(fields);
    }
    break;
  }
  if (const Json* aggregate = root.find("aggregate"); aggregate != nullptr && aggregate->isObject()) {
    parseAggregateObject(q, *aggregate, room);
  }
  if (const Json* group_by = root.find("group_by"); group_by != nullptr && group_by->isArray()) {
    q.group_by_fields = stringElements(*group_by, room);
  }
  if (room.full()) {
    // What was built is given back at once; the query runs not at all.
    ParsedQuery refused;
    refused.too_large = true;
    refused.refused_text = true;
    return refused;
  }
  rewriteOrToIn(q);
  return q;
}

utils::Result<void> checkMutationQuery(const ParsedQuery& query) {
  if (query.too_large) return utils::fail(utils::Error::QueryTooLarge);
  if (!query.was_json_object) return utils::fail(utils::Error::InvalidQuery);
  if (query.filter_requested && query.predicates.empty() && query.or_predicates.empty()) {
    return utils::fail(utils::Error::InvalidQuery);
  }
  return {};
}

utils::Result<void> checkReadQuery(const ParsedQuery& query) {
  if (query.too_large) return utils::fail(utils::Error::QueryTooLarge);
  if (query.refused_text) return utils::fail(utils::Error::InvalidQuery);
  return {};
}

std::string_view IndexStrategy::fieldName() const {
  struct Visitor {
    std::string_view operator()(const EqStrategy& s) const { return s.predicate->field_name; }
    std::string_view operator()(const RangeStrategy& s) const { return s.field_name; }
    std::string_view operator()(const InListStrategy& s) const { return s.field_name; }
  };
  return std::visit(Visitor{}, path);
}

std::optional<IndexStrategy> bestIndexStrategy(std::span<const Predicate> predicates) {
  for (size_t i = 0; i < predicates.size(); ++i) {
    if (predicates[i].op == Operator::eq) {
      return IndexStrategy{EqStrategy{&predicates[i]}, {i}};
    }
  }
  for (size_t i = 0; i < predicates.size(); ++i) {
    const Predicate& p = predicates[i];
    if (p.op == Operator::in && p.in_values) {
      return IndexStrategy{InListStrategy{p.field_name, &*p.in_values}, {i}};
    }
  }
  for (size_t i = 0; i < predicates.size(); ++i) {
    const Predicate& p = predicates[i];
    if (p.op == Operator::between && p.upper_value) {
      return IndexStrategy{RangeStrategy{p.field_name, p.value, *p.upper_value, true, true}, {i}};
    }
  }
  auto isBound = [](Operator op) {
    return op == Operator::gt || op == Operator::gte || op == Operator::lt || op == Operator::lte;
  };
  std::optional<std::string_view> field;
  for (const Predicate& p : predicates) {
    if (isBound(p.op)) {
      field = p.field_name;
      break;
    }
  }
  if (!field) return std::nullopt;
  RangeStrategy range{*field, std::nullopt, std::nullopt, false, false};
  std::optional<size_t> min_from, max_from;
  for (size_t i = 0; i < predicates.size(); ++i) {
    const Predicate& p = predicates[i];
    if (!isBound(p.op) || p.field_name != *field) continue;
    if (p.op == Operator::gt || p.op == Operator::gte) {
      range.min_val = p.value;
      range.min_inclusive = p.op == Operator::gte;
      min_from = i;
    } else {
      range.max_val = p.value;
      range.max_inclusive = p.op == Operator::lte;
      max_from = i;
    }
  }
  IndexStrategy s{std::move(range), {}};
  if (min_from) s.enforced.push_back(*min_from);
  if (max_from) s.enforced.push_back(*max_from);
  return s;
}

std::optional<IndexStrategy> ParsedQuery::getBestIndexStrategy() const {
  return bestIndexStrategy(predicates);
}

bool strategyCoversQuery(const ParsedQuery& query, const IndexStrategy& strategy) {
  if (!query.or_predicates.empty()) return false;
  std::vector<bool> covered(query.predicates.size(), false);
  for (size_t i : strategy.enforced) {
    if (i < covered.size()) covered[i] = true;
  }
  return std::find(covered.begin(), covered.end(), false) == covered.end();
}

bool simpleRegexMatch(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return true;
  if (pattern.size() > kMaxRegexPattern) return false;
  bool anchored_start = pattern.front() == '^';
  bool anchored_end = pattern.back() == '$';
  if (anchored_start && anchored_end && pattern.size() >= 2) {
    return text == pattern.substr(1, pattern.size() - 2);
  }
  if (anchored_start) return text.starts_with(pattern.substr(1));
  if (anchored_end) return text.ends_with(pattern.substr(0, pattern.size() - 1));
  return containsText(text, pattern);
}

bool containsText(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return true;
  // glibc's memmem runs the Two-Way search for long patterns and falls back
  // to it for short ones that would take quadratic time.
  return ::memmem(text.data(), text.size(), pattern.data(), pattern.size()) != nullptr;
}

AccumulatorState AccumulatorState::init(AggregateFunction function) {
  AccumulatorState s;
  s.function = function;
  return s;
}

bool beforeInTotalOrder(double a, double b) {
  // The bits of a double read as a signed integer order the non-negative
  // values (+NaN last); flipping every bit but the sign of a negative one
  // puts the negative values (-NaN first) before them, in order.
  auto rank = [](double d) {
    const auto bits = std::bit_cast<int64_t>(d);
    return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
  };
  return rank(a) < rank(b);
}

void AccumulatorState::accumulate(const AggregateInput& input) {
  if (function == AggregateFunction::count) {
    ++count;
    return;
  }
  if (!input) return;
  const double v = std::visit([](auto x) { return static_cast<double>(x); }, *input);
  const bool first = count == 0;
  ++count;
  switch (function) {
    case AggregateFunction::sum:
    case AggregateFunction::avg:
      value += v;
      break;
    case AggregateFunction::min:
      if (first || beforeInTotalOrder(v, value)) value = v;
      break;
    case AggregateFunction::max:
      if (first || beforeInTotalOrder(value, v)) value = v;
      break;
    case AggregateFunction::count:
      break;
  }
}

AggregateResult AccumulatorState::finalize() const {
  switch (function) {
    case AggregateFunction::count:
      return AggregateResult{static_cast<int64_t>(count)};
    case AggregateFunction::sum:
      return AggregateResult{value};
    case AggregateFunction::avg:
      return AggregateResult{count == 0 ? 0.0 : value / static_cast<double>(count)};
    case AggregateFunction::min:
    case AggregateFunction::max:
      return AggregateResult{count == 0 ? 0.0 : value};
  }
  return AggregateResult{int64_t{0}};
}

void GroupAccumulator::update(std::string_view name, AggregateFunction function,
                              const AggregateInput& value) {
  auto it = accumulators_.find(name);
  if (it == accumulators_.end()) {
    it = accumulators_.emplace(name, AccumulatorState::init(function)).first;
  }
  it->second.accumulate(value);
}

std::optional<AggregateResult> GroupAccumulator::getResult(std::string_view name) const {
  auto it = accumulators_.find(name);
  if (it == accumulators_.end()) return std::nullopt;
  return it->second.finalize();
}

}  // namespace query::query_engine
