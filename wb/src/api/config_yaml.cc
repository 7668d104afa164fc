/*
 * Checks that a rewritten server configuration changed only what it was meant to change.
 * checkRewrite runs the steps from cheap to thorough: line endings, the original as YAML, the
 * touched lines, the rewritten text with its new values, and last a comparison of both texts as
 * the server reads them. Each check returns nullopt when it passes or a sentence saying what is
 * wrong, and the first sentence ends the run. ConfigYaml holds one parsed text; its error() must
 * be empty before the other methods are called, since they walk the tree from a root that has to
 * be a mapping.
 */
#include "wb/src/api/config_yaml.h"

#include <yaml.h>

#include <cassert>

#include "db/src/common/config_keys.h"
#include "db/src/common/config_yaml_reader.h"
#include "lib/utils/error.h"

namespace api::config_yaml {

namespace {

// The node must be a scalar. The view points into the parsed document and is valid only as long as
// that is.
std::string_view textOf(const yaml_node_t* n) {
  return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
}

// The server looks a field up under its own name, then with '-' for '_'.
bool namesField(const yaml_node_t* key, std::string_view field) {
  if (key == nullptr || key->type != YAML_SCALAR_NODE) return false;
  const std::string_view k = textOf(key);
  if (k.size() != field.size()) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    // The exchange goes one way and byte by byte: the field "base_dir" is named by "base_dir" and
    // "base-dir", but a '-' in the field is not matched by '_'.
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

// The parts wasm, http and port become "wasm.http.port", the form takeOwned compares against.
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

using ServerConfig = common::config::Config;

// Takes the setting at dotted `path`, one the workbench owns, from `from`
// into `to`, with the settings the server derives from it.
void takeOwned(std::string_view path, const ServerConfig& from, ServerConfig& to) {
  if (path == "name") {
    to.name = from.name;
  } else if (path == "port") {
    to.port = from.port;
  } else if (path == "base_dir") {
    to.base_dir = from.base_dir;
    // These two follow base_dir. Left behind, they would show up as changed settings when only
    // base_dir was rewritten.
    to.paths = from.paths;
    to.logging.path = from.logging.path;
  } else if (path == "exchange_dir") {
    // A backup_dir the text leaves unset reads as the exchange folder.
    if (to.backup_dir == to.exchange_dir && from.backup_dir == from.exchange_dir) {
      // Example: both folders are /a before and /b after, so backup_dir moves along. If the new
      // text has backup_dir /c instead, the old value stays and the comparison reports it.
      to.backup_dir = from.backup_dir;
    }
    // Assigned after the test above, which needs the old exchange_dir. The address branch keeps
    // the same order for the same reason.
    to.exchange_dir = from.exchange_dir;
  } else if (path == "service_type") {
    to.service_type = from.service_type;
  } else if (path == "address") {
    // A front without a host of its own listens on the server's address.
    if (to.wasm.http.host == to.address && from.wasm.http.host == from.address) {
      to.wasm.http.host = from.wasm.http.host;
    }
    to.address = from.address;
  } else if (path == "wasm.enabled") {
    to.wasm.enabled = from.wasm.enabled;
  } else if (path == "wasm.http.port") {
    to.wasm.http.port = from.wasm.http.port;
  } else if (path == "replica.enabled") {
    to.replica.enabled = from.replica.enabled;
  } else if (path == "replica.address") {
    to.replica.address = from.replica.address;
  } else if (path == "replica.port") {
    to.replica.port = from.replica.port;
  } else if (path == "security.admin_default_key") {
    to.security.admin_default_key = from.security.admin_default_key;
  } else {
    // With assertions compiled out, an unknown path copies nothing, so a change to that setting is
    // then reported as one the workbench does not manage.
    assert(false && "a setting the workbench does not own");
  }
}

}  // namespace

// Parses both texts with the server's reader, copies the owned settings from the new result over
// the old one, and compares. Whatever still differs was not the workbench's to change: with only
// "port" owned, a new port passes, while a new name is reported.
std::optional<std::string> checkSettingsKept(std::string_view original,
                                             std::string_view rewritten,
                                             std::span<const std::string> owned) {
  namespace reader = common::config_yaml_reader;
  // The reader's sentence names the key at fault by its dotted path; the
  // error's name stands in only where it has nothing more to say.
  const auto unreadable = [](std::string_view which, utils::Error e, const std::string& reason) {
    std::string why = "the server cannot read ";
    why += which;
    why += " settings";
    if (reason.empty()) {
      why += " (";
      why += utils::errorName(e);
      why += ')';
    } else {
      why += ": ";
      why += reason;
    }
    return why;
  };
  std::string reason;
  auto before = reader::parseWithoutRequired(original, &reason);
  if (!before) return unreadable("its", before.error(), reason);
  // Emptied so that nothing from the first parse can turn up in a message about the second.
  reason.clear();
  auto after = reader::parseWithoutRequired(rewritten, &reason);
  if (!after) return unreadable("the rewritten", after.error(), reason);
  for (const std::string& path : owned) takeOwned(path, *after, *before);
  if (*before == *after) return std::nullopt;
  // An empty name means the two differ in something firstDifference cannot name, which gets the
  // general wording below.
  const std::string name = common::config_keys::firstDifference(*before, *after);
  std::string why = "the rewrite would change ";
  if (name.empty()) {
    why += "a setting the workbench does not manage";
  } else {
    why += "the setting \"";
    why += name;
    why += "\", which the workbench does not manage";
  }
  return why;
}

// Owns the libyaml document. loaded is set only after a successful load, so the destructor
// releases only a document that was filled.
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
    // All matches are collected because the loader keeps repeated keys, and "base_dir" next to
    // "base-dir" also counts as two. The pointers refer into the document.
    std::vector<yaml_node_pair_t*> out;
    for (yaml_node_pair_t* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top;
         ++p) {
      if (namesField(node(p->key), field)) out.push_back(p);
    }
    return out;
  }
};

