#include "db/src/exim/csv_export.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/src/exim/csv_import.h"
#include "db/src/exim/export_layout.h"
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

// The names of one note of an export's reply: the first kShown of them
// are shown, the others only counted (distinct names, up to kCounted of
// them), so that the reply fits one message and the export's memory stays
// bounded whatever names the store holds.
class NoteNames {
 public:
  static constexpr size_t kShown = 10;
  static constexpr size_t kShownBytes = 64;  // of each name shown
  static constexpr size_t kCounted = 1 << 16;

  void add(std::string_view name) {
    if (shown_.size() < kShown) {
      shown_.add(name);
      return;
    }
    if (shown_.find(name)) return;
    if (rest_.size() < kCounted) {
      rest_.insert(std::hash<std::string_view>{}(name));
    } else if (!rest_.contains(std::hash<std::string_view>{}(name))) {
      more_than_counted_ = true;
    }
  }
  bool empty() const { return shown_.empty(); }

  // "a, b, c", then " and N more" when there are others.
  void appendTo(std::string& out) const {
    for (size_t i = 0; i < shown_.size(); ++i) {
      if (i > 0) out += ", ";
      appendCut(out, shown_[i]);
    }
    if (more_than_counted_) {
      out += " and over " + std::to_string(rest_.size()) + " more";
    } else if (!rest_.empty()) {
      out += " and " + std::to_string(rest_.size()) + " more";
    }
  }

 private:
  // A name longer than kShownBytes is cut at a character's end, "..." after it.
  static void appendCut(std::string& out, std::string_view name) {
    if (name.size() <= kShownBytes) {
      out += name;
      return;
    }
    size_t end = kShownBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    out += name.substr(0, end);
    out += "...";
  }

  NameList shown_;
  std::unordered_set<size_t> rest_;  // hashes of the names not shown
  bool more_than_counted_ = false;
};

// False for the values a cell shows only as a placeholder: documents, and
// arrays holding elements without a text of their own (documents, arrays,
// regular expressions).
bool fitsCell(const bson::Value& v) {
  if (v.kind() == bson::ValueKind::document) return false;
  const auto* arr = v.getIf<bson::BsonArray>();
  if (arr == nullptr) return true;
  auto reader = arr->elements();
  while (true) {
    auto e = reader.next();
    if (!e || !*e) return true;
    if (!text::hasArrayElementText((*e)->value)) return false;
  }
}

// What the import of an export's files builds of a row, weighed so that
// an export refuses a document that would come back longer than the store
// takes: a document (its length and NUL) of a field per column under the
// column's name (type, the name and its NUL), the value a string (its
// length, the cell's text and its NUL) or of the column's type, an empty
// cell absent (or null, with entities); a child file's rows under their
// field as an array of such documents, each under its number, or (without
// entities, where the description says so) as one document.
constexpr uint64_t kElementBytes = 2;   // type and the name's NUL
constexpr uint64_t kDocumentBytes = 5;  // length and NUL
constexpr uint64_t kStringBytes = 5;    // length and NUL

// The length of the text that the cell written as `cell` reads back as.
uint64_t cellTextBytes(std::string_view cell) {
  if (cell.empty() || cell.front() != '"') return cell.size();
  const auto quotes = std::count(cell.begin() + 1, cell.end() - 1, '"');
  return cell.size() - 2 - static_cast<uint64_t>(quotes) / 2;
}

// The bytes of the value an import stores for a cell of `text_bytes` under
// a field of `type`.
uint64_t valueBytes(mf::FieldType type, uint64_t text_bytes) {
  switch (type) {
    case mf::FieldType::int_:
    case mf::FieldType::double_:
    case mf::FieldType::datetime: return 8;
    case mf::FieldType::bool_: return 1;
    case mf::FieldType::objectid: return 12;
    case mf::FieldType::string: break;
  }
  return kStringBytes + text_bytes;
}

// The values of a document's first fields of the given names, in name order.
class Row {
 public:
  // `null_reads_back`: an empty cell comes back as null, so a null written
  // as one is no loss. `types`: those of the first columns, which the
  // import reads back as typed (the others as strings).
  explicit Row(const NameList& columns, bool null_reads_back = false,
               const std::vector<mf::FieldType>* types = nullptr)
      : columns_(columns), cells_(columns.size()), null_reads_back_(null_reads_back),
        types_(types) {}

