#pragma once
// Group-by aggregation of an "aggregate" query over documents from any
// source: the caller feeds every candidate document once (deciding itself
// which version of a document is current), then asks for the result
// document.
//
// Result document (BSON, in this order):
//   "groups"       array of {"key": <doc, or null without a group-by
//                  list>, "values": {<name>: int64 for $count, double for
//                  $sum/$avg/$min/$max}}
//   "total_groups" int32
//
// Groups: one per distinct tuple of the group-by fields' values. Values
// are told apart as the query language's comparisons tell them: numbers of
// any kind by their exact value (7, 7 as int64 and 7.0 are one group; a NaN
// with its sign bit set and any other NaN are two), strings by their bytes,
// booleans, null, and any other kind (a document, an array, a datetime...)
// by its kind and exact bytes; a string never equals a number, a boolean or
// null. A document lacking a field (or unreadable) forms groups of its own
// for that field. The "key" document holds, under each group-by field's
// name (a dotted path as written), the value the group's first document
// holds there, with its kind; a field the group's documents lack is left
// out.
//
// Cost: each document is read once for all the fields the conditions name
// and once for all the fields the entries and the group-by list name
// (query::field_paths), and each condition and entry then costs a fixed
// step, so the work grows with documents times (their size plus the
// conditions and entries), never with their product. The work is charged
// to the thread's stop test (common::cancel).
//
// Size: an Aggregation may be given the most bytes its result may take,
// which also bounds the memory its groups hold, and the memory of its own
// tables (a result name's slot, a field's place) counted first. Each new
// group adds at
// least the bytes it will take in the result, and the bytes it holds in
// memory (its key twice, as identity and as key document, its accumulators,
// its places in the group list and the lookup map); once either passes the
// bound the aggregation takes no more documents and its result is
// ReplyTooLarge. So an aggregation holds at most about the bound while it
// reads, and the bound again while it writes its result.
//
// Thread-safety: an Aggregation is used by one thread at a time.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/src/query/field_paths.h"
#include "db/src/query/query_engine.h"
#include "db/src/query/query_helpers.h"
#include "lib/utils/error.h"

namespace query::query_aggregation {

using query_engine::AccumulatorState;
using query_engine::AggregateFunction;
using query_engine::ParsedQuery;

class Aggregation {
 public:
  // `max_bytes` bounds the result document and the groups' memory (see
  // Size above).
  // REQUIRES: `query` outlives the Aggregation (names are borrowed).
  explicit Aggregation(const ParsedQuery& query,
                       uint64_t max_bytes = query_engine::kUnbounded);

  Aggregation(const Aggregation&) = delete;
  Aggregation& operator=(const Aggregation&) = delete;

  // Feeds one document: when it satisfies the query's conditions it joins
  // its group and updates that group's aggregates. Does nothing once the
  // result is known to pass the bound or to fail.
  void process(std::string_view doc);

  size_t groupCount() const { return groups_.size(); }
  // The bytes the groups hold in memory, as counted against the bound.
  uint64_t heldBytes() const { return held_bytes_; }
  // True once the groups would pass the bound (or the result cannot be
  // written): the caller may stop feeding.
  bool overBound() const { return over_ || failed_.has_value(); }

  // The result document's bytes. Groups come in the order they were first
  // seen, or sorted by the query's sort field (stably): a group-by field
  // orders by the key's values in the sort order of values (a group
  // lacking the field, or holding a value no sort orders, last in both
  // directions), any other name by that aggregate's value. Fails when a
  // name cannot be written into BSON (a name holding a 0x00 byte:
  // InvalidFieldName), or with ReplyTooLarge when the result or the groups
  // would pass the bound.
  [[nodiscard]] utils::Result<std::string> toBson() const;

 private:
  struct Group {
    // The group's identity: each group-by value encoded with its kind and
    // length, so that distinct tuples never share one (see identity()).
    std::string id;
    // The key document (see above); unused without a group-by list.
    std::string key;
  };
  // One result name: the state of its first spec, which every spec of that
  // name feeds.
  struct Slot {
    std::string_view name;
    AggregateFunction function;
  };
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // The memory a new group of identity `id` and key document `key` holds.
  uint64_t groupHeldBytes(const std::string& id, const std::string& key) const;
  // The slot of result name `name`; slots_.size() when none.
  size_t slotOf(std::string_view name) const;

  const ParsedQuery& query_;
  const uint64_t max_bytes_;
  // Decides the query's conditions, reading each document once for them.
  query_helpers::Matcher match_;
  std::vector<Slot> slots_;
  std::unordered_map<std::string_view, size_t> slot_by_name_;
  // For each aggregation spec, in query order, its slot, and the place of
  // its field among paths_ (FieldPaths::kNone without a field).
  std::vector<size_t> spec_slots_;
  std::vector<size_t> spec_fields_;
  // The fields the specs and the group-by list read, and the place of each
  // group-by field among them.
  field_paths::FieldPaths paths_;
  std::vector<size_t> group_fields_;
  // The values of paths_ in the document being fed.
  std::vector<std::optional<bson::Value>> values_;
  // What every group adds to the result besides its key's bytes.
  uint64_t group_fixed_bytes_;
  // In first-seen order; index_ maps an identity to its position. The deque
  // never moves a group, so index_'s keys are views of the groups' own
  // identities and each is held once.
  std::deque<Group> groups_;
  // The states of group g are states_[g * slots_.size() ...].
  std::deque<AccumulatorState> states_;
  std::unordered_map<std::string_view, size_t, IdHash, std::equal_to<>> index_;
  // The least bytes of the result so far.
  uint64_t result_bytes_;
  // The bytes the groups hold (see groupHeldBytes).
  uint64_t held_bytes_ = 0;
  bool over_ = false;
  // Why the result cannot be written (a name BSON cannot hold).
  std::optional<utils::Error> failed_;
  // The identity of the document being fed, reused so that only a new
  // group copies it.
  std::string id_buf_;
};

}  // namespace query::query_aggregation