// Loads the text and records the first problem in error_ rather than throwing. A syntax error, an
// empty stream, a top level that is not a mapping and a second document all end up there.
ConfigYaml::ConfigYaml(std::string_view text) : doc_(std::make_unique<Doc>()) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    error_ = "out of memory";
    return;
  }
  // Reads its details out of the parser, so it may only be called before yaml_parser_delete. The
  // context is optional and, when present, goes in front of the problem.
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
    // A second load shows whether the stream ends after the first document. At the end it succeeds
    // with a document that has no root node; a syntax error further down surfaces here as well.
    yaml_document_t next;
    if (doc_->root() == nullptr) {
      // A text that is empty or holds only comments loads without error but has no root.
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

// Doc is complete only here, and destroying one needs the complete type, so the destructor cannot
// be defaulted in the header.
ConfigYaml::~ConfigYaml() = default;

// Takes the first pair that names the key. A missing key and a value that is not a scalar both
// give nullopt, and single_quoted is written only when a text is returned.
std::optional<std::string> ConfigYaml::topLevel(std::string_view key, bool* single_quoted) const {
  yaml_node_t* root = doc_->root();
  const auto pairs = doc_->pairsOf(root, key);
  if (pairs.empty()) return std::nullopt;
  const yaml_node_t* v = doc_->node(pairs.front()->value);
  if (v == nullptr || v->type != YAML_SCALAR_NODE) return std::nullopt;
  *single_quoted = v->data.scalar.style == YAML_SINGLE_QUOTED_SCALAR_STYLE;
  return std::string(textOf(v));
}

// Follows each key's path down from the root. For wasm.http.port the first two levels must be
// mappings and the third a scalar whose text equals the expected value. At every level exactly one
// pair may name the field.
std::optional<std::string> ConfigYaml::checkKeys(std::span<const ManagedKey> keys) const {
  for (const ManagedKey& k : keys) {
    yaml_node_t* map = doc_->root();
    for (size_t depth = 0; depth < k.path.size(); ++depth) {
      // Holds the path down to this level, so a message names the section where the walk stopped,
      // such as "wasm.http", and not the full key.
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
        // The scalar's text has quotes and escapes already resolved, so the value is compared as a
        // reader sees it and not as it is spelled.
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

// line counts from 0, like libyaml's marks. The entry whose key starts there must also end there,
// since replacing the one line would otherwise leave the rest of the old value behind.
std::optional<std::string> ConfigYaml::checkWholeEntry(size_t line) const {
  // All nodes of the document lie in one array, so mappings at every depth are covered without
  // recursion.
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
      // A value that is a nested block mapping or a block scalar ends on a later line and is
      // refused here.
      if (key->end_mark.line != line || (v != nullptr && !empty && v->end_mark.line != line)) {
        std::string why = "the entry at ";
        why += lineText(line);
        why += " goes on over several lines";
        return why;
      }
      return std::nullopt;
    }
  }
  // No key starts on this line. That happens when, say, "port: 80" is a line of text inside a
  // block scalar.
  return lineText(line) + " looks like a key the workbench sets but is part of another value";
}

// touched holds line numbers of the original, counted from 0. The original is vetted before the
// rewritten text, so a file that was unfit from the start is reported as such and not as a bad
// rewrite.
std::optional<std::string> checkRewrite(std::string_view original,
                                        std::span<const size_t> touched,
                                        std::string_view rewritten,
                                        std::span<const ManagedKey> keys,
                                        std::span<const std::string_view> owned) {
  // The rewrite counts lines by line feeds; YAML also ends one at a lone
  // carriage return, NEL, LS or PS, and the two counts must agree.
  for (size_t i = 0; i < original.size(); ++i) {
    // "a\r\nb" passes, while "a\rb" and a carriage return as the very last byte are refused.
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
  if (auto why = after.checkKeys(keys)) return why;
  // Both lists are exempt from the comparison: the keys, whose values were just checked, and the
  // further owned settings, which may change without a value check. Each path has to be one that
  // takeOwned knows.
  std::vector<std::string> paths;
  for (const ManagedKey& k : keys) paths.push_back(dotted(k.path));
  for (const std::string_view p : owned) paths.emplace_back(p);
  return checkSettingsKept(original, rewritten, paths);
}

}  // namespace api::config_yaml
