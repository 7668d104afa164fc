#include "wb/src/api/config_yaml.h"

#include <yaml.h>

namespace api::config_yaml {

namespace {

std::string_view textOf(const yaml_node_t* n) {
  return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
}

// The server looks a field up under its own name, then with '-' for '_'.
bool namesField(const yaml_node_t* key, std::string_view field) {
  if (key == nullptr || key->type != YAML_SCALAR_NODE) return false;
  const std::string_view k = textOf(key);
  if (k.size() != field.size()) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    if (k[i] != field[i] && !(field[i] == '_' && k[i] == '-')) return false;
  }
  return true;
}

// Messages are built by appending to a string that exists already: g++ 12
// at -O2 takes `"literal" + a temporary string` for an overlapping copy
// (-Wrestrict).
std::string lineText(size_t line0) {
  std::string out = "line ";
  out += std::to_string(line0 + 1);
  return out;
}

std::string dotted(std::span<const std::string_view> path) {
  std::string out;
  for (const std::string_view p : path) {
    if (!out.empty()) out.push_back('.');
    out.append(p);
  }
  return out;
}

// `"a.b"`, quoted for a message.
std::string quotedPath(std::span<const std::string_view> path) {
  std::string out = "\"";
  out += dotted(path);
  out += '"';
  return out;
}

}  // namespace

struct ConfigYaml::Doc {
  yaml_document_t doc{};
  bool loaded = false;
  ~Doc() {
    if (loaded) yaml_document_delete(&doc);
  }
  yaml_node_t* node(int index) { return yaml_document_get_node(&doc, index); }
  yaml_node_t* root() { return yaml_document_get_root_node(&doc); }

  // The pairs of `map` whose key names `field`, in the order written.
  std::vector<yaml_node_pair_t*> pairsOf(yaml_node_t* map, std::string_view field) {
    std::vector<yaml_node_pair_t*> out;
    for (yaml_node_pair_t* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top;
         ++p) {
      if (namesField(node(p->key), field)) out.push_back(p);
    }
    return out;
  }
};

ConfigYaml::ConfigYaml(std::string_view text) : doc_(std::make_unique<Doc>()) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    error_ = "out of memory";
    return;
  }
  const auto problem = [&] {
    std::string why = parser.problem != nullptr ? parser.problem : "syntax error";
    if (parser.context != nullptr) why = std::string(parser.context) + ", " + why;
    return lineText(parser.problem_mark.line) + ": " + why;
  };
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  if (!yaml_parser_load(&parser, &doc_->doc)) {
    error_ = problem();
  } else {
    doc_->loaded = true;
    yaml_document_t next;
    if (doc_->root() == nullptr) {
      error_ = "it holds no document";
    } else if (doc_->root()->type != YAML_MAPPING_NODE) {
      error_ = "its top level is not a mapping of keys";
    } else if (!yaml_parser_load(&parser, &next)) {
      error_ = problem();
    } else {
      // The server reads only a text of exactly one document.
      if (yaml_document_get_root_node(&next) != nullptr) error_ = "it holds more than one document";
      yaml_document_delete(&next);
    }
  }
  yaml_parser_delete(&parser);
}

ConfigYaml::~ConfigYaml() = default;

std::optional<std::string> ConfigYaml::topLevel(std::string_view key, bool* single_quoted) const {
  yaml_node_t* root = doc_->root();
  const auto pairs = doc_->pairsOf(root, key);
  if (pairs.empty()) return std::nullopt;
  const yaml_node_t* v = doc_->node(pairs.front()->value);
  if (v == nullptr || v->type != YAML_SCALAR_NODE) return std::nullopt;
  *single_quoted = v->data.scalar.style == YAML_SINGLE_QUOTED_SCALAR_STYLE;
  return std::string(textOf(v));
}

std::optional<std::string> ConfigYaml::checkKeys(std::span<const ManagedKey> keys) const {
  for (const ManagedKey& k : keys) {
    yaml_node_t* map = doc_->root();
    for (size_t depth = 0; depth < k.path.size(); ++depth) {
      const auto at = std::span(k.path).first(depth + 1);
      const auto pairs = doc_->pairsOf(map, k.path[depth]);
      const std::string name = quotedPath(at);
      if (pairs.empty()) return name + " is missing";
      if (pairs.size() > 1) {
        return name + " is written " + std::to_string(pairs.size()) +
               " times, in forms the workbench cannot all replace";
      }
      const yaml_node_t* key = doc_->node(pairs.front()->key);
      yaml_node_t* v = doc_->node(pairs.front()->value);
      const bool last = depth + 1 == k.path.size();
      if (last) {
        if (v == nullptr || v->type != YAML_SCALAR_NODE || textOf(v) != k.value) {
          return name + " at " + lineText(key->start_mark.line) +
                 " does not read as the value the workbench wrote";
        }
      } else if (v == nullptr || v->type != YAML_MAPPING_NODE) {
        return "the section " + name + " at " + lineText(key->start_mark.line) +
               " is not a mapping of keys";
      } else {
        map = v;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> ConfigYaml::checkWholeEntry(size_t line) const {
  for (yaml_node_t* n = doc_->doc.nodes.start; n < doc_->doc.nodes.top; ++n) {
    if (n->type != YAML_MAPPING_NODE) continue;
    for (yaml_node_pair_t* p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
      const yaml_node_t* key = doc_->node(p->key);
      const yaml_node_t* v = doc_->node(p->value);
      if (key == nullptr || key->start_mark.line != line) continue;
      // An empty value's position is where the next token starts.
      const bool empty = v != nullptr && v->type == YAML_SCALAR_NODE &&
                         v->data.scalar.length == 0 &&
                         v->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      if (key->end_mark.line != line || (v != nullptr && !empty && v->end_mark.line != line)) {
        std::string why = "the entry at ";
        why += lineText(line);
        why += " goes on over several lines";
        return why;
      }
      return std::nullopt;
    }
  }
  return lineText(line) + " looks like a key the workbench sets but is part of another value";
}

std::optional<std::string> checkRewrite(std::string_view original,
                                        std::span<const size_t> touched,
                                        std::string_view rewritten,
                                        std::span<const ManagedKey> keys) {
  // The rewrite counts lines by line feeds; YAML also ends one at a lone
  // carriage return, NEL, LS or PS, and the two counts must agree.
  for (size_t i = 0; i < original.size(); ++i) {
    const bool lone_cr = original[i] == '\r' && (i + 1 == original.size() || original[i + 1] != '\n');
    const bool nel = original.substr(i).starts_with("\xC2\x85");
    const bool ls_ps =
        original.substr(i).starts_with("\xE2\x80\xA8") || original.substr(i).starts_with("\xE2\x80\xA9");
    if (lone_cr || nel || ls_ps) return "it ends lines with something other than LF or CRLF";
  }
  const ConfigYaml before(original);
  if (!before.error().empty()) return before.error();
  for (const size_t line : touched) {
    if (auto why = before.checkWholeEntry(line)) return why;
  }
  const ConfigYaml after(rewritten);
  if (!after.error().empty()) return "the rewritten text does not read as YAML (" + after.error() + ")";
  return after.checkKeys(keys);
}

}  // namespace api::config_yaml