  // Reads `doc`'s top-level elements; names outside the columns go to
  // `left_out` (prefixed with `prefix`) when it is given. A cell holds the
  // first of the values a document gives one name: a column named again
  // goes to `twice`, as its later values are not written.
  void read(const bson::BsonDocument& doc, NoteNames* left_out, NoteNames& twice,
            std::string_view prefix = {}) {
    for (auto& c : cells_) c.reset();
    auto reader = doc.elements();
    while (true) {
      auto e = reader.next();
      if (!e || !*e) break;
      auto col = columns_.find((*e)->name);
      if (col) {
        if (!cells_[*col]) {
          cells_[*col] = (*e)->value;
        } else {
          twice.add(std::string(prefix) + std::string((*e)->name));
        }
      } else if (left_out != nullptr) {
        left_out->add(std::string(prefix) + std::string((*e)->name));
      }
    }
  }
  const std::optional<bson::Value>& operator[](size_t i) const { return cells_[i]; }
  // Appends "," and each of the first `count` cells. A value a cell cannot
  // hold (an embedded document, an array holding documents or arrays) has
  // its column named in `lost`, a value written as an empty cell (an empty
  // string, null) in `emptied` when it is given; both prefixed with
  // `prefix`.
  void appendCells(std::string& out, NoteNames& lost, NoteNames* emptied,
                   std::string_view prefix = {}, size_t count = SIZE_MAX) {
    read_back_ = 0;
    for (size_t i = 0; i < cells_.size() && i < count; ++i) {
      out.push_back(',');
      const size_t before = out.size();
      if (cells_[i]) text::appendCsvCell(out, *cells_[i]);
      read_back_ += fieldBytes(i, std::string_view(out).substr(before));
      if (!cells_[i]) continue;
      if (!fitsCell(*cells_[i])) lost.add(std::string(prefix) + columns_[i]);
      const bool kept = null_reads_back_ && cells_[i]->kind() == bson::ValueKind::null;
      if (emptied != nullptr && out.size() == before && !kept) {
        emptied->add(std::string(prefix) + columns_[i]);
      }
    }
  }

  // The bytes of the fields the import makes of the cells last appended.
  uint64_t readBackBytes() const { return read_back_; }

 private:
  // The bytes of the field the import makes of `cell`, written in column `i`.
  uint64_t fieldBytes(size_t i, std::string_view cell) const {
    if (cell.empty()) return null_reads_back_ ? kElementBytes + columns_[i].size() : 0;
    const bool typed = types_ != nullptr && i < types_->size();
    return kElementBytes + columns_[i].size() +
           valueBytes(typed ? (*types_)[i] : mf::FieldType::string, cellTextBytes(cell));
  }

  const NameList& columns_;
  std::vector<std::optional<bson::Value>> cells_;
  bool null_reads_back_;
  const std::vector<mf::FieldType>* types_;
  uint64_t read_back_ = 0;
};

void appendHeader(std::string& out, std::string_view first, const NameList& names) {
  out += first;
  for (size_t i = 0; i < names.size(); ++i) {
    out.push_back(',');
    text::appendCsvField(out, names[i]);
  }
  out.push_back('\n');
}

// What the files do not hold as the store did, named in the reply (each
// note bounded: NoteNames).
struct Notes {
  NoteNames left_out;
  // Fields whose rows read back as a document where the store held an
  // array of one document, or as an array where it held a document: the
  // export's description says one kind per field, from the sample.
  NoteNames other_kind;
  // Values written as an empty cell (an empty string, a regular
  // expression, null), which the import of an export's own files reads as
  // a field the document did not have, and the import of a manifest's
  // files as null (a null is then no loss and not named).
  NoteNames emptied;
  bool emptied_reads_as_null = false;
  // Fields a document holds more than once: only the first value is
  // written.
  NoteNames twice;
  // Entities of a manifest that get no file: those outside the root's tree.
  NoteNames entities;

  std::string text() const {
    return note("fields left out", left_out) +
           note("fields that read back as the other kind, document or array", other_kind) +
           note(emptied_reads_as_null ? "fields written as an empty cell, read back as null"
                                      : "fields written as an empty cell, read back as absent",
                emptied) +
           note("fields held twice in one document, only the first value written", twice) +
           note("entities left out", entities);
  }

