#include "db/src/common/config_yaml_reader.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>
#include <string>
#include <unordered_map>

#include "db/src/common/config_keys.h"
#include "lib/utils/file_read.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"

namespace common::config_yaml_reader {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {

Result<std::string> readWholeFile(const std::string& path) {
  // The path is the caller's choice: a FIFO there must not hold start-up.
  ORV_ASSIGN_OR_RETURN(const int fd, utils::file_read::openRegular(AT_FDCWD, path, {}));
  std::string out;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(utils::errorFromErrno(err, path));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// YAML tree: one libyaml document, released with its parser.

class YamlDocument {
 public:
  YamlDocument() = default;
  ~YamlDocument() {
    if (loaded_) yaml_document_delete(&doc_);
  }
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;

  // Parses `text`, which must hold exactly one document.
  Result<void> parse(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return fail(Error::OutOfMemory);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    Result<void> result = loadOne(&parser);
    yaml_parser_delete(&parser);
    return result;
  }

  yaml_node_t* root() { return yaml_document_get_root_node(&doc_); }
  yaml_node_t* node(int index) { return yaml_document_get_node(&doc_, index); }

 private:
  Result<void> loadOne(yaml_parser_t* parser) {
    if (!yaml_parser_load(parser, &doc_)) {
      return fail(parser->error == YAML_MEMORY_ERROR ? Error::OutOfMemory : Error::ParseFailure);
    }
    loaded_ = true;
    // A document without a root node marks the end of the stream: the file
    // holds no document (empty, or comments only).
    if (root() == nullptr) return fail(Error::TypeMismatch);
    yaml_document_t next;
    if (!yaml_parser_load(parser, &next)) {
      return fail(parser->error == YAML_MEMORY_ERROR ? Error::OutOfMemory : Error::ParseFailure);
    }
    const bool more = yaml_document_get_root_node(&next) != nullptr;
    yaml_document_delete(&next);
    if (more) return fail(Error::TypeMismatch);
    return {};
  }

  yaml_document_t doc_{};
  bool loaded_ = false;
};

std::string_view scalarText(const yaml_node_t* n) {
  return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
}

// A key written with no value reaches us as an empty plain scalar; it is
// "no value", not the empty text (which must be written as "").
bool isValueScalar(const yaml_node_t* n) {
  return n->type == YAML_SCALAR_NODE &&
         !(n->data.scalar.length == 0 && n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE);
}

// Integer text as the file may write it: optional sign, optional 0x/0o/0b
// prefix (either case), digits of the base with single underscores allowed
// between them. Returns the value, or InvalidCharacter; magnitudes beyond
// 2^64 are capped (the caller's range check turns them into Overflow).
Result<__int128> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 3 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return fail(Error::InvalidCharacter);
  constexpr __int128 kCap = static_cast<__int128>(1) << 65;
  __int128 v = 0;
  for (char c : s) {
    if (c == '_') continue;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return fail(Error::InvalidCharacter);
    }
    if (d >= base) return fail(Error::InvalidCharacter);
    if (v < kCap) v = v * base + d;
  }
  return negative ? -v : v;
}

// The pair of mapping `map` that a read takes for key `name`: the first
// written exactly so, else the first written with '-' for every '_';
// nullptr when neither is there. Every other pair naming the key (a
// repeat, the other spelling beside the one taken, a spelling mixing the
// two) is passed over.
const yaml_node_pair_t* pairOf(YamlDocument& doc, const yaml_node_t* map,
                               std::string_view name) {
  auto first = [&](std::string_view spelled) -> const yaml_node_pair_t* {
    for (const yaml_node_pair_t* p = map->data.mapping.pairs.start;
         p < map->data.mapping.pairs.top; ++p) {
      const yaml_node_t* key = doc.node(p->key);
      if (key != nullptr && key->type == YAML_SCALAR_NODE && scalarText(key) == spelled) return p;
    }
    return nullptr;
  };
  if (const yaml_node_pair_t* p = first(name)) return p;
  if (name.find('_') == std::string_view::npos) return nullptr;
  std::string dashed(name);
  for (char& c : dashed) {
    if (c == '_') c = '-';
  }
  return first(dashed);
}

// g++ 12 at -O2 takes the copy of a successful Result<void> out of the
// mapper's calls for a read of its unset error: a known false positive of
// its std::expected.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Maps YAML mappings onto record fields. Fields are visited in declaration
// order and the first error ends the load.
class Mapper {
 public:
  enum class Need : uint8_t { kRequired, kDefault };

