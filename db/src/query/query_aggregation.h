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
// Thread-safety: an Aggregation is used by one thread at a time.

#include <cstdint>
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
  // REQUIRES: `query` outlives the Aggregation (names are borrowed).
  explicit Aggregation(const ParsedQuery& query) : query_(query) {}

  Aggregation(const Aggregation&) = delete;
  Aggregation& operator=(const Aggregation&) = delete;

  // Feeds one document: when it satisfies the query's conditions it joins
  // its group and updates that group's aggregates.
  void process(std::string_view doc);

  size_t groupCount() const { return groups_.size(); }

  // The result document's bytes. Groups come in the order they were first
  // seen, or sorted by the query's sort field: a group-by field orders by
  // that key part (numerically when both parts are numbers), any other name
  // by that aggregate's value. Fails only when a name cannot be written
  // into BSON (a name holding a 0x00 byte: InvalidFieldName).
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

  const ParsedQuery& query_;
  // In first-seen order; index_ maps a key to its position.
  std::vector<Group> groups_;
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
  // The key of the document being fed, reused so that only a new group
  // copies its key.
  std::string key_buf_;
};

}  // namespace query::query_aggregation
