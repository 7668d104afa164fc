#include "db/src/exim/csv_export.h"

#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/src/exim/files.h"
#include "db/src/exim/store_scan.h"
#include "db/src/exim/text.h"
#include "db/src/storage/key_util.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"

namespace exim {

using utils::Error;
using utils::fail;
using utils::Result;
namespace mf = utils::manifest;

namespace {

constexpr size_t kSampleLimit = 50;

// Names in first-seen order, each once.
class NameList {
 public:
  // True when the name is new.
  bool add(std::string_view name) {
    if (index_.contains(name)) return false;
    names_.push_back(std::make_unique<std::string>(name));
    index_.emplace(*names_.back(), names_.size() - 1);
    return true;
  }
  std::optional<size_t> find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? std::nullopt : std::optional<size_t>(it->second);
  }
  size_t size() const { return names_.size(); }
  const std::string& operator[](size_t i) const { return *names_[i]; }
  bool empty() const { return names_.empty(); }

 private:
  std::vector<std::unique_ptr<std::string>> names_;  // stable addresses for the views
  std::unordered_map<std::string_view, size_t> index_;
};

// The values of a document's first fields of the given names, in name order.
class Row {
 public:
  explicit Row(const NameList& columns) : columns_(columns), cells_(columns.size()) {}

  // Reads `doc`'s top-level elements; names outside the columns go to
  // `left_out` (prefixed with `prefix`) when it is given.
  void read(const bson::BsonDocument& doc, NameList* left_out, std::string_view prefix = {}) {
    for (auto& c : cells_) c.reset();
    auto reader = doc.elements();
    while (true) {
      auto e = reader.next();
      if (!e || !*e) break;
      auto col = columns_.find((*e)->name);
      if (col) {
        if (!cells_[*col]) cells_[*col] = (*e)->value;
      } else if (left_out != nullptr) {
        left_out->add(std::string(prefix) + std::string((*e)->name));
      }
    }
  }
  const std::optional<bson::Value>& operator[](size_t i) const { return cells_[i]; }
  // Appends "," and each cell.
  void appendCells(std::string& out) const {
    for (const auto& c : cells_) {
      out.push_back(',');
      if (c) text::appendCsvCell(out, *c);
    }
  }