 private:
  static std::string note(std::string_view what, const NoteNames& names) {
    if (names.empty()) return "";
    std::string out = " (" + std::string(what) + ": ";
    names.appendTo(out);
    return out + ")";
  }
};

// The longest line of data a CSV import reads of one file: a longer line
// refuses the export before any file is put in place.
class LineBound {
 public:
  // `header_cells`: the cells of the file's header line.
  LineBound(const ExportSource& src, std::string_view file, size_t header_cells)
      : src_(&src), file_(file),
        limit_(src.max_doc_size == 0 ? 0 : maxCsvLineBytes(src.max_doc_size, header_cells)) {}

  // Checks the line written into `out` from `start` to its line feed, a
  // line of the document whose key (or row key) is `key`. Call before the
  // buffer is flushed.
  Result<void> check(const std::string& out, size_t start, std::string_view key) const {
    const size_t bytes = out.size() - start - 1;
    if (limit_ == 0 || bytes <= limit_) return {};
    // A row key below the root ("1f3a.0") names the root document first.
    const std::string doc(key.substr(0, key.find('.')));
    return refuseLongerThanImportReads(*src_, "a line of " + file_ + " from document " + doc,
                                       bytes, limit_, kExportAsBsonHint);
  }

 private:
  const ExportSource* src_;
  std::string file_;
  uint64_t limit_;  // 0: none
};

// Refuses the export when the document the import builds of the document
// whose key is `key` would take `bytes` (kElementBytes), more than the
// store takes: without field types, every cell comes back as a string.
// Call before any file is put in place.
Result<void> checkReadBack(const ExportSource& src, std::string_view file, std::string_view key,
                           uint64_t bytes) {
  if (src.max_doc_size == 0) return {};
  return refuseLongerThanImportReads(
      src, "document " + std::string(key) + " as read back from " + std::string(file), bytes,
      src.max_doc_size, kExportAsBsonHint, kStoreTakesBound);
}

