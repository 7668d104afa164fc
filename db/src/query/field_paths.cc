#include "db/src/query/field_paths.h"

namespace query::field_paths {

using bson::BsonDocument;

FieldPaths::FieldPaths() : nodes_(1), met_(1, 0) {}

size_t FieldPaths::add(std::string_view path) {
  uint32_t node = 0;
  while (true) {
    const size_t dot = path.find('.');
    const std::string_view part = path.substr(0, dot);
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

uint64_t FieldPaths::heldBytes() const {
  // A map entry is a block of its own (entry, next pointer, cached hash,
  // the allocator's header) plus about two bucket pointers.
  constexpr uint64_t kEdgeBytes = sizeof(std::pair<const Edge, uint32_t>) + 4 * sizeof(void*) + 16;
  return nodes_.capacity() * sizeof(Node) + met_.capacity() * sizeof(uint64_t) +
         edges_.size() * kEdgeBytes;
}

void FieldPaths::read(std::string_view doc, std::vector<std::optional<bson::Value>>& values) {
  values.assign(path_count_, std::nullopt);
  ++reads_;
  auto d = BsonDocument::init(doc);
  if (d) walk(*d, 0, values);
}

void FieldPaths::walk(const BsonDocument& doc, uint32_t parent,
                      std::vector<std::optional<bson::Value>>& values) {
  uint32_t left = nodes_[parent].children;
  bson::ElementReader reader = doc.elements();
  while (left > 0) {
    auto header = reader.nextHeader();
    if (!header || !*header) return;
    auto it = edges_.find(Edge{parent, (*header)->name});
    if (it == edges_.end() || met_[it->second] == reads_) {
      if (!reader.skipValue()) return;
      continue;
    }
    const uint32_t node = it->second;
    met_[node] = reads_;
    --left;
    auto value = reader.readValue();
    if (!value) return;
    if (nodes_[node].slot != kNone) values[nodes_[node].slot] = *value;
    if (nodes_[node].children > 0) {
      if (const BsonDocument* sub = value->getIf<BsonDocument>()) walk(*sub, node, values);
    }
  }
}

}  // namespace query::field_paths