 private:
  const NameList& columns_;
  std::vector<std::optional<bson::Value>> cells_;
};

void appendHeader(std::string& out, std::string_view first, const NameList& names) {
  out += first;
  for (size_t i = 0; i < names.size(); ++i) {
    out.push_back(',');
    text::appendCsvField(out, names[i]);
  }
  out.push_back('\n');
}

std::string leftOutNote(const NameList& left_out) {
  if (left_out.empty()) return "";
  std::string note = " (fields left out: ";
  for (size_t i = 0; i < left_out.size(); ++i) {
    if (i > 0) note += ", ";
    note += left_out[i];
  }
  note += ")";
  return note;
}

// One child row: the root document's key, the cells that link it to the
// root row, and the sub-document's cells.
Result<void> writeChildRow(FileWriter& fw, std::string_view key, std::string_view link_cells,
                           const Row& row, uint64_t& child_rows) {
  std::string& out = fw.buffer();
  out += key;
  out += link_cells;
  row.appendCells(out);
  out.push_back('\n');
  ++child_rows;
  return fw.maybeFlush();
}

// Logs the end of an export with child files and makes its result text.
std::string childRowsResult(const char* kind, uint64_t count, uint64_t child_rows, uint64_t files,
                            const std::string& note) {
  utils::log::info(kExportScope, "%s: %llu documents, %llu child rows, %llu files", kind,
                   static_cast<unsigned long long>(count),
                   static_cast<unsigned long long>(child_rows),
                   static_cast<unsigned long long>(files));
  return "exported " + std::to_string(count) + " documents (" + std::to_string(child_rows) +
         " child rows) to " + std::to_string(files) + " files" + note;
}

// An array whose first element is an embedded document.
bool startsWithDocument(const bson::BsonArray& arr) {
  auto first = arr.get(0);
  return first && *first && (*first)->kind() == bson::ValueKind::document;
}

struct Sample {
  NameList names;
  NameList nested;
};

Result<Sample> sampleStore(const ExportSource& src) {
  Sample s;
  StoreScan scan(src.db, src.store_id, src.filter);
  for (size_t n = 0; n < kSampleLimit; ++n) {
    auto doc = scan.next();
    if (!doc) return fail(doc.error());
    if (!*doc) break;
    auto d = bson::BsonDocument::init((*doc)->second);
    if (!d) continue;
    auto reader = d->elements();
    while (true) {
      auto e = reader.next();
      if (!e || !*e) break;
      s.names.add((*e)->name);
      const bson::Value& v = (*e)->value;
      if (v.kind() == bson::ValueKind::document ||
          (v.kind() == bson::ValueKind::array && startsWithDocument(*v.getIf<bson::BsonArray>()))) {
        s.nested.add((*e)->name);
      }
    }
  }
  return s;
}

// Calls `fn` for each embedded document under `v`: the document itself, or
// the documents of an array (other elements passed over).
template <typename Fn>
Result<void> forEachSubDocument(const bson::Value& v, Fn&& fn) {
  if (const auto* d = v.getIf<bson::BsonDocument>()) return fn(*d);
  if (const auto* a = v.getIf<bson::BsonArray>()) {
    auto reader = a->elements();
    while (true) {
      auto e = reader.next();
      if (!e || !*e) break;
      if (const auto* d = (*e)->value.getIf<bson::BsonDocument>()) ORV_TRY(fn(*d));
    }
  }
  return {};
}

// Calls `fn(key, doc)` for every document of the store in key order;
// stored bytes that form no document are passed over.
template <typename Fn>
Result<void> forEachDocument(const ExportSource& src, Fn&& fn) {
  StoreScan scan(src.db, src.store_id, src.filter);
  while (true) {
    auto doc = scan.next();
    if (!doc) return fail(doc.error());
    if (!*doc) return {};
    auto d = bson::BsonDocument::init((*doc)->second);
    if (!d) continue;
    ORV_TRY(fn((*doc)->first, *d));
  }
}

Result<FileWriter> openWriter(std::string_view dir, std::string_view name) {
  auto fd = createOutputFile(dir, name);
  if (!fd) return fail(fd.error());
  return FileWriter(std::move(*fd));
}

// ---- simple -------------------------------------------------------------------

Result<std::string> exportCsvSimple(const ExportSource& src, std::string_view dir,
                                    const NameList& columns) {
  auto fw = openWriter(dir, "export.csv");
  if (!fw) return fail(fw.error());
  appendHeader(fw->buffer(), "_id", columns);
  Row row(columns);
  NameList left_out;
  uint64_t count = 0;
  ORV_TRY(forEachDocument(src, [&](Key key, const bson::BsonDocument& d) -> Result<void> {
    row.read(d, &left_out);
    std::string& out = fw->buffer();
    out += storage::key_util::toHex(key);
    row.appendCells(out);
    out.push_back('\n');
    ++count;
    return fw->maybeFlush();
  }));
  ORV_TRY(fw->close());
  const std::string path = utils::path::join(dir, "export.csv");
  utils::log::info(kExportScope, "CSV export: %llu documents to %s",
                   static_cast<unsigned long long>(count), path.c_str());
  return "exported " + std::to_string(count) + " documents to " + path + leftOutNote(left_out);
}

// ---- flattened ----------------------------------------------------------------

struct ChildFile {
  std::string field;
  std::string file_name;
  FileWriter fw;
  NameList columns;  // of the sub-documents, from the first one met
  bool header_done = false;
};

bool isParentKeyName(std::string_view name) { return name == "id" || name.ends_with("_id"); }

Result<void> writeFlattenManifest(std::string_view dir, std::string_view store_name,
                                  const NameList& root_fields, const std::vector<ChildFile>& children,
                                  const NameList& parent_keys) {
  auto fw = openWriter(dir, "export_manifest.yaml");
  if (!fw) return fail(fw.error());
  std::string& out = fw->buffer();
  out += "source: ";
  out += store_name;
  out += "\nformat: csv\nfiles:\n  - name: " + utils::path::join(dir, "export.csv") +
         "\n    role: parent\n    fields: [_id";
  for (size_t i = 0; i < root_fields.size(); ++i) out += ", " + root_fields[i];
  out += "]\n";
  for (const ChildFile& c : children) {
    out += "  - name: " + utils::path::join(dir, c.file_name) +
           "\n    role: child\n    link_field: _parent_id\n    injected_fields: [";
    for (size_t i = 0; i < parent_keys.size(); ++i) {
      if (i > 0) out += ", ";
      out += parent_keys[i];
    }
    out += "]\n";
  }
  return fw->close();
}

Result<std::string> exportCsvFlatten(const ExportSource& src, std::string_view store_name,
                                     std::string_view dir, const Sample& sample) {
  NameList root_fields;
  NameList parent_keys;
  for (size_t i = 0; i < sample.names.size(); ++i) {
    const std::string& n = sample.names[i];
    if (sample.nested.find(n)) continue;
    root_fields.add(n);
    if (isParentKeyName(n)) parent_keys.add(n);
  }
  auto root = openWriter(dir, "export.csv");
  if (!root) return fail(root.error());
  appendHeader(root->buffer(), "_id", root_fields);

  std::vector<ChildFile> children;
  std::unordered_set<std::string> used_names;
  for (size_t i = 0; i < sample.nested.size(); ++i) {
    const std::string base = "export_" + safeFileNamePart(sample.nested[i]);
    std::string file_name = base + ".csv";
    for (int n = 2; used_names.contains(file_name); ++n) {
      file_name = base + "_" + std::to_string(n) + ".csv";
    }
    used_names.insert(file_name);
    auto fw = openWriter(dir, file_name);
    if (!fw) return fail(fw.error());
    children.push_back(ChildFile{sample.nested[i], file_name, std::move(*fw), {}, false});
  }

  // Documents read by nested field name: the root row and each child's field.
  NameList all_columns;
  for (size_t i = 0; i < root_fields.size(); ++i) all_columns.add(root_fields[i]);
  for (const ChildFile& c : children) all_columns.add(c.field);
  const size_t root_count = root_fields.size();

  Row row(all_columns);
  NameList left_out;
  uint64_t count = 0;
  uint64_t child_rows = 0;
  ORV_TRY(forEachDocument(src, [&](Key doc_key, const bson::BsonDocument& d) -> Result<void> {
    row.read(d, &left_out);
    const std::string key = storage::key_util::toHex(doc_key);
    std::string& out = root->buffer();
    out += key;
    for (size_t i = 0; i < root_count; ++i) {
      out.push_back(',');
      if (row[i]) text::appendCsvCell(out, *row[i]);
    }
    out.push_back('\n');
    ORV_TRY(root->maybeFlush());

    std::string parent_cells;
    for (size_t i = 0; i < parent_keys.size(); ++i) {
      parent_cells.push_back(',');
      const auto& v = row[*all_columns.find(parent_keys[i])];
      if (v) text::appendCsvField(parent_cells, text::plainText(*v));
    }
    for (size_t ci = 0; ci < children.size(); ++ci) {
      ChildFile& c = children[ci];
      const auto& v = row[root_count + ci];
      if (!v) continue;
      if (v->kind() != bson::ValueKind::document && v->kind() != bson::ValueKind::array) {
        // A plain value under a nested field has no column to go to.
        left_out.add(c.field);
        continue;
      }
      ORV_TRY(forEachSubDocument(*v, [&](const bson::BsonDocument& sub) -> Result<void> {
        std::string& cout = c.fw.buffer();
        if (!c.header_done) {
          auto names = sub.getFieldNames();
          if (!names) return fail(names.error());
          for (std::string_view n : *names) c.columns.add(n);
          cout += "_parent_id";
          for (size_t i = 0; i < parent_keys.size(); ++i) {
            cout.push_back(',');
            text::appendCsvField(cout, parent_keys[i]);
          }
          for (size_t i = 0; i < c.columns.size(); ++i) {
            cout.push_back(',');
            text::appendCsvField(cout, c.columns[i]);
          }
          cout.push_back('\n');
          c.header_done = true;
        }
        Row sub_row(c.columns);
        sub_row.read(sub, &left_out, c.field + ".");
        return writeChildRow(c.fw, key, parent_cells, sub_row, child_rows);
      }));
    }
    ++count;
    return {};
  }));
  for (ChildFile& c : children) ORV_TRY(c.fw.close());
  ORV_TRY(root->close());
  ORV_TRY(writeFlattenManifest(dir, store_name, root_fields, children, parent_keys));
  return childRowsResult("CSV flatten export", count, child_rows, children.size() + 2,
                         leftOutNote(left_out));
}

}  // namespace