// One child row: its parent row's key, the cells that link it to the
// parent row, and the first `count` cells of the sub-document.
Result<void> writeChildRow(FileWriter& fw, const LineBound& bound, std::string_view key,
                           std::string_view link_cells, Row& row, size_t count,
                           uint64_t& child_rows, NoteNames& lost, NoteNames* emptied,
                           std::string_view prefix) {
  std::string& out = fw.buffer();
  const size_t start = out.size();
  out += key;
  out += link_cells;
  row.appendCells(out, lost, emptied, prefix, count);
  out.push_back('\n');
  ORV_TRY(bound.check(out, start, key));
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

// What the first documents of a store hold, for the exports whose columns
// are not named by the manifest.
struct Sample {
  NameList names;   // top-level names
  NameList nested;  // fields holding a document, or an array starting with one
  NameList arrays;  // fields that held an array
  // For every field under which embedded documents were met (the field's
  // document, or the documents of its array): their names.
  std::unordered_map<std::string, NameList> sub_names;

  const NameList* subNames(std::string_view field) const {
    auto it = sub_names.find(std::string(field));
    return it == sub_names.end() ? nullptr : &it->second;
  }
};

// True when the rows of a child file hold all of `v`: a document, or a
// non-empty array of documents. A plain value, an empty array and the
// other elements of an array have no row to go to.
bool rowsHoldAll(const bson::Value& v) {
  if (v.kind() == bson::ValueKind::document) return true;
  const auto* arr = v.getIf<bson::BsonArray>();
  if (arr == nullptr) return false;
  auto reader = arr->elements();
  bool any = false;
  while (true) {
    auto e = reader.next();
    if (!e || !*e) return any;
    if ((*e)->value.kind() != bson::ValueKind::document) return false;
    any = true;
  }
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

// Calls `fn(doc)` for the documents among the first of the store in key
// order; stored bytes that form no document are passed over.
template <typename Fn>
Result<void> forEachSampleDocument(const ExportSource& src, Fn&& fn) {
  StoreScan scan(src.db, src.read, src.store_id, src.filter, src.why);
  for (size_t n = 0; n < kSampleLimit; ++n) {
    auto doc = scan.next();
    if (!doc) return fail(doc.error());
    if (!*doc) break;
    auto d = bson::BsonDocument::init((*doc)->second);
    if (!d) continue;
    ORV_TRY(fn(*d));
  }
  return {};
}

Result<Sample> sampleStore(const ExportSource& src) {
  Sample s;
  ORV_TRY(forEachSampleDocument(src, [&](const bson::BsonDocument& d) -> Result<void> {
    auto reader = d.elements();
    while (true) {
      auto e = reader.next();
      if (!e || !*e) return {};
      const std::string_view name = (*e)->name;
      s.names.add(name);
      const bson::Value& v = (*e)->value;
      if (v.kind() == bson::ValueKind::array) s.arrays.add(name);
      if (v.kind() == bson::ValueKind::document ||
          (v.kind() == bson::ValueKind::array && startsWithDocument(*v.getIf<bson::BsonArray>()))) {
        s.nested.add(name);
      }
      ORV_TRY(forEachSubDocument(v, [&](const bson::BsonDocument& sub) -> Result<void> {
        auto names = sub.getFieldNames();
        if (!names) return fail(names.error());
        NameList& into = s.sub_names[std::string(name)];
        for (std::string_view n : *names) into.add(n);
        return {};
      }));
    }
  }));
  return s;
}

// Calls `fn(key, doc)` for every document of the store in key order;
// stored bytes that form no document are passed over.
template <typename Fn>
Result<void> forEachDocument(const ExportSource& src, Fn&& fn) {
  StoreScan scan(src.db, src.read, src.store_id, src.filter, src.why);
  while (true) {
    auto doc = scan.next();
    if (!doc) return fail(doc.error());
    if (!*doc) return {};
    auto d = bson::BsonDocument::init((*doc)->second);
    if (!d) continue;
    ORV_TRY(fn((*doc)->first, *d));
  }
}

Result<FileWriter> openWriter(const ExportSource& src, std::string_view dir,
                              std::string_view name) {
  auto fd = createOutputFile(dir, name, src.check);
  if (!fd) return fail(fd.error());
  return FileWriter(std::move(*fd));
}

// The description of an export without entities, made before any file is
// written: one longer than the import reads refuses the export.
Result<std::string> layoutText(const ExportSource& src, std::string_view store_name,
                               std::string_view dir, const ExportLayout& layout) {
  std::string text = writeExportLayout(store_name, dir, layout);
  ORV_TRY(refuseLongerThanImportReads(src, kExportLayoutFile, text.size(), kMaxExportLayoutBytes,
                                      "an export with entities naming its fields needs no "
                                      "description"));
  return text;
}

// A header line longer than an import reads (kMaxCsvHeaderBytes) refuses
// the export; the files opened so far go with their writers.
Result<void> checkHeader(const ExportSource& src, std::string_view file, size_t bytes) {
  return refuseLongerThanImportReads(src, "the header line of " + std::string(file), bytes,
                                     kMaxCsvHeaderBytes,
                                     "name the fields of an entity to export fewer columns");
}

// Writes the description of an export without entities.
Result<void> writeLayout(const ExportSource& src, std::string_view dir, std::string text) {
  auto fw = openWriter(src, dir, kExportLayoutFile);
  if (!fw) return fail(fw.error());
  fw->buffer() = std::move(text);
  return fw->close();
}

std::vector<std::string> namesOf(const NameList& names) {
  std::vector<std::string> out;
  for (size_t i = 0; i < names.size(); ++i) out.push_back(names[i]);
  return out;
}

// The columns of a root file: the key, then `names`.
std::vector<std::string> rootColumns(const NameList& names) {
  std::vector<std::string> out = namesOf(names);
  out.insert(out.begin(), "_id");
  return out;
}

void addAll(NameList& into, const NameList* names) {
  for (size_t i = 0; names != nullptr && i < names->size(); ++i) into.add((*names)[i]);
}

// ---- simple -------------------------------------------------------------------

Result<std::string> exportCsvSimple(const ExportSource& src, std::string_view store_name,
                                    std::string_view dir, const NameList& columns) {
  ORV_ASSIGN_OR_RETURN(std::string layout,
                       layoutText(src, store_name, dir,
                                  ExportLayout{"export.csv", rootColumns(columns), {}}));
  auto fw = openWriter(src, dir, "export.csv");
  if (!fw) return fail(fw.error());
  appendHeader(fw->buffer(), "_id", columns);
  ORV_TRY(checkHeader(src, "export.csv", fw->buffer().size()));
  const LineBound bound(src, "export.csv", 1 + columns.size());
  Row row(columns);
  Notes notes;
  uint64_t count = 0;
  ORV_TRY(forEachDocument(src, [&](Key key, const bson::BsonDocument& d) -> Result<void> {
    row.read(d, &notes.left_out, notes.twice);
    std::string& out = fw->buffer();
    const size_t start = out.size();
    const std::string hex = storage::key_util::toHex(key);
    out += hex;
    row.appendCells(out, notes.left_out, &notes.emptied);
    out.push_back('\n');
    ORV_TRY(bound.check(out, start, hex));
    ORV_TRY(checkReadBack(src, "export.csv", hex, kDocumentBytes + row.readBackBytes()));
    ++count;
    return fw->maybeFlush();
  }));
  ORV_TRY(fw->close());
  // Described too, so that an import never takes the description of an
  // earlier export in the folder for this one's.
  ORV_TRY(writeLayout(src, dir, std::move(layout)));
  const std::string path = utils::path::join(dir, "export.csv");
  utils::log::info(kExportScope, "CSV export: %llu documents to %s",
                   static_cast<unsigned long long>(count), path.c_str());
  return "exported " + std::to_string(count) + " documents to " + path + notes.text();
}

// ---- child files ----------------------------------------------------------------

// A file of the embedded documents under one field of the root documents:
// "_parent_id", the link columns, then the documents' columns.
struct ChildFile {
  std::string field;
  FileWriter fw;
  NameList columns;
  LineBound bound;
};

// The header of a child file: "_parent_id", the link columns, then the
// documents' columns.
void appendChildHeader(std::string& out, const std::vector<std::string>& links,
                       const NameList& columns) {
  out += "_parent_id";
  for (const std::string& l : links) {
    out.push_back(',');
    text::appendCsvField(out, l);
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    out.push_back(',');
    text::appendCsvField(out, columns[i]);
  }
  out.push_back('\n');
}

Result<ChildFile> openChildFile(const ExportSource& src, std::string_view dir,
                                std::string_view file_name, std::string field,
                                const std::vector<std::string>& links, NameList columns) {
  auto fw = openWriter(src, dir, file_name);
  if (!fw) return fail(fw.error());
  appendChildHeader(fw->buffer(), links, columns);
  ORV_TRY(checkHeader(src, file_name, fw->buffer().size()));
  LineBound bound(src, file_name, 1 + links.size() + columns.size());
  return ChildFile{std::move(field), std::move(*fw), std::move(columns), std::move(bound)};
}

// ---- flattened ----------------------------------------------------------------

bool isParentKeyName(std::string_view name) { return name == "id" || name.ends_with("_id"); }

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
  ExportLayout layout{"export.csv", rootColumns(root_fields), {}};
  const std::vector<std::string> injected = namesOf(parent_keys);
  std::unordered_set<std::string> used_names;
  for (size_t i = 0; i < sample.nested.size(); ++i) {
    const std::string& field = sample.nested[i];
    const std::string base = "export_" + safeFileNamePart(field);
    std::string file_name = base + ".csv";
    for (int n = 2; used_names.contains(file_name); ++n) {
      file_name = base + "_" + std::to_string(n) + ".csv";
    }
    used_names.insert(file_name);
    layout.children.push_back(
        ExportLayout::Child{file_name, field, !sample.arrays.find(field), injected});
  }
  ORV_ASSIGN_OR_RETURN(std::string layout_text, layoutText(src, store_name, dir, layout));
  auto root = openWriter(src, dir, "export.csv");
  if (!root) return fail(root.error());
  appendHeader(root->buffer(), "_id", root_fields);
  ORV_TRY(checkHeader(src, "export.csv", root->buffer().size()));

  // Columns of a child file: every name met in the sampled documents under
  // its field.
  std::vector<ChildFile> children;
  for (const ExportLayout::Child& child : layout.children) {
    NameList columns;
    addAll(columns, sample.subNames(child.field));
    auto c = openChildFile(src, dir, child.file, child.field, injected, std::move(columns));
    if (!c) return fail(c.error());
    children.push_back(std::move(*c));
  }

  // Documents read by nested field name: the root row and each child's field.
  NameList all_columns;
  for (size_t i = 0; i < root_fields.size(); ++i) all_columns.add(root_fields[i]);
  for (const ChildFile& c : children) all_columns.add(c.field);
  const size_t root_count = root_fields.size();

  const LineBound root_bound(src, "export.csv", 1 + root_count);
  Row row(all_columns);
  Notes notes;
  NoteNames& left_out = notes.left_out;
  uint64_t count = 0;
  uint64_t child_rows = 0;
  ORV_TRY(forEachDocument(src, [&](Key doc_key, const bson::BsonDocument& d) -> Result<void> {
    row.read(d, &left_out, notes.twice);
    const std::string key = storage::key_util::toHex(doc_key);
    std::string& out = root->buffer();
    const size_t start = out.size();
    out += key;
    row.appendCells(out, left_out, &notes.emptied, {}, root_count);
    out.push_back('\n');
    ORV_TRY(root_bound.check(out, start, key));
    ORV_TRY(root->maybeFlush());
    uint64_t read_back = kDocumentBytes + row.readBackBytes();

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
      if (!rowsHoldAll(*v)) left_out.add(c.field);
      Row sub_row(c.columns);
      size_t rows = 0;
      uint64_t rows_read_back = 0;  // as the elements of an array
      ORV_TRY(forEachSubDocument(*v, [&](const bson::BsonDocument& sub) -> Result<void> {
        const std::string prefix = c.field + ".";
        sub_row.read(sub, &left_out, notes.twice, prefix);
        ORV_TRY(writeChildRow(c.fw, c.bound, key, parent_cells, sub_row, c.columns.size(),
                              child_rows, left_out, &notes.emptied, prefix));
        rows_read_back += kElementBytes + std::to_string(rows).size() + kDocumentBytes +
                          sub_row.readBackBytes();
        ++rows;
        return {};
      }));
      // The import embeds one row as a document only where the description
      // says so, and more rows always as an array.
      const bool back_as_document = layout.children[ci].document && rows == 1;
      if (rows > 0 && back_as_document != (v->kind() == bson::ValueKind::document)) {
        notes.other_kind.add(c.field);
      }
      if (rows > 0) {
        read_back += kElementBytes + c.field.size() +
                     (back_as_document ? kDocumentBytes + sub_row.readBackBytes()
                                       : kDocumentBytes + rows_read_back);
      }
    }
    ORV_TRY(checkReadBack(src, "export.csv", key, read_back));
    ++count;
    return {};
  }));
  for (ChildFile& c : children) ORV_TRY(c.fw.close());
  ORV_TRY(root->close());
  ORV_TRY(writeLayout(src, dir, std::move(layout_text)));
  return childRowsResult("CSV flatten export", count, child_rows, children.size() + 2,
                         notes.text());
}

