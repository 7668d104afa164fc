#pragma once
// The JSON query language: a query text parsed into a ParsedQuery, the index
// access path a query's conditions allow, the literal-with-anchors pattern
// test of "$regex", and the running aggregates of "aggregate".
//
// The parser is lenient by design: a text that is not a JSON object gives
// the empty query (which selects every document), and keys, operators and
// values it does not know are passed over. Reading a query therefore never
// fails; callers about to change documents must additionally call
// checkMutationQuery so that a malformed text cannot widen into "every
// document".
//
// Thread-safety: a ParsedQuery is a plain value; the functions keep no state.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/src/storage/field_extractor.h"
#include "lib/utils/error.h"
#include "lib/utils/json.h"

namespace query::query_engine {

using storage::field_extractor::FieldValue;
using DocKey = unsigned __int128;

// No bound on the bytes of an answer.
inline constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

// Frozen numbering: the values are part of the query model the executor and
// the exporter share.
enum class Operator : uint8_t {
  eq = 0,
  ne = 1,
  gt = 2,
  gte = 3,
  lt = 4,
  lte = 5,
  contains = 6,
  starts_with = 7,
  in = 8,
  exists = 9,
  regex = 10,
  between = 11,
};

struct Predicate {
  // A field name or a dotted path into embedded documents.
  std::string field_name;
  // The comparison value; for `in` a placeholder, for `exists` whether the
  // field is wanted present (bool_val).
  FieldValue value;
  // Operator `in`: the candidate values (possibly empty).
  std::optional<std::vector<FieldValue>> in_values;
  // Operator `regex`: the pattern (the same text as `value`).
  std::optional<std::string> regex_pattern;
  // Operator `between`: the inclusive upper bound.
  std::optional<FieldValue> upper_value;
  Operator op = Operator::eq;
};

struct SortSpec {
  std::string field;
  bool ascending = true;
};

enum class AggregateFunction : uint8_t { count = 0, sum = 1, avg = 2, min = 3, max = 4 };

struct AggregationSpec {
  // The result name; several specs may share one.
  std::string name;
  std::optional<std::string> field_name;
  AggregateFunction function = AggregateFunction::count;
};

// Index access paths. They borrow from the ParsedQuery they were chosen
// from and must not outlive it.
struct EqStrategy {
  const Predicate* predicate;
};
struct RangeStrategy {
  std::string_view field_name;
  std::optional<FieldValue> min_val;
  std::optional<FieldValue> max_val;
  bool min_inclusive = false;
  bool max_inclusive = false;
};
struct InListStrategy {
  std::string_view field_name;
  const std::vector<FieldValue>* values;
};

struct IndexStrategy {
  std::variant<EqStrategy, RangeStrategy, InListStrategy> path;
  // Positions in the AND list of the predicates whose conditions the index
  // lookup enforces by itself: the equality or value list, or the
  // predicates whose bounds are in effect (a bound overridden by a later
  // one on the same side is not enforced).
  std::vector<size_t> enforced;

  // The field the index must be on.
  std::string_view fieldName() const;
};

struct ParsedQuery {
  // Resume point of a paged scan.
  std::optional<DocKey> after_key;
  // All must hold.
  std::vector<Predicate> predicates;
  // The first sort key and its direction.
  std::optional<std::string> sort_field;
  // Every sort key, in the order given.
  std::vector<SortSpec> sort_fields;
  // Each inner list is one group whose predicates must all hold; when any
  // group exists at least one must hold.
  std::vector<std::vector<Predicate>> or_predicates;
  std::optional<std::vector<std::string>> projection_fields;
  std::vector<AggregationSpec> aggregations;
  std::optional<std::vector<std::string>> group_by_fields;
  std::optional<uint32_t> limit;
  uint32_t offset = 0;
  bool sort_ascending = true;
  // The text has an "aggregate" object.
  bool is_aggregation_query = false;

  // How the text read, for callers that must refuse doubtful selections:
  // the text was a JSON object (no syntax error, no duplicate key).
  bool was_json_object = false;
  // The text is JSON in form but breaks a rule of its reader: it names one
  // key twice in an object (which of the two the client meant is
  // unknowable), holds bytes that are not UTF-8, or nests arrays and
  // objects deeper than the reader goes (utils::json::ParseOptions). No
  // caller may run it, not even as a read: the default query would select
  // every document.
  bool refused_text = false;
  // A "filter" key was present with something other than an empty object.
  bool filter_requested = false;
  // The text's parsed form (its JSON tree, or the query built from it)
  // would take more memory than the bound the parser was given: the query
  // holds nothing else and no caller may run it (refused_text is set too).
  bool too_large = false;

