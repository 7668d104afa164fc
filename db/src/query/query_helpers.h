#pragma once
// Per-document work behind every query: does a stored document satisfy a
// predicate or a whole query, how do two documents order by sort keys, what
// is left of a document after projection, and a sort that stays sound with
// this language's comparators.
//
// Documents are given as their encoded BSON bytes and read in place. A
// document is usable when it has at least 5 bytes and its declared length
// is at least 5 and no larger than the bytes given; an unusable document
// matches nothing and sorts after every usable one. A field lookup that
// meets bad bytes counts as a missing field.
//
// Thread-safety: pure functions of their arguments, except Matcher (one
// thread at a time).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/cancel.h"
#include "db/src/query/field_paths.h"
#include "db/src/query/query_engine.h"
#include "lib/bson/document.h"
#include "lib/utils/error.h"

namespace query::query_helpers {

using query_engine::FieldValue;
using query_engine::Operator;
using query_engine::ParsedQuery;
using query_engine::Predicate;
using query_engine::SortSpec;

enum class Order : int8_t { less = -1, equal = 0, greater = 1 };

// True when the document satisfies the predicate. `exists` tests presence
// (a present null counts); every other operator needs the field present and
// of a kind comparable with the predicate's value (see compareBsonValue), so
// `ne` never matches a missing field or a value of another kind.
bool matchesPredicate(std::string_view doc, const Predicate& predicate);

// Every AND predicate holds and, when the query has OR groups, at least one
// group holds entirely. Stops at the first failing AND predicate and at the
// first matching group.
bool matchesAllPredicates(std::string_view doc, const ParsedQuery& query);

// Decides matchesAllPredicates for one query over many documents, reading
// each document once for every field the conditions name (field_paths):
// a document costs its elements plus the query's conditions, never their
// product, as a filter of thousands of conditions over documents of
// thousands of fields would with a lookup per condition. Each match
// charges its work to the thread's stop test (common::cancel::charge), so
// a walk of wide documents or large filters looks at the stop as often as
// a walk of small ones does. A condition is charged as the work it does:
// one unit per value compared (an "$in" list is sorted once per matcher
// and searched, for a unit per halving of the list) and one per 64 bytes
// of the strings it reads ("$contains" and a
// "$regex" search read the value and the operand, in time linear in both;
// "$startsWith" and order comparisons at most the shorter one). Within a
// document the stop test is asked between conditions once they have done
// some work, so one document with many searches of a long text stops as
// soon as many small ones do: the match then answers false, and the
// stop, which stays said (common::cancel::stopped), tells the caller to
// answer Canceled. A document with a condition that meets bad bytes
// answers as matchesAllPredicates does (a field lookup that fails counts
// as missing).
//
// Memory: the paths' nodes (FieldPaths), which the query parser counts
// with each predicate (query_engine's bound), one value per distinct
// field, and for each "$in" list its values sorted by kind (at most three
// numbers or one view per value, less than the parsed values hold).
class Matcher {
 public:
  // REQUIRES: `query` outlives the matcher and keeps its predicates as
  // they are (their field names are borrowed).
  explicit Matcher(const ParsedQuery& query);
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // True when the document satisfies every AND predicate and, when the
  // query has OR groups, every predicate of one of them.
  bool matches(std::string_view doc);

 private:
  // An "$in" list's values sorted by the kinds of document value each can
  // equal, as compareBsonValue compares them, so that deciding the list
  // is a search of it.
  class InSet {
   public:
    explicit InSet(const std::vector<FieldValue>& values);
    // compareBsonValue(v, x, eq) for some x of the list; adds the
    // search's work.
    bool contains(const bson::Value& v, uint64_t& work) const;

   private:
    // Every number as a double (what a document double is compared with),
    // the doubles alone (what a document integer is compared with as a
    // double), the signed and the unsigned integers; no NaN.
    std::vector<double> numbers_, doubles_;
    std::vector<int64_t> signed_;
    std::vector<uint64_t> unsigned_;
    std::vector<std::string_view> strings_;
    bool has_true_ = false, has_false_ = false;
    size_t longest_string_ = 0;
    // Units a search costs: one per halving of the list.
    uint64_t search_units_ = 1;
  };

  // Adds what deciding predicate number `i` (`p`) costs to `work` (see
  // chargeWork).
  bool holds(const Predicate& p, size_t i, bool usable, uint64_t& work) const;