// ---- manifest ---------------------------------------------------------------------

// One entity of the manifest's tree.
struct TreeEntity {
  const mf::EntityDef* def;
  std::vector<size_t> children;  // positions in the tree
  // The fields from a root document down to the entity's documents
  // ("lines.parts"), naming its fields in the result text; empty for the
  // root.
  std::string path;
};

// The root entity and every entity below it, each after its parent. The
// other entities (further parent entities) are named in `outside`.
std::vector<TreeEntity> entityTree(const mf::EximManifest& m, const mf::EntityDef& root,
                                   NoteNames& outside) {
  std::vector<TreeEntity> tree{TreeEntity{&root, {}, ""}};
  std::unordered_set<const mf::EntityDef*> seen{&root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const mf::EntityDef* c : m.findChildren(tree[i].def->name)) {
      // The manifest's reader refuses circles; an entity is never taken twice.
      if (!seen.insert(c).second) continue;
      std::string path = tree[i].path.empty() ? "" : tree[i].path + ".";
      path += c->parent_field.value_or("");
      tree[i].children.push_back(tree.size());
      tree.push_back(TreeEntity{c, {}, std::move(path)});
    }
  }
  for (const mf::EntityDef& e : m.entities) {
    if (!seen.contains(&e)) outside.add(e.name);
  }
  return tree;
}

