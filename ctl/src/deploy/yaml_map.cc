/*
 * Wraps libyaml's document tree so that callers see mappings and text instead of C nodes. A
 * Document owns the whole tree, and a Mapping is just a pointer to it plus a node number, so
 * copies are cheap but must not outlive the Document. libyaml numbers nodes from 1, which leaves 0
 * free to mean "not found" in the lookups. Syntax is judged while parsing; the shape of the tree
 * is judged only when root or a lookup asks for it.
 */
#include "ctl/src/deploy/yaml_map.h"

#include <yaml.h>

#include <algorithm>

namespace deploy::yaml_map {

struct Document::Impl {
  yaml_document_t doc{};
  bool loaded = false;
  // Whether the text held exactly one document.
  bool single = false;
  // The tree is released only after a successful load set the flag.
  ~Impl() {
    if (loaded) yaml_document_delete(&doc);
  }
  yaml_node_t* node(int index) const {
    // libyaml's getter takes a non-const pointer although it only reads, hence the cast. It
    // returns null for a number outside the tree.
    return yaml_document_get_node(const_cast<yaml_document_t*>(&doc), index);
  }
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Document::~Document() = default;

utils::Result<std::unique_ptr<Document>> Document::parse(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return utils::fail(utils::Error::OutOfMemory);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  bool ok = yaml_parser_load(&parser, &impl->doc) != 0;
  if (ok) {
    impl->loaded = true;
    // Empty text loads successfully but has no root. `single` then stays false, so parse succeeds
    // and root reports TypeMismatch.
    if (yaml_document_get_root_node(&impl->doc) != nullptr) {
      // A second document makes the file ambiguous; it is read only to
      // tell that case apart.
      yaml_document_t next;
      // At the end of the stream libyaml delivers a document without a root, so a null root here
      // proves the first was the only one. Malformed text after the first document fails the whole
      // parse.
      ok = yaml_parser_load(&parser, &next) != 0;
      if (ok) {
        impl->single = yaml_document_get_root_node(&next) == nullptr;
        yaml_document_delete(&next);
      }
    }
  }
  yaml_parser_delete(&parser);
  if (!ok) return utils::fail(utils::Error::SyntaxError);
  return std::unique_ptr<Document>(new Document(std::move(impl)));
}

utils::Result<Mapping> Document::root() const {
  if (!impl_->single) return utils::fail(utils::Error::TypeMismatch);
  yaml_node_t* r = yaml_document_get_root_node(&impl_->doc);
  if (r == nullptr || r->type != YAML_MAPPING_NODE) return utils::fail(utils::Error::TypeMismatch);
  // Turns the node pointer back into libyaml's 1-based number: the first node has offset 0 and
  // becomes 1.
  return Mapping(this, static_cast<int>(r - impl_->doc.nodes.start) + 1);
}

// Scans the pairs in file order, so the first of duplicate keys wins, and returns the value's node
// number or 0. The exact spelling takes precedence: "cert_file" is tried first, then "cert-file".
// The fallback works one way only; a key asked for with dashes is not tried with underscores.
int Mapping::find(std::string_view key) const {
  auto lookup = [&](std::string_view name) -> int {
    yaml_node_t* map = doc_->impl_->node(node_);
    for (yaml_node_pair_t* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; ++p) {
      yaml_node_t* k = doc_->impl_->node(p->key);
      if (k == nullptr || k->type != YAML_SCALAR_NODE) continue;
      std::string_view kt(reinterpret_cast<const char*>(k->data.scalar.value), k->data.scalar.length);
      if (kt == name) return p->value;
    }
    return 0;
  };
  if (int v = lookup(key)) return v;
  std::string dashed(key);
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  return dashed == key ? 0 : lookup(dashed);
}

utils::Result<std::string> Mapping::text(std::string_view key) const {
  int index = find(key);
  // An absent key and an empty value both come out as "", so callers cannot tell them apart.
  if (index == 0) return std::string();
  yaml_node_t* v = doc_->impl_->node(index);
  if (v == nullptr || v->type != YAML_SCALAR_NODE) return utils::fail(utils::Error::TypeMismatch);
  return std::string(reinterpret_cast<const char*>(v->data.scalar.value), v->data.scalar.length);
}

// All or nothing: one item of another type discards those already collected and fails the call.
utils::Result<std::vector<Mapping>> Mapping::mappings(std::string_view key) const {
  std::vector<Mapping> out;
  int index = find(key);
  if (index == 0) return out;
  yaml_node_t* v = doc_->impl_->node(index);
  if (v == nullptr || v->type != YAML_SEQUENCE_NODE) return utils::fail(utils::Error::TypeMismatch);
  for (yaml_node_item_t* it = v->data.sequence.items.start; it < v->data.sequence.items.top; ++it) {
    yaml_node_t* item = doc_->impl_->node(*it);
    if (item == nullptr || item->type != YAML_MAPPING_NODE) {
      return utils::fail(utils::Error::TypeMismatch);
    }
    out.push_back(Mapping(doc_, *it));
  }
  return out;
}

// Unlike find, this keeps duplicate keys, one Entry for each. Pairs whose key is not a scalar are
// skipped.
std::vector<Entry> Mapping::entries() const {
  std::vector<Entry> out;
  yaml_node_t* map = doc_->impl_->node(node_);
  for (yaml_node_pair_t* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; ++p) {
    yaml_node_t* k = doc_->impl_->node(p->key);
    yaml_node_t* v = doc_->impl_->node(p->value);
    if (k == nullptr || v == nullptr || k->type != YAML_SCALAR_NODE) continue;
    Entry e;
    e.key.assign(reinterpret_cast<const char*>(k->data.scalar.value), k->data.scalar.length);
    if (v->type == YAML_SCALAR_NODE) {
      e.kind = Entry::Kind::scalar;
      e.text.assign(reinterpret_cast<const char*>(v->data.scalar.value), v->data.scalar.length);
      e.plain = v->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    } else if (v->type == YAML_MAPPING_NODE) {
      e.kind = Entry::Kind::mapping;
      e.mapping = Mapping(doc_, p->value);
    } else {
      // Only the kind is recorded; the items have to be fetched with mappings under the same key.
      e.kind = Entry::Kind::sequence;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace deploy::yaml_map
