#pragma once
// Group-by aggregation of an "aggregate" query over documents from any
// source: the caller feeds every candidate document once (deciding itself
// which version of a document is current), then asks for the result
// document.
//
// Result document (BSON, in this order):
//   "groups"       array of {"key": <doc of strings, or null without a
//                  group-by list>, "values": {<name>: int64 for $count,
//                  double for $sum/$avg/$min/$max, null when the group has
//                  no such aggregate}}
//   "total_groups" int32
//
// Size: an Aggregation may be given the most bytes its result may take.
// Each new group adds at least the bytes it will take in the result (its
// key and its values); once those pass the bound the aggregation takes no
// more documents and its result is ReplyTooLarge. So the groups held stay
// within a fixed multiple of the bound, however many documents are fed. A
// key counts whole, even where the result shows less of it (a value that
// holds "|" leaves later parts out).
//
// Thread-safety: an Aggregation is used by one thread at a time.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/src/query/query_engine.h"
#include "lib/utils/error.h"

namespace query::query_aggregation {

using query_engine::GroupAccumulator;
using query_engine::ParsedQuery;

// The group key of a document: the group-by fields' values joined with
// "|" (strings as they are, integers in decimal, doubles in plain shortest
// decimal, booleans as true/false, anything else or a missing field as
// null); "_default" without a group-by list; "_error" for an unusable
// document.
std::string computeGroupKey(std::string_view doc,
                            const std::optional<std::vector<std::string>>& group_by);

class Aggregation {
 public:
  // `max_bytes` bounds the result document (see Size above).
  // REQUIRES: `query` outlives the Aggregation (names are borrowed).
  explicit Aggregation(const ParsedQuery& query,
                       uint64_t max_bytes = query_engine::kUnbounded);

  Aggregation(const Aggregation&) = delete;
  Aggregation& operator=(const Aggregation&) = delete;

  // Feeds one document: when it satisfies the query's conditions it joins
  // its group and updates that group's aggregates. Does nothing once the
  // result is known to pass the bound.
  void process(std::string_view doc);

  size_t groupCount() const { return groups_.size(); }
  // True once the groups would make a result larger than the bound: the
  // caller may stop feeding.
  bool overBound() const { return over_; }

  // The result document's bytes. Groups come in the order they were first
  // seen, or sorted by the query's sort field: a group-by field orders by
  // that key part (numerically when both parts are numbers), any other name
  // by that aggregate's value. Fails only when a name cannot be written
  // into BSON (a name holding a 0x00 byte: InvalidFieldName), or with
  // ReplyTooLarge when the result would pass the bound.
  [[nodiscard]] utils::Result<std::string> toBson() const;

 private:
  struct Group {
    std::string key;
    GroupAccumulator acc;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // The bytes a group takes in the result, at least, beyond its key.
  uint64_t groupFixedBytes() const;

  const ParsedQuery& query_;
  const uint64_t max_bytes_;
  // What every group adds to the result besides its key's bytes.
  const uint64_t group_fixed_bytes_;
  // In first-seen order; index_ maps a key to its position. The deque
  // never moves a group, so index_'s keys are views of the groups' own keys
  // and each key is held once.
  std::deque<Group> groups_;
  std::unordered_map<std::string_view, size_t, KeyHash, std::equal_to<>> index_;
  // The least bytes of the result so far (see groupFixedBytes).
  uint64_t result_bytes_;
  bool over_ = false;
  // The key of the document being fed, reused so that only a new group
  // copies its key.
  std::string key_buf_;
};

}  // namespace query::query_aggregation