// An entity's file while the manifest export writes it.
struct EntityFile {
  FileWriter fw;
  NameList columns;  // the entity's own columns
  NameList read;     // its columns, then the fields its children take
  bool sampled;      // columns from the sample: fields beyond them are named
  bool row_ids;      // its rows carry their own key ("_id") for its children's
  LineBound bound;
  std::vector<mf::FieldType> types;  // of its columns, as the import reads them
};

// The manifest export (csv_export.h): the root entity's file, and a file
// for every entity below it at any depth. Each child row holds its parent
// row's key under "_parent_id"; the rows of an entity with children of its
// own hold their own key under "_id" (the parent row's key, ".", and the
// row's number among its entity's rows under that parent row), so the
// import puts every row back under the row it came from.
class ManifestExport {
 public:
  static Result<std::string> run(const ExportSource& src, const mf::EximManifest& m,
                                 const mf::EntityDef& root) {
    ManifestExport ex;
    ex.tree_ = entityTree(m, root, ex.notes_.entities);
    ex.notes_.emptied_reads_as_null = true;
    ORV_TRY(ex.openFiles(src, *m.output_dir));
    for (const EntityFile& f : ex.files_) ex.rows_.emplace_back(f.read, true, &f.types);
    NoteNames& left_out = ex.notes_.left_out;
    uint64_t count = 0;
    ORV_TRY(forEachDocument(src, [&](Key doc_key, const bson::BsonDocument& d) -> Result<void> {
      EntityFile& f = ex.files_[0];
      ex.rows_[0].read(d, f.sampled ? &left_out : nullptr, ex.notes_.twice);
      const std::string key = storage::key_util::toHex(doc_key);
      std::string& out = f.fw.buffer();
      const size_t start = out.size();
      out += key;
      ex.rows_[0].appendCells(out, left_out, &ex.notes_.emptied, {}, f.columns.size());
      out.push_back('\n');
      ORV_TRY(f.bound.check(out, start, key));
      ORV_TRY(f.fw.maybeFlush());
      uint64_t read_back = kDocumentBytes + ex.rows_[0].readBackBytes();
      ORV_TRY(ex.writeBelow(0, d, key, read_back));
      ORV_TRY(checkReadBack(src, ex.tree_[0].def->file, key, read_back));
      ++count;
      return {};
    }));
    for (size_t i = 1; i < ex.files_.size(); ++i) ORV_TRY(ex.files_[i].fw.close());
    ORV_TRY(ex.files_[0].fw.close());
    return childRowsResult("CSV manifest export", count, ex.child_rows_, ex.files_.size(),
                           ex.notes_.text());
  }

