#pragma once
// The small YAML mapping the tool's own files need ("~/.orvctl/config.yaml"
// and "app.yaml"): exactly one document whose root is a mapping, text
// values looked up by key, and one sequence of mappings.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"

namespace deploy::yaml_map {

class Document;
class Mapping;

// One key of a mapping with its value, for walking a whole tree.
struct Entry;

// A mapping node inside a Document; valid while the Document lives.
class Mapping {
 public:
  // The text under `key`, or under `key` with every "_" replaced by "-"
  // when `key` is absent; "" when neither is there. Fails with
  // TypeMismatch when the value is a sequence or a mapping.
  utils::Result<std::string> text(std::string_view key) const;
  // The mappings of the sequence under `key` (same key rule), in file
  // order; empty when absent. Fails with TypeMismatch when the value is
  // not a sequence or one of its items is not a mapping.
  utils::Result<std::vector<Mapping>> mappings(std::string_view key) const;
  // Every key with a text key, in file order.
  std::vector<Entry> entries() const;

 private:
  friend class Document;
  Mapping(const Document* doc, int node) : doc_(doc), node_(node) {}
  int find(std::string_view key) const;
  const Document* doc_;
  int node_;
};

struct Entry {
  enum class Kind : uint8_t { scalar, mapping, sequence };
  std::string key;
  Kind kind;
  // For a scalar: its text, and whether it was written plain (not quoted,
  // not a block scalar), which decides whether "true" or "12" is a bool or
  // a number rather than text.
  std::string text;
  bool plain = false;
  // For a mapping: the nested mapping.
  std::optional<Mapping> mapping;
};

// One parsed YAML text. Not copyable.
class Document {
 public:
  // Fails with SyntaxError when the text is not YAML.
  static utils::Result<std::unique_ptr<Document>> parse(std::string_view text);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The root mapping. Fails with TypeMismatch when the text held no
  // document, more than one, or a root that is not a mapping.
  utils::Result<Mapping> root() const;

 private:
  friend class Mapping;
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace deploy::yaml_map