  // See bestIndexStrategy.
  std::optional<IndexStrategy> getBestIndexStrategy() const;
};

// The JSON tree of a query text, read as every reader of a query reads it:
// a key named twice in any object fails the read with DuplicateField. A
// tree that would take more than `max_bytes` of memory fails it with
// QueryTooLarge once the reader has built that much (see
// utils::json::ParseOptions::max_bytes): a request's parsed query counts
// toward the same bound as its answer.
[[nodiscard]] utils::Result<utils::json::Value> readQueryJson(std::string_view text,
                                                              uint64_t max_bytes = kUnbounded);

// True when a failure of readQueryJson makes the text no query at all, not
// even a read (see ParsedQuery::refused_text). Any other failure reads as
// the default query.
bool refusesQueryText(utils::Error error);

// Parses a query text. Never fails: a text that is not valid JSON, has a
// duplicate key anywhere, bytes that are not UTF-8 or nesting past the
// reader's depth (those three also marked `refused_text`), or whose root
// is not
// an object gives the default query (no conditions, no limit, offset 0);
// unknown keys and operators and ill-typed operands are ignored. Its JSON
// tree, and then the query built from it, may each take at most `max_bytes`
// of memory; past either the result is the default query marked
// `too_large`, and the memory is given back before it returns.
ParsedQuery parseJsonQuery(std::string_view text, uint64_t max_bytes = kUnbounded);

// Fails with InvalidQuery when a query must not drive a delete or an
// update: its text was not a JSON object, or it names a filter that yielded
// no condition at all. Either would otherwise select every document.
// QueryTooLarge for a query marked `too_large`.
[[nodiscard]] utils::Result<void> checkMutationQuery(const ParsedQuery& query);

// Fails with InvalidQuery when a query must not drive a read either: its
// text breaks a rule of the JSON reader (see `refused_text`); with
// QueryTooLarge when its parsed form passed its bound (`too_large`).
[[nodiscard]] utils::Result<void> checkReadQuery(const ParsedQuery& query);

// The index access path for an AND list, in this order of preference: the
// first `eq`; the first `in`; the first `between`; the range built from the
// `gt`/`gte`/`lt`/`lte` predicates on the field of the first of them (a later
// bound overrides an earlier one of the same side). Nothing when no
// predicate offers one. Whether an index exists is the caller's question.
std::optional<IndexStrategy> bestIndexStrategy(std::span<const Predicate> predicates);

// True when `strategy`, chosen for `query`, enforces every condition of the
// query by itself (no OR groups, every AND predicate enforced), so a caller
// may trust the index's keys without reading the documents. The caller must
// still make sure the index stores the compared values exactly (field type).
bool strategyCoversQuery(const ParsedQuery& query, const IndexStrategy& strategy);

// The query language's pattern test: anchors only, every other byte
// literal. An empty pattern matches everything; a pattern longer than 256
// bytes matches nothing; "^p$" means equal, "^p" a prefix, "p$" a suffix,
// otherwise a substring (containsText). Its cost is linear in the text.
bool simpleRegexMatch(std::string_view text, std::string_view pattern);

// True when `pattern` occurs in `text` (always for an empty pattern). The
// search takes time linear in the two lengths together, whatever their
// bytes: a search that compares the pattern at every place (as
// std::string_view::find does) takes their product, minutes for a long
// text and a long pattern.
bool containsText(std::string_view text, std::string_view pattern);

// ---- aggregates -------------------------------------------------------------

struct AggregateResult {
  enum class Kind : uint8_t { int_ = 0, float_ = 1, string = 2 };
  std::variant<int64_t, double, std::string> v;
  Kind kind() const { return static_cast<Kind>(v.index()); }
};

// A value fed to an aggregate: an integer or a float, or nothing.
using AggregateInput = std::optional<std::variant<int64_t, double>>;

// One running aggregate: 24 bytes, as an aggregation holds one per group and
// result name.
struct AccumulatorState {
  uint64_t count = 0;
  // sum and avg: the running sum; min and max: the least or greatest value
  // fed so far (meaningful once `count` is above 0).
  double value = 0;
  AggregateFunction function = AggregateFunction::count;

  static AccumulatorState init(AggregateFunction function);
  // count: every call counts; sum, avg, min, max: only numeric values. min
  // and max follow the total order of doubles, which refines the sort order
  // of values: a NaN with its sign bit set before every number, any other
  // NaN after them, -0 before +0. So the answer never depends on the order
  // the values come in.
  void accumulate(const AggregateInput& input);
  // count as an integer; sum, avg, min, max as floats (avg, min and max of
  // nothing are 0.0).
  AggregateResult finalize() const;
};
static_assert(sizeof(AccumulatorState) == 24);

// True when `a` comes before `b` in the total order of doubles (see
// AccumulatorState::accumulate).
bool beforeInTotalOrder(double a, double b);

// The running aggregates of one group, by result name. Names are borrowed
// from the query's AggregationSpec records, which must outlive this.
class GroupAccumulator {
 public:
  // Feeds `value` to the state named `name`, creating it with `function`
  // when absent (so specs sharing a name feed one state, with the function
  // of the first).
  void update(std::string_view name, AggregateFunction function, const AggregateInput& value);
  // The finalized state named `name`, or nothing when none was created.
  std::optional<AggregateResult> getResult(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, AccumulatorState> accumulators_;
};

}  // namespace query::query_engine