 private:
  // Every file with its header, before the first document is read.
  Result<void> openFiles(const ExportSource& src, std::string_view dir) {
    // Files are put in place under their names one by one: two entities
    // naming one file would leave only the last of them.
    std::unordered_set<std::string_view> names;
    for (const TreeEntity& t : tree_) {
      if (!names.insert(t.def->file).second) return fail(Error::PathAlreadyExists);
    }
    // An entity without a field list exports every field the first
    // documents hold where its rows come from, but those its children take.
    std::vector<NameList> sampled(tree_.size());
    if (std::ranges::any_of(tree_, [](const TreeEntity& t) { return t.def->fields.empty(); })) {
      ORV_TRY(forEachSampleDocument(src, [&](const bson::BsonDocument& d) {
        return collectNames(0, d, sampled);
      }));
    }
    for (size_t i = 0; i < tree_.size(); ++i) {
      const mf::EntityDef& e = *tree_[i].def;
      NameList taken;
      for (size_t c : tree_[i].children) {
        if (tree_[c].def->parent_field) taken.add(*tree_[c].def->parent_field);
      }
      NameList columns;
      std::vector<mf::FieldType> types;
      for (const auto& f : e.fields) {
        columns.add(f.name);
        types.push_back(f.field_type);
      }
      for (size_t n = 0; e.fields.empty() && n < sampled[i].size(); ++n) {
        if (!taken.find(sampled[i][n])) columns.add(sampled[i][n]);
      }
      NameList read;
      addAll(read, &columns);
      addAll(read, &taken);
      const bool row_ids = !tree_[i].children.empty();
      auto fw = openWriter(src, dir, e.file);
      if (!fw) return fail(fw.error());
      size_t header_cells = 1 + columns.size();
      if (i == 0) {
        appendHeader(fw->buffer(), "_id", columns);
      } else {
        std::vector<std::string> links;
        if (e.join_key) links.push_back(*e.join_key);
        if (row_ids) links.push_back("_id");
        appendChildHeader(fw->buffer(), links, columns);
        header_cells += links.size();
      }
      ORV_TRY(checkHeader(src, e.file, fw->buffer().size()));
      LineBound bound(src, e.file, header_cells);
      files_.push_back(EntityFile{std::move(*fw), std::move(columns), std::move(read),
                                  e.fields.empty(), row_ids, std::move(bound),
                                  std::move(types)});
    }
    return {};
  }

