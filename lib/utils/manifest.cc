#include "lib/utils/manifest.h"

#include <unordered_set>

#include "lib/utils/path.h"

namespace utils::manifest {

namespace {

enum class State { top, entity, fields };

constexpr std::string_view kBlanks = " \t";

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view trimLeft(std::string_view s) {
  const size_t n = s.find_first_not_of(kBlanks);
  return n == std::string_view::npos ? std::string_view() : s.substr(n);
}

std::string_view trim(std::string_view s) { return trimLeft(trimRight(s)); }

// The line without its comment, read as YAML reads one: a '#' at the start
// or after a blank starts a comment, except inside a quoted value (a quote
// that opens a value: at the start or after a blank, ':', '{', '[' or ',').
std::string_view dropComment(std::string_view line) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const char prev = i == 0 ? ' ' : line[i - 1];
    if (quote != 0) {
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
          ++i;  // '' inside single quotes stands for one quote
        } else {
          quote = 0;
        }
      }
      continue;
    }
    if ((c == '"' || c == '\'') && std::string_view(" \t:{[,").find(prev) != std::string_view::npos) {
      quote = c;
    } else if (c == '#' && (prev == ' ' || prev == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

// Width of the leading run of blanks: a space counts 1, a tab 2.
size_t countIndent(std::string_view line) {
  size_t indent = 0;
  for (char c : line) {
    if (c == ' ') {
      indent += 1;
    } else if (c == '\t') {
      indent += 2;
    } else {
      break;
    }
  }
  return indent;
}

// The value of "key: value" when `line` holds that key and a non-empty value.
std::optional<std::string_view> parseScalar(std::string_view line, std::string_view key) {
  if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') {
    return std::nullopt;
  }
  std::string_view value = trimLeft(line.substr(key.size() + 1));
  if (value.empty()) return std::nullopt;
  return value;
}

std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// The text between the braces of an inline form, split at commas, each part
// trimmed.
std::vector<std::string_view> inlineParts(std::string_view remainder) {
  std::string_view inner = remainder.substr(1);
  if (!inner.empty() && inner.back() == '}') inner.remove_suffix(1);
  inner = trim(inner);
  std::vector<std::string_view> parts;
  while (true) {
    const size_t comma = inner.find(',');
    parts.push_back(trim(inner.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return parts;
}

// The entity being read in block form.
struct Pending {
  std::optional<std::string> name, role, file, parent, parent_field, join_key;
  std::vector<FieldDescriptor> fields;
};

class Parser {
 public:
  explicit Parser(std::string* why) : why_(why) {}
  Result<EximManifest> run(std::string_view text);

 private:
  Result<void> flushEntity();
  Result<void> applyEntityScalar(std::string_view line);
  Result<void> parseInlineEntity(std::string_view remainder);
  void parseInlineField(std::string_view remainder);

  EximManifest m_;
  Pending cur_;
  bool has_store_ = false;
  bool has_format_ = false;
  std::string* why_;
};

Result<void> Parser::flushEntity() {
  if (!cur_.name) return {};
  if (!cur_.role) return fail(Error::MissingEntityRole);
  if (!cur_.file) return fail(Error::MissingEntityFile);
  // A block role was checked when it was read.
  m_.entities.push_back(EntityDef{.name = std::move(*cur_.name),
                                  .file = std::move(*cur_.file),
                                  .parent = std::move(cur_.parent),
                                  .parent_field = std::move(cur_.parent_field),
                                  .join_key = std::move(cur_.join_key),
                                  .fields = std::move(cur_.fields),
                                  .role = *roleFromString(*cur_.role)});
  cur_ = Pending{};
  return {};
}

Result<void> Parser::applyEntityScalar(std::string_view line) {
  const struct {
    std::string_view key;
    std::optional<std::string>* slot;
  } keys[] = {{"name", &cur_.name},     {"role", &cur_.role},
              {"file", &cur_.file},     {"parent", &cur_.parent},
              {"parent_field", &cur_.parent_field}, {"join_key", &cur_.join_key}};
  for (const auto& k : keys) {
    auto v = parseScalar(line, k.key);
    if (!v) continue;
    if (k.slot == &cur_.role && !roleFromString(*v)) return fail(Error::InvalidRole);
    *k.slot = std::string(*v);
    return {};
  }
  return {};
}

Result<void> Parser::parseInlineEntity(std::string_view remainder) {
  std::optional<std::string_view> name, role, file, parent, parent_field, join_key;
  for (std::string_view part : inlineParts(remainder)) {
    if (auto v = parseScalar(part, "name")) name = v;
    else if (auto v = parseScalar(part, "role")) role = v;
    else if (auto v = parseScalar(part, "file")) file = v;
    else if (auto v = parseScalar(part, "parent")) parent = v;
    else if (auto v = parseScalar(part, "parent_field")) parent_field = v;
    else if (auto v = parseScalar(part, "join_key")) join_key = v;
  }
  if (!name) return fail(Error::MissingEntityName);
  // In inline form a role outside the two words counts as none.
  std::optional<FileRole> r = role ? roleFromString(*role) : std::nullopt;
  if (!r) return fail(Error::MissingEntityRole);
  if (!file) return fail(Error::MissingEntityFile);
  auto copy = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  m_.entities.push_back(EntityDef{.name = std::string(*name),
                                  .file = std::string(*file),
                                  .parent = copy(parent),
                                  .parent_field = copy(parent_field),
                                  .join_key = copy(join_key),
                                  .fields = {},
                                  .role = *r});
  return {};
}

void Parser::parseInlineField(std::string_view remainder) {
  std::optional<std::string_view> name;
  FieldType type = FieldType::string;
  for (std::string_view part : inlineParts(remainder)) {
    if (auto v = parseScalar(part, "name")) name = v;
    else if (auto v = parseScalar(part, "type")) type = fieldTypeFromString(*v);
  }
  if (name) cur_.fields.push_back(FieldDescriptor{std::string(*name), type});
}

// Checks that entity names are unique, then follows every entity's parent
// links by name. A parent that names no
// entity, or a chain that ends at a parent entity other than the root,
// would leave the entity's file unread by an import and unwritten by an
// export; a chain that comes back to an entity it passed is a circle.
Result<void> checkEntities(const EximManifest& m, std::string* why) {
  // Entities are found by their names: two of one name would be taken for
  // one another.
  std::unordered_set<std::string_view> names;
  for (const EntityDef& e : m.entities) {
    if (names.insert(e.name).second) continue;
    if (why != nullptr) *why = "two entities are named '" + e.name + "'";
    return fail(Error::InvalidManifest);
  }
  auto byName = [&](std::string_view name) -> const EntityDef* {
    for (const EntityDef& e : m.entities) {
      if (e.name == name) return &e;
    }
    return nullptr;
  };
  const EntityDef* root = m.findRoot();
  for (const EntityDef& start : m.entities) {
    std::unordered_set<const EntityDef*> seen{&start};
    const EntityDef* e = &start;
    while (e->parent) {
      const EntityDef* up = byName(*e->parent);
      if (up == nullptr) {
        if (why != nullptr) {
          *why = "entity '" + e->name + "' names parent '" + *e->parent + "', which is no entity";
        }
        return fail(Error::MissingParentEntity);
      }
      if (!seen.insert(up).second) return fail(Error::ManifestCycle);
      e = up;
    }
    // A child without a parent hangs under the root.
    if (start.role == FileRole::child && root != nullptr && e->role == FileRole::parent &&
        e != root) {
      if (why != nullptr) {
        *why = "entity '" + start.name + "' names parent '" + *start.parent +
               "', which is outside the tree of the root entity '" + root->name + "'";
      }
      return fail(Error::MissingParentEntity);
    }
  }
  return {};
}

Result<EximManifest> Parser::run(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size();) {
    const size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf == std::string_view::npos ? lf : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }

  State state = State::top;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view raw = trimRight(dropComment(lines[i]));
    if (raw.empty()) continue;
    const size_t indent = countIndent(raw);
    const std::string_view line = trimLeft(raw);

    if (state == State::top) {
      if (line.starts_with("entities:")) {
        state = State::entity;
      } else if (auto v = parseScalar(line, "store")) {
        m_.store = std::string(*v);
        has_store_ = true;
      } else if (auto v = parseScalar(line, "format")) {
        auto f = formatFromString(*v);
        if (!f) return fail(Error::InvalidFormat);
        m_.format = *f;
        has_format_ = true;
      } else if (auto v = parseScalar(line, "output_dir")) {
        m_.output_dir = std::string(*v);
      } else if (auto v = parseScalar(line, "query")) {
        m_.query = std::string(unquote(*v));
      }
      continue;
    }

    if (state == State::fields) {
      if (indent >= 6) {
        if (!line.starts_with("- ")) continue;
        const std::string_view rest = trimLeft(line.substr(2));
        if (rest.starts_with('{')) {
          parseInlineField(rest);
          continue;
        }
        auto name = parseScalar(rest, "name");
        if (!name) continue;
        // A block field's type is on the next line that holds anything but
        // a comment. Only a "type:" line is taken as one: any other line
        // (the next field, the next entity) is read for itself, and the
        // field stays a string.
        FieldType type = FieldType::string;
        size_t next = i + 1;
        while (next < lines.size() && trim(dropComment(lines[next])).empty()) ++next;
        if (next < lines.size()) {
          if (auto t = parseScalar(trim(dropComment(lines[next])), "type")) {
            type = fieldTypeFromString(*t);
            i = next;
          }
        }
        cur_.fields.push_back(FieldDescriptor{std::string(*name), type});
        continue;
      }
      // A line indented less ends the field list. A list item is read as in
      // the entity state; any other line applies its key whatever its
      // indentation.
      state = State::entity;
      if (!line.starts_with("- ")) {
        ORV_TRY(applyEntityScalar(line));
        continue;
      }
    }

    // State::entity
    if (line.starts_with("- ")) {
      ORV_TRY(flushEntity());
      const std::string_view rest = trimLeft(line.substr(2));
      if (rest.starts_with('{')) {
        ORV_TRY(parseInlineEntity(rest));
      } else if (auto v = parseScalar(rest, "name")) {
        cur_.name = std::string(*v);
      }
      continue;
    }
    if (indent <= 3) continue;
    if (line.starts_with("fields:")) {
      state = State::fields;
      continue;
    }
    ORV_TRY(applyEntityScalar(line));
  }
  ORV_TRY(flushEntity());
  if (!has_store_) return fail(Error::MissingStore);
  if (!has_format_) return fail(Error::MissingFormat);
  ORV_TRY(checkEntities(m_, why_));
  return std::move(m_);
}

template <typename Item>
const Item* firstParent(const std::vector<Item>& items) {
  for (const Item& it : items) {
    if (it.role == FileRole::parent) return &it;
  }
  return nullptr;
}

// Children of `name`: role child with that parent, or without a parent
// while the root carries that name.
template <typename Item>
std::vector<const Item*> childrenOf(const std::vector<Item>& items, const Item* root,
                                    std::string_view name) {
  const bool root_named = root != nullptr && root->name && *root->name == name;
  std::vector<const Item*> out;
  for (const Item& it : items) {
    if (it.role != FileRole::child) continue;
    if (it.parent ? *it.parent == name : root_named) out.push_back(&it);
  }
  return out;
}

}  // namespace

std::optional<ExportFormat> formatFromString(std::string_view text) {
  if (text == "bson") return ExportFormat::bson;
  if (text == "json") return ExportFormat::json;
  if (text == "csv") return ExportFormat::csv;
  return std::nullopt;
}

FieldType fieldTypeFromString(std::string_view text) {
  if (text == "int") return FieldType::int_;
  if (text == "double") return FieldType::double_;
  if (text == "bool") return FieldType::bool_;
  if (text == "datetime") return FieldType::datetime;
  if (text == "objectid") return FieldType::objectid;
  return FieldType::string;
}

std::optional<FileRole> roleFromString(std::string_view text) {
  if (text == "parent") return FileRole::parent;
  if (text == "child") return FileRole::child;
  return std::nullopt;
}

Result<EximManifest> parseManifestYaml(std::string_view text, std::string* why) {
  return Parser(why).run(text);
}

const EntityDef* EximManifest::findRoot() const { return firstParent(entities); }

std::vector<const EntityDef*> EximManifest::findChildren(std::string_view name) const {
  const EntityDef* root = findRoot();
  const bool root_named = root != nullptr && root->name == name;
  std::vector<const EntityDef*> out;
  for (const EntityDef& e : entities) {
    if (e.role != FileRole::child) continue;
    if (e.parent ? *e.parent == name : root_named) out.push_back(&e);
  }
  return out;
}

ImportSpec EximManifest::toImportSpec() const {
  ImportSpec spec;
  spec.target = store;
  spec.format = format;
  spec.dir = output_dir;
  if (format == ExportFormat::csv) {
    std::vector<ImportSourceEntry> sources;
    sources.reserve(entities.size());
    for (const EntityDef& e : entities) {
      sources.push_back(ImportSourceEntry{.name = e.name,
                                          .file = utils::path::join(output_dir.value_or(""), e.file),
                                          .file_name = e.file,
                                          .parent = e.parent,
                                          .embed_as = e.parent_field,
                                          .join_key = e.join_key,
                                          .fields = e.fields,
                                          .role = e.role});
    }
    spec.sources = std::move(sources);
    return spec;
  }
  const EntityDef* root = findRoot();
  spec.file_name = root != nullptr ? root->file
                                   : (format == ExportFormat::bson ? "export.bson" : "export.json");
  spec.file_path = utils::path::join(output_dir.value_or(""), spec.file_name);
  return spec;
}

const ImportSourceEntry* ImportSpec::findParent() const {
  return sources ? firstParent(*sources) : nullptr;
}

std::vector<const ImportSourceEntry*> ImportSpec::findChildren(std::string_view name) const {
  if (!sources) return {};
  return childrenOf(*sources, findParent(), name);
}

Result<std::vector<const ImportSourceEntry*>> ImportSpec::buildOrder() const {
  std::vector<const ImportSourceEntry*> ordered;
  const ImportSourceEntry* root = findParent();
  if (root == nullptr) return ordered;
  std::unordered_set<std::string_view> visited;
  std::unordered_set<std::string_view> on_path;
  // Depth-first, children before their parent. A key met again on the
  // current path would walk forever: refuse it.
  auto visit = [&](auto& self, const ImportSourceEntry* s) -> Result<void> {
    const std::string_view key = s->key();
    if (on_path.contains(key)) return fail(Error::ManifestCycle);
    if (visited.contains(key)) return {};
    on_path.insert(key);
    for (const ImportSourceEntry* c : findChildren(key)) ORV_TRY(self(self, c));
    on_path.erase(key);
    ordered.push_back(s);
    visited.insert(key);
    return {};
  };
  ORV_TRY(visit(visit, root));
  return ordered;
}

}  // namespace utils::manifest
