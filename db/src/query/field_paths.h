#pragma once
// The values of a fixed set of field paths, read from each document in one
// pass: an aggregation of many entries, or of many group-by fields, reads a
// document once, however many of them there are, instead of walking it
// again for each.
//
// A path is read exactly as BsonDocument::getNestedField reads it: split at
// every ".", the first top-level element of the first part's name, then
// within it (a document; an array or any other kind ends the path) the
// first element of the next part's name, and so on. A path whose walk meets
// bad bytes before it finds its value has none, as a lookup that fails.
//
// Memory: one node per distinct path prefix (heldBytes()), so a caller
// bounding a request's memory counts it.
//
// Thread-safety: one thread at a time (reading keeps per-read marks).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/bson/document.h"

namespace query::field_paths {

class FieldPaths {
 public:
  // Sentinel of no path.
  static constexpr size_t kNone = static_cast<size_t>(-1);

  FieldPaths();
  FieldPaths(const FieldPaths&) = delete;
  FieldPaths& operator=(const FieldPaths&) = delete;

  // Adds `path` unless it is there already; its position among the values
  // read. REQUIRES: `path`'s bytes outlive this (they are not copied).
  size_t add(std::string_view path);
  size_t size() const { return path_count_; }

  // The bytes the paths' nodes take, about.
  uint64_t heldBytes() const;

  // The most bytes add(path) can add to heldBytes() and to a reader's
  // values: a node per dotted part and a value (less when the path shares
  // parts with others), so a caller can count a path before it holds it.
  static uint64_t pathBytes(std::string_view path);

  // What a read met: the elements whose names it looked up (its work, which
  // grows with the document's size, not with the paths'), and whether bad
  // bytes ended a walk before it found every path below it (a lookup of a
  // path not found would then have failed).
  struct Walked {
    uint64_t elements = 0;
    bool cut = false;
  };

  // Reads every path's value from `doc`: `values[i]` is the value of the
  // path at position i, or nothing. Values point into `doc`'s bytes. An
  // unusable document gives nothing for every path (and is cut).
  Walked read(std::string_view doc, std::vector<std::optional<bson::Value>>& values);

 private:
  struct Node {
    uint32_t children = 0;     // nodes below it
    size_t slot = kNone;       // the path ending here, if one does
  };
  struct Edge {
    uint32_t parent;
    std::string_view name;
    bool operator==(const Edge&) const = default;
  };
  struct EdgeHash {
    size_t operator()(const Edge& e) const {
      return std::hash<std::string_view>{}(e.name) * 31 + e.parent;
    }
  };

  // Reads the elements of `doc` below node `parent`.
  void walk(const bson::BsonDocument& doc, uint32_t parent,
            std::vector<std::optional<bson::Value>>& values, Walked& walked);

  std::vector<Node> nodes_;  // nodes_[0] is the document itself
  std::unordered_map<Edge, uint32_t, EdgeHash> edges_;
  size_t path_count_ = 0;
  // The read during which each node was last met; only the first element
  // of a name counts.
  std::vector<uint64_t> met_;
  uint64_t reads_ = 0;
};

}  // namespace query::field_paths