  // Adds the names of `doc`, a document of entity `e`, and of the
  // documents below it that its children's rows come from.
  Result<void> collectNames(size_t e, const bson::BsonDocument& doc,
                            std::vector<NameList>& names) const {
    auto reader = doc.elements();
    while (true) {
      auto el = reader.next();
      if (!el || !*el) break;
      names[e].add((*el)->name);
    }
    for (size_t c : tree_[e].children) {
      const auto& field = tree_[c].def->parent_field;
      if (!field) continue;
      auto holder = doc.getField(*field);
      if (!holder || !*holder) continue;
      ORV_TRY(forEachSubDocument(**holder, [&](const bson::BsonDocument& sub) {
        return collectNames(c, sub, names);
      }));
    }
    return {};
  }

  // Writes the rows of the entities below `e` that come from `doc`, a
  // document of `e` whose row's key is `id` (its row is read into rows_[e]);
  // adds to `read_back` the bytes of the fields the import makes of them.
  Result<void> writeBelow(size_t e, const bson::BsonDocument& doc, const std::string& id,
                          uint64_t& read_back) {
    NoteNames& left_out = notes_.left_out;
    for (size_t ci : tree_[e].children) {
      const mf::EntityDef& c = *tree_[ci].def;
      if (!c.parent_field) continue;
      const auto& holder = rows_[e][*files_[e].read.find(*c.parent_field)];
      if (!holder) continue;
      const std::string& path = tree_[ci].path;
      if (!rowsHoldAll(*holder)) left_out.add(path);
      // The import of an entity's rows always builds an array: a document
      // under the field comes back as an array of one.
      if (holder->kind() == bson::ValueKind::document) notes_.other_kind.add(path);
      // Each child carries its parent document's value of its own join key.
      std::string link;
      if (c.join_key) {
        link.push_back(',');
        auto jv = doc.getField(*c.join_key);
        if (jv && *jv) text::appendCsvField(link, text::plainText(**jv));
      }
      const std::string prefix = path + ".";
      EntityFile& f = files_[ci];
      Row& row = rows_[ci];
      uint64_t n = 0;
      uint64_t rows_back = 0;  // the array's elements
      ORV_TRY(forEachSubDocument(*holder, [&](const bson::BsonDocument& sub) -> Result<void> {
        row.read(sub, f.sampled ? &left_out : nullptr, notes_.twice, prefix);
        const std::string number = std::to_string(n);
        std::string own_id;
        std::string cells = link;
        if (f.row_ids) {
          own_id = id + "." + number;
          cells.push_back(',');
          cells += own_id;
        }
        ++n;
        ORV_TRY(writeChildRow(f.fw, f.bound, id, cells, row, f.columns.size(), child_rows_,
                              left_out, &notes_.emptied, prefix));
        uint64_t sub_back = kDocumentBytes + row.readBackBytes();
        ORV_TRY(writeBelow(ci, sub, own_id, sub_back));
        rows_back += kElementBytes + number.size() + sub_back;
        return {};
      }));
      if (n > 0) read_back += kElementBytes + c.parent_field->size() + kDocumentBytes + rows_back;
    }
    return {};
  }

  std::vector<TreeEntity> tree_;    // the root first
  std::vector<EntityFile> files_;   // one per entity of the tree
  std::vector<Row> rows_;           // one per entity, reading its `read` names
  Notes notes_;
  uint64_t child_rows_ = 0;
};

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
  if (sample->nested.empty()) return exportCsvSimple(src, store_name, dir, sample->names);
  return exportCsvFlatten(src, store_name, dir, *sample);
}

Result<std::string> exportCsvManifest(const ExportSource& src, const mf::EximManifest& m) {
  if (!m.output_dir) return fail(Error::MissingOutputDir);
  const mf::EntityDef* root = m.findRoot();
  if (root == nullptr) return fail(Error::MissingParentEntity);
  return ManifestExport::run(src, m, *root);
}

}  // namespace exim