  // `why`, when given, receives the sentence naming the key of a failure.
  Mapper(YamlDocument* doc, bool required, std::string* why)
      : doc_(doc), required_(required), why_(why) {}

  // The value node of `name` in `map`, trying the spelling with '-' for '_'
  // when the exact one is absent; nullptr when neither is there. A null
  // `map` is a missing section with a default: every key in it is missing.
  yaml_node_t* find(yaml_node_t* map, std::string_view name) {
    if (map == nullptr) return nullptr;
    const yaml_node_pair_t* p = pairOf(*doc_, map, name);
    return p == nullptr ? nullptr : doc_->node(p->value);
  }

  // The section's mapping node; nullptr when it is missing and has a default
  // (the record keeps its default values).
  Result<yaml_node_t*> section(yaml_node_t* map, std::string_view name, Need need,
                               std::string_view type_name) {
    yaml_node_t* n = find(map, name);
    if (n == nullptr) {
      ORV_TRY(missing(map, name, type_name, need));
      return nullptr;
    }
    if (n->type != YAML_MAPPING_NODE) {
      return fail(wrong(map, name, Error::TypeMismatch, "a section of keys").error());
    }
    sections_[n] = keyPath(map, name);
    return n;
  }

  Result<void> text(yaml_node_t* map, std::string_view name, Need need, std::string* out) {
    yaml_node_t* n = find(map, name);
    if (n == nullptr) return missing(map, name, "text", need);
    if (!isValueScalar(n)) return wrong(map, name, Error::TypeMismatch, "a text");
    out->assign(scalarText(n));
    return {};
  }

  Result<void> optionalText(yaml_node_t* map, std::string_view name,
                            std::optional<std::string>* out) {
    yaml_node_t* n = find(map, name);
    if (n == nullptr) {
      out->reset();
      return {};
    }
    if (!isValueScalar(n)) return wrong(map, name, Error::TypeMismatch, "a text");
    out->emplace(scalarText(n));
    return {};
  }

  Result<void> boolean(yaml_node_t* map, std::string_view name, Need need, bool* out) {
    yaml_node_t* n = find(map, name);
    if (n == nullptr) return missing(map, name, "bool", need);
    constexpr std::string_view kBool = "true or false";
    if (!isValueScalar(n)) return wrong(map, name, Error::TypeMismatch, kBool);
    const std::string_view t = scalarText(n);
    if (t.size() > 5) return wrong(map, name, Error::TypeMismatch, kBool);
    std::string lower(t);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
    if (lower == "y" || lower == "yes" || lower == "on" || lower == "true") {
      *out = true;
    } else if (lower == "n" || lower == "no" || lower == "off" || lower == "false") {
      *out = false;
    } else {
      return wrong(map, name, Error::TypeMismatch, kBool);
    }
    return {};
  }

  // An integer field of type T; `max` narrows the range below T's own (the
  // 31-bit max_sessions).
  template <typename T>
  Result<void> integer(yaml_node_t* map, std::string_view name, Need need, T* out,
                       std::string_view type_name, T max = std::numeric_limits<T>::max()) {
    yaml_node_t* n = find(map, name);
    if (n == nullptr) return missing(map, name, type_name, need);
    constexpr std::string_view kWhole = "a whole number";
    if (!isValueScalar(n)) return wrong(map, name, Error::TypeMismatch, kWhole);
    auto v = parseInteger(scalarText(n));
    if (!v) return wrong(map, name, v.error(), kWhole);
    if (*v < static_cast<__int128>(std::numeric_limits<T>::min()) ||
        *v > static_cast<__int128>(max)) {
      return wrong(map, name, Error::Overflow,
                   "a whole number from " + std::to_string(std::numeric_limits<T>::min()) +
                       " to " + std::to_string(max));
    }
    *out = static_cast<T>(*v);
    return {};
  }

 private:
  // The dotted path of key `name` in `map` ("session.idle_timeout_ms"); a
  // missing section with a default (null `map`) has no required keys.
  std::string keyPath(const yaml_node_t* map, std::string_view name) const {
    auto it = sections_.find(map);
    if (it == sections_.end()) return std::string(name);
    return it->second + "." + std::string(name);
  }