std::string safeFileNamePart(std::string_view field) {
  std::string out;
  for (char c : field) out.push_back(c == '/' || c == '\0' ? '_' : c);
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

Result<std::string> exportCsv(const ExportSource& src, std::string_view store_name,
                              std::string_view dir) {
  auto sample = sampleStore(src);
  if (!sample) return fail(sample.error());
  if (sample->nested.empty()) return exportCsvSimple(src, dir, sample->names);
  return exportCsvFlatten(src, store_name, dir, *sample);
}

Result<std::string> exportCsvManifest(const ExportSource& src, const mf::EximManifest& m) {
  if (!m.output_dir) return fail(Error::MissingOutputDir);
  const mf::EntityDef* root_entity = m.findRoot();
  if (root_entity == nullptr) return fail(Error::MissingParentEntity);
  const std::string& dir = *m.output_dir;

  // Files are put in place under their names one by one: two entities
  // naming one file would leave only the last of them.
  const std::vector<const mf::EntityDef*> child_entities = m.findChildren(root_entity->name);
  std::unordered_set<std::string_view> files{root_entity->file};
  for (const mf::EntityDef* e : child_entities) {
    if (!files.insert(e->file).second) return fail(Error::PathAlreadyExists);
  }

  NameList root_columns;
  for (const auto& f : root_entity->fields) root_columns.add(f.name);
  auto root = openWriter(dir, root_entity->file);
  if (!root) return fail(root.error());
  appendHeader(root->buffer(), "_id", root_columns);

  struct Child {
    const mf::EntityDef* entity;
    FileWriter fw;
    NameList columns;
  };
  std::vector<Child> children;
  for (const mf::EntityDef* e : child_entities) {
    auto fw = openWriter(dir, e->file);
    if (!fw) return fail(fw.error());
    Child c{e, std::move(*fw), {}};
    for (const auto& f : e->fields) c.columns.add(f.name);
    std::string& out = c.fw.buffer();
    out += "_parent_id";
    if (e->join_key) {
      out.push_back(',');
      text::appendCsvField(out, *e->join_key);
    }
    for (size_t i = 0; i < c.columns.size(); ++i) {
      out.push_back(',');
      text::appendCsvField(out, c.columns[i]);
    }
    out.push_back('\n');
    children.push_back(std::move(c));
  }

  Row row(root_columns);
  uint64_t count = 0;
  uint64_t child_rows = 0;
  ORV_TRY(forEachDocument(src, [&](Key doc_key, const bson::BsonDocument& d) -> Result<void> {
    row.read(d, nullptr);
    const std::string key = storage::key_util::toHex(doc_key);
    std::string& out = root->buffer();
    out += key;
    row.appendCells(out);
    out.push_back('\n');
    ORV_TRY(root->maybeFlush());

    for (Child& c : children) {
      if (!c.entity->parent_field) continue;
      auto holder = d.getField(*c.entity->parent_field);
      if (!holder || !*holder) continue;
      // Each child carries the value of its own join key.
      std::string join_cell;
      if (c.entity->join_key) {
        join_cell.push_back(',');
        auto jv = d.getField(*c.entity->join_key);
        if (jv && *jv) text::appendCsvField(join_cell, text::plainText(**jv));
      }
      Row sub_row(c.columns);
      ORV_TRY(forEachSubDocument(**holder, [&](const bson::BsonDocument& sub) -> Result<void> {
        sub_row.read(sub, nullptr);
        return writeChildRow(c.fw, key, join_cell, sub_row, child_rows);
      }));
    }
    ++count;
    return {};
  }));
  for (Child& c : children) ORV_TRY(c.fw.close());
  ORV_TRY(root->close());
  return childRowsResult("CSV manifest export", count, child_rows, children.size() + 1, "");
}

}  // namespace exim