  const ParsedQuery& query_;
  const bool unconditional_;
  field_paths::FieldPaths paths_;
  // The place among paths_ of each predicate: the AND ones, then those of
  // each OR group, in the query's order.
  std::vector<size_t> slots_;
  // The sorted list of each "$in" predicate, in the same order.
  std::vector<std::optional<InSet>> in_sets_;
  std::vector<std::optional<bson::Value>> values_;
};

// Charges `items` items of per-document work (elements read, conditions
// decided) to the thread's stop test, at the rate of a walk's steps.
void chargeWork(uint64_t items);

// One comparison of a document value with the predicate under `op`. The
// predicate supplies `in_values`, `regex_pattern` and `upper_value`.
// Numbers compare across int32, int64 and double (as doubles when either
// side is a double); strings compare byte-wise and support `contains` and
// `starts_with`; booleans support `eq` and `ne`; every other pairing is
// false.
bool compareBsonValue(const bson::Value& doc_value, const FieldValue& value, Operator op,
                      const Predicate& predicate);

// A document integer against a predicate value under a comparison operator.
bool compareInt64Value(int64_t doc_value, const FieldValue& value, Operator op);

// double, int32 and int64 as a double; nothing for other kinds.
std::optional<double> bsonToF64(const bson::Value& v);

// The value order used for sorting, a total order on the kinds a sort
// orders: every number before every string, every string before every
// boolean. Numbers of any kind by value (a NaN beyond every number, after
// them or, with its sign bit set, before them, and equal to the NaNs on its
// side), strings byte-wise, false before true. Values of any other kind
// (null, a document, an array, ...) come after all of those and equal one
// another.
Order compareBsonValues(const bson::Value& a, const bson::Value& b);

// True when document a sorts before b on `field`: in the value order above,
// reversed when descending. Documents lacking the field, or holding there a
// value no sort orders (null, a document, an array, ...), come after the
// others in both directions, and unusable ones after those.
bool compareByField(std::string_view a, std::string_view b, std::string_view field,
                    bool ascending);

// True when both documents hold `field` and its values are equal in the
// value order above.
bool equalOnField(std::string_view a, std::string_view b, std::string_view field);

// True when a sorts before b on the sort keys in order, each key compared
// as compareByField does (so a document lacking a key sorts after those
// holding it); documents level on a key, both holding equal values or both
// lacking an ordered one, pass to the next key. Unusable documents come
// last.
bool compareByMultiFields(std::string_view a, std::string_view b,
                          std::span<const SortSpec> specs);

// A new document holding, for each name in order, the value found at that
// (possibly dotted) path, under the name as written ("a.b" becomes one
// top-level field named "a.b"). Missing fields are skipped; a name listed
// twice appears twice. Fails with UnexpectedEof or MalformedDocument for an
// unusable document, or with the error a field lookup meets.
[[nodiscard]] utils::Result<std::string> applyProjection(std::string_view doc,
                                                         std::span<const std::string> fields);

// applyProjection for one list of names over many documents, reading each
// document once for all the names (field_paths): a document costs its
// elements plus the names, never their product, and the work is charged to
// the thread's stop test (common::cancel::charge).
class Projector {
 public:
  // REQUIRES: `fields` outlive the projector.
  explicit Projector(std::span<const std::string> fields);
  Projector(const Projector&) = delete;
  Projector& operator=(const Projector&) = delete;

  // As applyProjection(doc, fields).
  [[nodiscard]] utils::Result<std::string> apply(std::string_view doc);

 private:
  std::span<const std::string> fields_;
  field_paths::FieldPaths paths_;
  // The place among paths_ of each name, in the list's order.
  std::vector<size_t> slots_;
  std::vector<std::optional<bson::Value>> values_;
};

// Stable merge sort of `items` by `less`. It only ever compares and moves
// elements within the list, so it terminates with every element present
// exactly once even when `less` is not a strict weak ordering (std::sort
// and std::stable_sort are undefined for such comparators); the comparators
// above are strict weak orderings, but a sort must never be what a fault in
// one turns into a crash. A request to stop the thread's work
// (common::cancel) ends it between two passes, every item still there but
// not in order: a caller under a cancel scope checks cancel::stopped()
// before it uses the order.
template <typename T, typename Less>
void mergeSort(std::vector<T>& items, Less less) {
  const size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buf(n);
  std::vector<T>* src = &items;
  std::vector<T>* dst = &buf;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n);
      size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      // Take from the right only when it is strictly before the left: ties
      // keep their order.
      while (i < mid && j < hi) {
        if (less((*src)[j], (*src)[i])) {
          (*dst)[k++] = std::move((*src)[j++]);
        } else {
          (*dst)[k++] = std::move((*src)[i++]);
        }
      }
      while (i < mid) (*dst)[k++] = std::move((*src)[i++]);
      while (j < hi) (*dst)[k++] = std::move((*src)[j++]);
    }
    std::swap(src, dst);
    // Each pass leaves every item in place once: a request to stop may end
    // the sort between two (the caller then answers Canceled).
    if (::common::cancel::requested()) break;
  }
  if (src != &items) items = std::move(*src);
}

}  // namespace query::query_helpers