  Result<void> missing(const yaml_node_t* map, std::string_view name, std::string_view type_name,
                       Need need) {
    if (need == Need::kDefault || !required_) return {};
    utils::log::debug("yaml", "missing struct field: %.*s: %.*s", static_cast<int>(name.size()),
                      name.data(), static_cast<int>(type_name.size()), type_name.data());
    if (why_ != nullptr) *why_ = "the required key '" + keyPath(map, name) + "' is missing";
    return fail(Error::StructFieldMissing);
  }

  // Fails with `e` for the value of key `name`, which should be `wanted`.
  Result<void> wrong(const yaml_node_t* map, std::string_view name, Error e,
                     std::string_view wanted) {
    if (why_ != nullptr) {
      *why_ = "the key '" + keyPath(map, name) + "' must hold " + std::string(wanted);
    }
    return fail(e);
  }

  YamlDocument* doc_;
  // False: a required key that is missing keeps its default.
  bool required_;
  std::string* why_;
  // The dotted path of every section met, by its mapping node.
  std::unordered_map<const yaml_node_t*, std::string> sections_;
};

constexpr auto kRequired = Mapper::Need::kRequired;
constexpr auto kDefault = Mapper::Need::kDefault;

// Walks the table of keys: sections before their keys, in the table's
// order, so the first key at fault is the one a failed load names.
Result<void> mapRoot(Mapper& m, yaml_node_t* root, config::Config* c) {
  // The mapping node of every section met; nullptr for a missing section
  // with a default, whose keys all keep theirs.
  std::unordered_map<std::string_view, yaml_node_t*> sections{{std::string_view(), root}};
  for (const config_keys::Key& k : config_keys::keys()) {
    yaml_node_t* map = sections.at(k.parent());
    const Mapper::Need need = k.need == config_keys::Need::kRequired ? kRequired : kDefault;
    if (k.isSection()) {
      ORV_ASSIGN_OR_RETURN(sections[k.path], m.section(map, k.leaf(), need, k.type_name));
      continue;
    }
    // A front without a host of its own listens where the server does: a
    // server kept on loopback does not open its module to every interface.
    if (k.path == "wasm.http.host") c->wasm.http.host = c->address;
    const config_keys::Field field = k.field(*c);
    const uint64_t max = std::holds_alternative<std::string*>(field) ||
                                 std::holds_alternative<std::optional<std::string>*>(field) ||
                                 std::holds_alternative<bool*>(field)
                             ? 0
                             : config_keys::maxOf(k, field);
    Result<void> r = std::visit(
        [&](auto p) -> Result<void> {
          using P = decltype(p);
          if constexpr (std::is_same_v<P, std::string*>) {
            return m.text(map, k.leaf(), need, p);
          } else if constexpr (std::is_same_v<P, std::optional<std::string>*>) {
            return m.optionalText(map, k.leaf(), p);
          } else if constexpr (std::is_same_v<P, bool*>) {
            return m.boolean(map, k.leaf(), need, p);
          } else if constexpr (std::is_same_v<P, std::monostate>) {
            return {};
          } else {
            using T = std::remove_pointer_t<P>;
            return m.integer(map, k.leaf(), need, p, k.type_name, static_cast<T>(max));
          }
        },
        field);
    ORV_TRY(r);
  }
  return {};
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

namespace {

// Adds to `out` every key of mapping `map` (section `section`) that a
// read passes over: the dotted path of each the table does not know, and
// of each it knows but does not take from this pair (see pairOf), with
// why; the sections it takes are walked.
void notReadIn(YamlDocument& doc, const yaml_node_t* map, const std::string& section,
               NotRewritten& out) {
  for (auto* pair = map->data.mapping.pairs.start; pair < map->data.mapping.pairs.top; ++pair) {
    yaml_node_t* key = doc.node(pair->key);
    yaml_node_t* value = doc.node(pair->value);
    if (key == nullptr || key->type != YAML_SCALAR_NODE) continue;
    const std::string_view spelled = scalarText(key);
    std::string name(spelled);
    for (char& c : name) {
      if (c == '-') c = '_';
    }
    // The reader takes a name as one key of its section, never as a path.
    const config_keys::Key* k =
        name.find('.') == std::string::npos ? config_keys::elementKey(section, name) : nullptr;
    if (k == nullptr) {
      out.unknown.push_back(section.empty() ? name : section + "." + name);
      continue;
    }
    const std::string path = section.empty() ? std::string(spelled)
                                             : section + "." + std::string(spelled);
    const yaml_node_pair_t* taken = pairOf(doc, map, k->leaf());
    if (taken != pair) {
      std::string why;
      if (taken == nullptr ||
          (spelled != k->leaf() && spelled.find('_') != std::string_view::npos)) {
        why = "a spelling mixing '-' and '_', which is not read";
      } else if (scalarText(doc.node(taken->key)) == spelled) {
        why = "written again; the first one is read";
      } else {
        why = "beside '" + std::string(scalarText(doc.node(taken->key))) + "', which is read";
      }
      out.unread.push_back({path, std::move(why)});
      continue;
    }
    if (k->isSection() && value != nullptr && value->type == YAML_MAPPING_NODE) {
      notReadIn(doc, value, std::string(k->path), out);
    }
  }
}

// Whether a line of `yaml` holds a comment: a '#' that starts the line or
// follows a blank, outside quotes.
bool holdsComment(std::string_view yaml) {
  char quote = 0;
  char before = '\n';
  for (const char c : yaml) {
    if (quote != 0) {
      if (c == quote || c == '\n') quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && (before == ' ' || before == '\t' || before == '\n')) {
      return true;
    }
    before = c;
  }
  return false;
}

// NotRewritten::text() with its comments or, for keysText(), without.
std::string describe(const NotRewritten& n, bool comments) {
  std::vector<std::string> parts;
  if (comments && n.comments) parts.emplace_back("its comments");
  if (!n.unknown.empty()) {
    std::string out = "the keys the server does not know (";
    for (size_t i = 0; i < n.unknown.size(); ++i) {
      out += (i == 0 ? "'" : ", '") + n.unknown[i] + "'";
    }
    parts.push_back(out + ")");
  }
  if (!n.unread.empty()) {
    std::string out = "the keys it did not read (";
    for (size_t i = 0; i < n.unread.size(); ++i) {
      out += (i == 0 ? "'" : "; '") + n.unread[i].path + "': " + n.unread[i].why;
    }
    parts.push_back(out + ")");
  }
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return text;
}

}  // namespace

std::string NotRewritten::text() const { return describe(*this, true); }
std::string NotRewritten::keysText() const { return describe(*this, false); }

NotRewritten notRewritten(std::string_view yaml) {
  NotRewritten out;
  out.comments = holdsComment(yaml);
  YamlDocument doc;
  if (!doc.parse(yaml)) return out;
  yaml_node_t* root = doc.root();
  if (root != nullptr && root->type == YAML_MAPPING_NODE) notReadIn(doc, root, {}, out);
  return out;
}

Result<config::Config> load(std::string_view dir, std::string* why, NotRewritten* not_rewritten) {
  ORV_ASSIGN_OR_RETURN(const std::string text, readWholeFile(utils::path::join(dir, kFileName)));
  auto config = parse(text, why);
  if (config && not_rewritten != nullptr) *not_rewritten = notRewritten(text);
  return config;
}

namespace {

Result<config::Config> parseText(std::string_view yaml, bool required, std::string* why) {
  YamlDocument doc;
  if (auto parsed = doc.parse(yaml); !parsed) {
    if (why != nullptr) {
      *why = parsed.error() == Error::ParseFailure ? "it is not valid YAML"
             : parsed.error() == Error::TypeMismatch ? "it must hold exactly one YAML document"
                                                     : "";
    }
    return fail(parsed.error());
  }
  yaml_node_t* root = doc.root();
  if (root->type != YAML_MAPPING_NODE) {
    if (why != nullptr) *why = "its top level must be a mapping of keys";
    return fail(Error::TypeMismatch);
  }
  config::Config c;
  Mapper m(&doc, required, why);
  ORV_TRY(mapRoot(m, root, &c));
  completeDerived(c);
  return c;
}

}  // namespace

void completeDerived(config::Config& c) {
  c.paths.vlog = c.base_dir + "/logs";
  c.paths.wal = c.base_dir + "/wals";
  c.paths.index = c.base_dir + "/indexes";
  c.logging.path = c.base_dir + "/orvane.log";
  // Its backups go to the exchange folder unless the file names a folder
  // of their own (a service deployed before backups had a default gets it
  // too).
  if (c.backup_dir.empty()) c.backup_dir = c.exchange_dir;
}

Result<config::Config> parse(std::string_view yaml, std::string* why) {
  return parseText(yaml, true, why);
}

Result<config::Config> parseWithoutRequired(std::string_view yaml, std::string* why) {
  return parseText(yaml, false, why);
}

}  // namespace common::config_yaml_reader
