#pragma once
// The manifest of the database server's Export and Import: a short text in a
// small subset of YAML naming the store, the file format, the folder of the
// data files and, for CSV, a tree of entities bound to one file each.
//
//   store: orders
//   format: csv                     bson | json | csv
//   output_dir: /srv/exports
//   query: '...'                    kept, read by nobody
//   entities:
//     - name: orders                a block entity
//       file: orders.csv
//       role: parent                parent | child
//       fields:
//         - name: id                block field: name line, then type line
//           type: int               string int double bool datetime objectid
//         - {name: placed_at, type: datetime}
//     - {name: notes, file: notes.csv, role: child, parent: orders}
//
// Lines split at line feeds; trailing blanks and carriage returns are
// dropped, a space indents 1 and a tab 2. A '#' at the start of a line or
// after a blank starts a comment that runs to the end of the line, as in
// YAML (a '#' inside a quoted value, or right after other text, belongs to
// the value). Values are verbatim (quotes kept) except `query`, which loses
// one pair of surrounding quotes. Top-level keys after "entities:" are not
// read. An inline entity may follow a block field list. A block field's
// type line is the first line after its name line that holds more than a
// comment, when it is a "type:" line; otherwise the field is a string and
// that line is read for itself (so a field without a type line never hides
// the field after it).
// The parser keeps no state and does no I/O.
//
// Entities refer to their parent by name. A manifest is refused when two
// entities share a name, with InvalidManifest; when an entity's parent
// names no entity, or one outside the root's tree (another parent entity),
// with MissingParentEntity; when parent links run in a circle, with
// ManifestCycle. The build order of an import refuses a walk
// that meets a source again on its own path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"

namespace utils::manifest {

// Member values are frozen: they are part of the manifest's meaning.
enum class ExportFormat : uint8_t { bson = 1, json = 2, csv = 3 };
enum class FieldType : uint8_t { string = 1, int_ = 2, double_ = 3, bool_ = 4, datetime = 5, objectid = 6 };
enum class FileRole : uint8_t { parent = 1, child = 2 };

// The exact texts "bson", "json", "csv"; anything else is nothing.
std::optional<ExportFormat> formatFromString(std::string_view text);
// The exact type texts; anything else is `string`.
FieldType fieldTypeFromString(std::string_view text);
// The exact texts "parent", "child"; anything else is nothing.
std::optional<FileRole> roleFromString(std::string_view text);

struct FieldDescriptor {
  std::string name;
  FieldType field_type = FieldType::string;
  bool operator==(const FieldDescriptor&) const = default;
};

struct EntityDef {
  std::string name;
  std::string file;  // as written in the manifest
  std::optional<std::string> parent;
  std::optional<std::string> parent_field;
  std::optional<std::string> join_key;
  std::vector<FieldDescriptor> fields;
  FileRole role = FileRole::parent;
};

struct ImportSourceEntry {
  std::optional<std::string> name;
  // The path to read: the manifest's folder, "/", the entity's file (or the
  // entity's file alone without a folder).
  std::string file;
  // The entity's file as written, for readers that open it inside the folder.
  std::string file_name;
  std::optional<std::string> parent;
  std::optional<std::string> embed_as;  // the entity's parent_field
  std::optional<std::string> join_key;
  std::vector<FieldDescriptor> fields;
  FileRole role = FileRole::parent;

  // The name, or the file when there is no name.
  std::string_view key() const { return name ? std::string_view(*name) : std::string_view(file); }
};

struct ImportSpec {
  std::string target;
  // The one file of a bson or json import; absent for csv.
  std::optional<std::string> file_path;
  // For bson and json: the file name inside `dir` (the root entity's file or
  // "export.<format>").
  std::string file_name;
  // The manifest's output_dir.
  std::optional<std::string> dir;
  // Present (possibly empty) for csv, absent otherwise.
  std::optional<std::vector<ImportSourceEntry>> sources;
  std::optional<std::vector<FieldDescriptor>> fields;
  ExportFormat format = ExportFormat::bson;

  // The first source of role parent, or null.
  const ImportSourceEntry* findParent() const;
  // The child sources of `name` in source order: role child, and a parent
  // equal to `name`, or no parent while the root is named `name`.
  std::vector<const ImportSourceEntry*> findChildren(std::string_view name) const;
  // The sources reachable from the root, each after all its descendants,
  // siblings in source order, the root last; empty without sources or root.
  // Fails with ManifestCycle when a source is met again below itself.
  [[nodiscard]] Result<std::vector<const ImportSourceEntry*>> buildOrder() const;
};

struct EximManifest {
  std::string store;
  std::optional<std::string> output_dir;
  std::optional<std::string> query;
  std::vector<EntityDef> entities;
  ExportFormat format = ExportFormat::bson;

  // The first entity of role parent, or null.
  const EntityDef* findRoot() const;
  // The child entities of `name`, by the rule of ImportSpec::findChildren.
  std::vector<const EntityDef*> findChildren(std::string_view name) const;
  // The import specification read from this manifest (paths joined as
  // plain text, without any check).
  ImportSpec toImportSpec() const;
};

// Parses a manifest text. Fails with MissingStore, MissingFormat,
// InvalidFormat, InvalidRole, MissingEntityName, MissingEntityRole,
// MissingEntityFile, InvalidManifest, MissingParentEntity or
// ManifestCycle. On InvalidManifest `*why` (when given) names the repeated
// entity name, on MissingParentEntity the entity and the parent it names.
[[nodiscard]] Result<EximManifest> parseManifestYaml(std::string_view text,
                                                     std::string* why = nullptr);

}  // namespace utils::manifest
