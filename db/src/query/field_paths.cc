/*
 * Merges dotted paths into one tree of name parts and reads all their values in a single descent.
 * add() grows the tree and gives each distinct path a slot; read() empties the slots, then walk()
 * fills them, recursing only into subdocuments that some path enters. A path has to be added
 * before the read that is to yield it.
 */
#include "db/src/query/field_paths.h"

#include <algorithm>

namespace query::field_paths {

using bson::BsonDocument;

FieldPaths::FieldPaths() : nodes_(1), met_(1, 0) {}

size_t FieldPaths::add(std::string_view path) {
  uint32_t node = 0;
  while (true) {
    const size_t dot = path.find('.');
    const std::string_view part = path.substr(0, dot);
    // The index offered is the one a new node would take: after "a.b" (nodes 1 and 2), "a.c"
    // reuses node 1 and creates node 3.
    auto [it, fresh] = edges_.try_emplace(Edge{node, part}, static_cast<uint32_t>(nodes_.size()));
    if (fresh) {
      ++nodes_[node].children;
      nodes_.emplace_back();
      met_.push_back(0);
    }
    node = it->second;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  if (nodes_[node].slot == kNone) nodes_[node].slot = path_count_++;
  return nodes_[node].slot;
}

namespace {
// A map entry is a block of its own (entry, next pointer, cached hash, the
// allocator's header) plus about two bucket pointers.
template <typename Entry>
constexpr uint64_t kEntryBytes = sizeof(Entry) + 4 * sizeof(void*) + 16;
}  // namespace

uint64_t FieldPaths::heldBytes() const {
  return nodes_.capacity() * sizeof(Node) + met_.capacity() * sizeof(uint64_t) +
         edges_.size() * kEntryBytes<std::pair<const Edge, uint32_t>>;
}

uint64_t FieldPaths::pathBytes(std::string_view path) {
  // Each node twice over (its vectors grow by doubling), and its edge.
  constexpr uint64_t kPartBytes = 2 * (sizeof(Node) + sizeof(uint64_t)) +
                                  kEntryBytes<std::pair<const Edge, uint32_t>>;
  const uint64_t parts = static_cast<uint64_t>(std::count(path.begin(), path.end(), '.')) + 1;
  return parts * kPartBytes + 2 * sizeof(std::optional<bson::Value>);
}

FieldPaths::Walked FieldPaths::read(std::string_view doc,
                                    std::vector<std::optional<bson::Value>>& values) {
  values.assign(path_count_, std::nullopt);
  // Raised before the walk, this makes every mark in met_ stale at once; the first read is 1,
  // distinct from the initial zeros.
  ++reads_;
  Walked walked;
  auto d = BsonDocument::init(doc);
  if (d) {
    walk(*d, 0, values, walked);
  } else {
    walked.cut = true;
  }
  return walked;
}

void FieldPaths::walk(const BsonDocument& doc, uint32_t parent,
                      std::vector<std::optional<bson::Value>>& values, Walked& walked) {
  uint32_t left = nodes_[parent].children;
  bson::ElementReader reader = doc.elements();
  // Stops once every child has been met, so bad bytes further on go unread and do not set `cut`.
  while (left > 0) {
    auto header = reader.nextHeader();
    if (!header) {
      walked.cut = true;
      return;
    }
    if (!*header) return;
    ++walked.elements;
    auto it = edges_.find(Edge{parent, (*header)->name});
    if (it == edges_.end() || met_[it->second] == reads_) {
      if (!reader.skipValue()) {
        walked.cut = true;
        return;
      }
      continue;
    }
    const uint32_t node = it->second;
    // Marked whatever the value's kind, so a later element of the same name cannot replace it.
    met_[node] = reads_;
    --left;
    auto value = reader.readValue();
    if (!value) {
      walked.cut = true;
      return;
    }
    if (nodes_[node].slot != kNone) values[nodes_[node].slot] = *value;
    if (nodes_[node].children > 0) {
      // A cut inside the subdocument ends only that walk; this loop goes on to the remaining
      // siblings.
      if (const BsonDocument* sub = value->getIf<BsonDocument>()) walk(*sub, node, values, walked);
    }
  }
}

}  // namespace query::field_paths
