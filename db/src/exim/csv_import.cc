#include "db/src/exim/csv_import.h"

#include <charconv>
#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>

#include "db/src/exim/export_layout.h"
#include "db/src/exim/files.h"
#include "lib/utils/log.h"

namespace exim {

using utils::Error;
using utils::fail;
using utils::Result;
namespace mf = utils::manifest;

namespace {

// A line of data holds a document's values and a separator per column, so
// that every document a store takes is read back from the lines an export
// writes for it; a longer line is not held in memory. Per element, the
// worst is a double under an empty name: 10 bytes stored (type, the name's
// NUL, 8 bytes) written as up to 327 characters of plain decimal
// (-0.000...00N reaches the 324th decimal place), 32.7 per byte. Every
// other kind writes less per stored byte: a double inside an array cell 328
// (with its comma) for 11, a string at most twice its bytes and 4 quotes,
// a timestamp 31 for 10, an empty binary "binary:128:" 11 for 7. The key
// and link cells of a row are not the document's: kLineSlack holds them.
// The header line holds names, not a document, and is bounded as an export
// writes it (kMaxCsvHeaderBytes).
constexpr uint64_t kLineBytesPerDocumentByte = 33;
constexpr uint64_t kLineSlack = 64 << 10;

}  // namespace

uint64_t maxCsvLineBytes(uint64_t max_doc_size, size_t columns) {
  return kLineBytesPerDocumentByte * max_doc_size + kLineSlack + columns;
}

namespace {

// "FILE line N", naming a place in a failure's reply.
std::string lineOf(std::string_view file, uint64_t line) {
  return std::string(file) + " line " + std::to_string(line);
}

// Logical lines of a CSV file, read chunk by chunk, by the quoting rules of
// splitCsvLine: a quote opens a quoted cell only at the cell's start, so a
// quote inside other text is a character of it.
class CsvLineReader {
 public:
  CsvLineReader(FileReader& in, Importer& importer, std::string_view file)
      : in_(in), importer_(importer), file_(file),
        data_limit_(maxCsvLineBytes(importer.maxDocSize(), 0)) {}

  // The first line is the header; the lines after it hold up to `columns`
  // cells, each at least its separator.
  void headerRead(size_t columns) { limit_ = maxCsvLineBytes(importer_.maxDocSize(), columns); }

  // The next line (valid until the next call) and the file offset of its
  // first byte; false at the end. Fails with UnterminatedString when a
  // quoted cell is still open at the end of the file, and with
  // DocumentSizeExceedsAllowedLength for a line longer than any document,
  // naming the line.
  Result<bool> next(std::string_view& line, uint64_t& offset) {
    bool quoted = false;
    bool cell_start = true;
    uint64_t breaks = 0;  // line breaks inside quoted cells
    size_t i = 0;
    while (true) {
      const std::string_view p = in_.pending();
      for (; i < p.size(); ++i) {
        const char c = p[i];
        // What follows a quote or a carriage return decides what it is.
        if (i + 1 == p.size() && !eof_ && (c == '\r' || (quoted && c == '"'))) break;
        const bool crlf = c == '\r' && i + 1 < p.size() && p[i + 1] == '\n';
        if (quoted) {
          if (c == '"') {
            if (i + 1 < p.size() && p[i + 1] == '"') {
              ++i;
            } else {
              quoted = false;
            }
          } else if (c == '\n' || (c == '\r' && !crlf)) {
            ++breaks;
          }
          continue;
        }
        if (c == '"' && cell_start) {
          quoted = true;
          cell_start = false;
          continue;
        }
        if (c != '\n' && c != '\r') {
          cell_start = c == ',';
          continue;
        }
        line = p.substr(0, i);
        return take(offset, i + (crlf ? 2 : 1), breaks);
      }
      if (i < p.size() || !eof_) {
        if (i > limit_) {
          importer_.noteFailure(lineOf(file_, next_line_) + " runs on past " +
                                std::to_string(limit_) + " bytes");
          return fail(Error::DocumentSizeExceedsAllowedLength);
        }
        auto more = in_.fill();
        if (!more) return fail(more.error());
        eof_ = !*more;
        continue;
      }
      if (quoted) {
        importer_.noteFailure(lineOf(file_, next_line_) +
                              ": a quoted cell opens there and is never closed");
        return fail(Error::UnterminatedString);
      }
      if (p.empty()) return false;
      line = p;
      return take(offset, p.size(), breaks);
    }
  }

  // The number (from 1) of the physical line the last line returned starts
  // on.
  uint64_t lineNumber() const { return line_; }
  std::string_view file() const { return file_; }

 private:
  bool take(uint64_t& offset, size_t n, uint64_t breaks) {
    offset = in_.offset();
    in_.consume(n);
    line_ = next_line_;
    next_line_ += breaks + 1;
    return true;
  }

  FileReader& in_;
  Importer& importer_;
  std::string file_;
  uint64_t data_limit_;
  uint64_t limit_ = std::max<uint64_t>(kMaxCsvHeaderBytes, data_limit_);
  bool eof_ = false;
  uint64_t line_ = 0;
  uint64_t next_line_ = 1;
};

// A growing list of field texts whose strings are reused line after line.
struct Cells {
  std::vector<std::string> items;
  size_t count = 0;
  void split(std::string_view line) { splitCsvLine(line, items, count); }
};

// A line's cells beyond its file's header have no field to go under: one
// that holds text is refused rather than lost.
Result<void> checkCellCount(Importer& importer, const Cells& header, const Cells& cells,
                            std::string_view file, uint64_t line) {
  for (size_t i = header.count; i < cells.count; ++i) {
    if (cells.items[i].empty()) continue;
    importer.noteFailure(lineOf(file, line) + " holds " + std::to_string(cells.count) +
                         " cells, its header " + std::to_string(header.count) + " columns");
    return fail(Error::InvalidData);
  }
  return {};
}

// A column of a file that is stored: where it is on a line, and the field
// it fills.
struct Column {
  size_t index;
  std::string name;
  mf::FieldType type;
};

std::optional<size_t> positionOf(const Cells& header, std::string_view name) {
  for (size_t i = 0; i < header.count; ++i) {
    if (header.items[i] == name) return i;
  }
  return std::nullopt;
}

// The columns of a file that become fields. Without a field list: every
// column of the header but the `dropped` ones, as strings. With one: each
// listed field takes the column its header names (other than the `link`
// column, which is never stored), with the field's type; a listed field
// the header lacks is refused, naming it. A `dropped` column (the key or a
// copied join key an export wrote) is what an export wrote beside the
// document's own column of that name: a listed field takes it only when
// the header has no other column of the name.
Result<std::vector<Column>> storedColumns(Importer& importer, const mf::ImportSourceEntry& s,
                                          const Cells& header, const std::vector<bool>& dropped,
                                          std::optional<size_t> link) {
  std::vector<Column> columns;
  auto isDropped = [&](size_t i) { return i < dropped.size() && dropped[i]; };
  if (s.fields.empty()) {
    for (size_t i = 0; i < header.count; ++i) {
      if (isDropped(i) || i == link) continue;
      columns.push_back(Column{i, header.items[i], mf::FieldType::string});
    }
    return columns;
  }
  for (const mf::FieldDescriptor& f : s.fields) {
    std::optional<size_t> at;
    std::optional<size_t> copy;
    for (size_t i = 0; i < header.count && !at; ++i) {
      if (header.items[i] != f.name || i == link) continue;
      if (!isDropped(i)) {
        at = i;
      } else if (!copy) {
        copy = i;
      }
    }
    if (!at) at = copy;
    if (at) {
      columns.push_back(Column{*at, f.name, f.field_type});
      continue;
    }
    if (link && header.items[*link] == f.name) continue;
    importer.noteFailure("field '" + f.name + "' is no column of " + s.file_name);
    return fail(Error::MissingField);
  }
  return columns;
}

// A document never holds a name twice: the fields a file's columns fill
// and the fields its children's rows go under must all differ. Refused
// before anything is stored, naming the field.
Result<void> checkFieldsDiffer(Importer& importer, const mf::ImportSourceEntry& s,
                               const std::vector<Column>& columns,
                               const std::vector<const mf::ImportSourceEntry*>& children) {
  // Each field name, with the child whose rows fill it (null for a column).
  std::map<std::string_view, const mf::ImportSourceEntry*> filled;
  for (const Column& c : columns) {
    if (filled.emplace(c.name, nullptr).second) continue;
    importer.noteFailure(s.fields.empty()
                             ? s.file_name + " names column '" + c.name + "' twice"
                             : "entity '" + std::string(s.key()) + "' lists field '" + c.name +
                                   "' twice");
    return fail(Error::DuplicateField);
  }
  for (const mf::ImportSourceEntry* child : children) {
    if (!child->embed_as) continue;
    auto [at, added] = filled.emplace(*child->embed_as, child);
    if (added) continue;
    const std::string field = "field '" + *child->embed_as + "'";
    const std::string entity = "entity '" + std::string(child->key()) + "'";
    importer.noteFailure(at->second == nullptr
                             ? field + " of " + s.file_name +
                                   " is filled both by a column and by the rows of " + entity
                             : "entity '" + std::string(at->second->key()) + "' and " +
                                   entity + " both put their rows under " + field);
    return fail(Error::DuplicateField);
  }
  return {};
}

Result<int64_t> parseInt(std::string_view t) {
  std::string digits;
  size_t i = 0;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    if (t[0] == '-') digits.push_back('-');
    i = 1;
  }
  if (i == t.size()) return fail(Error::InvalidNumber);
  for (size_t j = i; j < t.size(); ++j) {
    const char c = t[j];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c == '_' && j > i && j + 1 < t.size() && t[j - 1] != '_' &&
               t[j + 1] >= '0' && t[j + 1] <= '9') {
      continue;
    } else {
      return fail(Error::InvalidNumber);
    }
  }
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    return fail(Error::InvalidNumber);
  }
  return v;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view typeName(mf::FieldType type) {
  switch (type) {
    case mf::FieldType::string: return "string";
    case mf::FieldType::int_: return "int";
    case mf::FieldType::double_: return "double";
    case mf::FieldType::bool_: return "bool";
    case mf::FieldType::datetime: return "datetime";
    case mf::FieldType::objectid: return "objectid";
  }
  return "string";
}

// Reads the header line; false when the file is empty.
Result<bool> readHeader(CsvLineReader& lines, Cells& header) {
  std::string_view line;
  uint64_t offset = 0;
  auto got = lines.next(line, offset);
  if (!got) return fail(got.error());
  if (*got) header.split(line);
  lines.headerRead(header.count);
  return *got;
}

// What an import reads beyond the manifest's sources.
struct Rules {
  // The import of an export's own files (no entities): an empty cell is a
  // field the document did not have.
  bool empty_is_absent = false;
  // Per child source (by name), from the export's description.
  std::map<std::string, ExportLayout::Child, std::less<>> layout;
  // The root file's header as the description names it; empty for any.
  std::vector<std::string> root_columns;
};

// An export's description belongs to the export that wrote the root file
// beside it: their columns must agree.
Result<void> checkRootHeader(const Rules& rules, const Cells& header, std::string_view file) {
  if (rules.root_columns.empty()) return {};
  const bool same = header.count == rules.root_columns.size() &&
                    std::equal(rules.root_columns.begin(), rules.root_columns.end(),
                               header.items.begin());
  if (same) return {};
  utils::log::warn(kImportScope, "%s does not describe %s: its columns differ",
                   std::string(kExportLayoutFile).c_str(), std::string(file).c_str());
  return fail(Error::InvalidManifest);
}

// A parent file's first column "_id" holds the key an export wrote: without
// a field list it is not stored.
std::vector<bool> droppedColumns(const mf::ImportSourceEntry& s, const Cells& header) {
  std::vector<bool> dropped(header.count, false);
  if (s.role == mf::FileRole::parent && header.count > 0 && header.items[0] == "_id") {
    dropped[0] = true;
  }
  return dropped;
}

// Appends the cells of one line (of `file`, at `line`) under their
// columns' fields; a column beyond the line's cells is absent. A cell its
// field's type cannot hold is refused, naming the field.
Result<void> putCells(Importer& importer, const std::vector<Column>& columns, const Cells& cells,
                      const Rules& rules, std::string_view file, uint64_t line,
                      bson::BsonDocument& doc) {
  for (const Column& c : columns) {
    if (c.index >= cells.count) continue;
    const std::string& cell = cells.items[c.index];
    if (rules.empty_is_absent && cell.empty()) continue;
    auto put = putTypedField(doc, c.name, c.type, cell);
    if (put) continue;
    std::string place = lineOf(file, line) + ": field '" + c.name + "'";
    if (put.error() == Error::InvalidFieldType) {
      place += " cannot hold the cell as " + std::string(typeName(c.type));
    }
    importer.noteFailure(std::move(place));
    return fail(put.error());
  }
  return {};
}

// Builds the document of one data line (its cells and line number).
using FillFn =
    std::function<Result<void>(const Cells& cells, uint64_t line, bson::BsonDocument& doc)>;

// Reads the lines after the header of `lines`, skipping empty ones; `fn`
// gets each line with its offset and line number.
template <typename Fn>
Result<void> forEachLine(CsvLineReader& lines, Fn&& fn) {
  std::string_view line;
  uint64_t offset = 0;
  while (true) {
    auto got = lines.next(line, offset);
    if (!got) return fail(got.error());
    if (!*got) return {};
    if (!line.empty()) ORV_TRY(fn(line, offset, lines.lineNumber()));
  }
}

// Stores one document per data line of the parent source's file;
// `on_header` (when given) sees the header first (none for a file of zero
// bytes), and its failure stops the import.
Result<uint64_t> importParentFile(
    Importer& importer, const mf::ImportSpec& spec, const mf::ImportSourceEntry& source,
    const char* kind, const FillFn& fill,
    const std::function<Result<void>(const Cells&)>& on_header = {}) {
  auto fd = importer.openInput(*spec.dir, source.file_name);
  if (!fd) return fail(fd.error());
  FileReader in(std::move(*fd));
  CsvLineReader lines(in, importer, source.file_name);
  Cells header;
  auto has_header = readHeader(lines, header);
  if (!has_header) return fail(has_header.error());
  if (on_header) ORV_TRY(on_header(header));
  if (!*has_header) return fail(Error::EmptyCsv);
  importer.beginStoring();
  Cells cells;
  uint64_t count = 0;
  ORV_TRY(forEachLine(lines, [&](std::string_view line, uint64_t, uint64_t number) -> Result<void> {
    cells.split(line);
    ORV_TRY(checkCellCount(importer, header, cells, source.file_name, number));
    bson::BsonDocument doc;
    ORV_TRY(fill(cells, number, doc));
    auto posted =
        importer.postDocument(spec.target, doc.data(), lineOf(source.file_name, number));
    if (!posted) {
      if (posted.error() == Error::DocumentSizeExceedsAllowedLength) {
        importer.noteFailure(lineOf(source.file_name, number));
      }
      return fail(posted.error());
    }
    ++count;
    return {};
  }));
  ORV_TRY(importer.flushPending());
  utils::log::info(kImportScope, "%s: %llu documents into %s", kind,
                   static_cast<unsigned long long>(count), spec.target.c_str());
  return count;
}

std::string importedText(uint64_t count, std::string_view target) {
  return "imported " + std::to_string(count) + " documents into " + std::string(target);
}

// ---- hierarchical -----------------------------------------------------------------

struct LineRef {
  uint64_t offset;
  size_t length;
  uint64_t number;  // the line's number in its file
};

// The lines of a child file that share one link value.
struct Group {
  std::vector<LineRef> lines;
  bool joined = false;  // some line of the parent file holds the value
  // More than one line of the parent file holds it: the lines are stored
  // under each of them, and the reply names them.
  bool reused = false;
};

// One file of the import: its header and the columns it stores.
struct SourceFile {
  const mf::ImportSourceEntry* source = nullptr;
  Cells header;  // none for a file of zero bytes
  // Without a field list, the columns that are not stored.
  std::vector<bool> dropped;
  // A child's column that links it to its parent's key: never stored.
  std::optional<size_t> link;
  std::vector<Column> columns;
};

// A child source's file with its lines grouped by link value.
struct ChildIndex {
  std::unique_ptr<FileReader> reader;  // positional reads of the lines
  std::optional<size_t> link_col;      // the child's column holding the link
  std::optional<size_t> parent_col;    // the parent's column it matches
  bool document = false;               // one line embeds as a document
  std::unordered_map<std::string, Group> groups;
  uint64_t rows = 0;
  uint64_t unlinked = 0;  // lines without a link value
};

class Hierarchy {
 public:
  Hierarchy(Importer& importer, const mf::ImportSpec& spec, const Rules& rules)
      : importer_(importer), spec_(spec), rules_(rules) {}
  Result<std::string> run(const mf::ImportSourceEntry& parent);

 private:
  Result<void> readHeaderOf(const mf::ImportSourceEntry& s);
  size_t copiedColumns(const mf::ImportSourceEntry& c, const SourceFile& f) const;
  void decideLink(const mf::ImportSourceEntry& child, ChildIndex& idx);
  Result<void> indexChild(const mf::ImportSourceEntry& s, ChildIndex& idx);
  // Whether some line of the parent's file joins a group of its children.
  Result<bool> anyJoin(const mf::ImportSourceEntry& parent) const;
  // Fills `doc` from one line of source `s` and embeds its children.
  Result<void> buildDocument(const mf::ImportSourceEntry& s, const Cells& cells, uint64_t line,
                             bson::BsonDocument& doc);
  std::string unjoinedNote(uint64_t& unjoined, uint64_t& rows) const;
  std::string reusedNote(uint64_t& reused) const;

  Importer& importer_;
  const mf::ImportSpec& spec_;
  const Rules& rules_;
  std::map<std::string, SourceFile, std::less<>> files_;
  std::map<std::string, ChildIndex, std::less<>> children_;
};

Result<void> Hierarchy::readHeaderOf(const mf::ImportSourceEntry& s) {
  auto fd = importer_.openInput(*spec_.dir, s.file_name);
  if (!fd) return fail(fd.error());
  FileReader in(std::move(*fd));
  CsvLineReader lines(in, importer_, s.file_name);
  SourceFile f;
  f.source = &s;
  if (auto h = readHeader(lines, f.header); !h) return fail(h.error());
  f.dropped = droppedColumns(s, f.header);
  files_.emplace(std::string(s.key()), std::move(f));
  return {};
}

// Copies of parent fields an export wrote right after a child file's first
// column "_parent_id": those its description names, or the child's join
// key when the second column bears its name.
size_t Hierarchy::copiedColumns(const mf::ImportSourceEntry& c, const SourceFile& f) const {
  if (auto l = rules_.layout.find(c.key()); l != rules_.layout.end()) {
    return l->second.injected.size();
  }
  return c.join_key && f.header.count > 1 && f.header.items[1] == *c.join_key ? 1 : 0;
}

// Rows an export wrote link to their parent row by the parent row's key:
// the child's first column "_parent_id" holds the parent file's column
// "_id", the first column of a root file, and in a child file the one
// right after "_parent_id" and its copies. Other files link by the join
// key, a column both files carry.
void Hierarchy::decideLink(const mf::ImportSourceEntry& c, ChildIndex& idx) {
  SourceFile& child = files_.at(std::string(c.key()));
  const auto parent = c.parent ? files_.find(*c.parent) : files_.find(spec_.findParent()->key());
  if (parent == files_.end()) return;
  SourceFile& p = parent->second;
  std::optional<size_t> parent_key;
  if (child.header.count > 0 && child.header.items[0] == "_parent_id" && p.header.count > 0) {
    if (p.header.items[0] == "_id") {
      parent_key = 0;
    } else if (p.header.items[0] == "_parent_id") {
      const size_t at = 1 + copiedColumns(*p.source, p);
      if (at < p.header.count && p.header.items[at] == "_id") parent_key = at;
    }
  }
  if (parent_key) {
    idx.link_col = 0;
    idx.parent_col = *parent_key;
    // Only the first column is the link: a later "_parent_id" column is a
    // field of the child's documents.
    child.link = 0;
    // The key is no field of the documents, unless a field list asks for it.
    if (*parent_key < p.dropped.size()) p.dropped[*parent_key] = true;
    // Copies of parent fields written after the link are no fields of the
    // child's documents either, unless a field list asks for them.
    const size_t copies = copiedColumns(c, child);
    for (size_t i = 1; i <= copies && i < child.dropped.size(); ++i) child.dropped[i] = true;
  } else if (c.join_key) {
    idx.link_col = positionOf(child.header, *c.join_key);
    idx.parent_col = positionOf(p.header, *c.join_key);
  }
  if (auto l = rules_.layout.find(c.key()); l != rules_.layout.end()) {
    idx.document = l->second.document;
  }
}

Result<void> Hierarchy::indexChild(const mf::ImportSourceEntry& s, ChildIndex& idx) {
  const SourceFile& f = files_.at(std::string(s.key()));
  auto fd = importer_.openInput(*spec_.dir, s.file_name);
  if (!fd) return fail(fd.error());
  idx.reader = std::make_unique<FileReader>(std::move(*fd));
  // A second reader walks the file; the first serves the positional reads.
  auto walk = importer_.openInput(*spec_.dir, s.file_name);
  if (!walk) return fail(walk.error());
  FileReader in(std::move(*walk));
  CsvLineReader lines(in, importer_, s.file_name);
  Cells cells;
  if (auto h = readHeader(lines, cells); !h) return fail(h.error());
  ORV_TRY(forEachLine(lines, [&](std::string_view line, uint64_t offset,
                                 uint64_t number) -> Result<void> {
    ++idx.rows;
    cells.split(line);
    ORV_TRY(checkCellCount(importer_, f.header, cells, s.file_name, number));
    if (!idx.link_col || *idx.link_col >= cells.count) {
      ++idx.unlinked;
      return {};
    }
    idx.groups[cells.items[*idx.link_col]].lines.push_back(LineRef{offset, line.size(), number});
    return {};
  }));
  utils::log::info(kImportScope, "Indexed entity '%s': %llu rows in %zu groups",
                   std::string(s.key()).c_str(), static_cast<unsigned long long>(idx.rows),
                   idx.groups.size());
  return {};
}

// Read only to refuse an import in which not one child row joins, so the
// walk ends at the first join (building the documents marks the groups).
Result<bool> Hierarchy::anyJoin(const mf::ImportSourceEntry& parent) const {
  const auto kids = spec_.findChildren(parent.key());
  const SourceFile& f = files_.at(std::string(parent.key()));
  auto fd = importer_.openInput(*spec_.dir, parent.file_name);
  if (!fd) return fail(fd.error());
  FileReader in(std::move(*fd));
  CsvLineReader lines(in, importer_, parent.file_name);
  Cells cells;
  if (auto h = readHeader(lines, cells); !h) return fail(h.error());
  std::string_view line;
  uint64_t offset = 0;
  while (true) {
    auto got = lines.next(line, offset);
    if (!got) return fail(got.error());
    if (!*got) return false;
    if (line.empty()) continue;
    cells.split(line);
    ORV_TRY(checkCellCount(importer_, f.header, cells, parent.file_name, lines.lineNumber()));
    for (const mf::ImportSourceEntry* c : kids) {
      auto idx = children_.find(c->key());
      if (idx == children_.end() || !idx->second.parent_col || !c->embed_as) continue;
      if (*idx->second.parent_col >= cells.count) continue;
      auto g = idx->second.groups.find(cells.items[*idx->second.parent_col]);
      if (g != idx->second.groups.end()) return true;
    }
  }
}

Result<void> Hierarchy::buildDocument(const mf::ImportSourceEntry& s, const Cells& cells,
                                      uint64_t line_number, bson::BsonDocument& doc) {
  const SourceFile& f = files_.at(std::string(s.key()));
  ORV_TRY(putCells(importer_, f.columns, cells, rules_, s.file_name, line_number, doc));
  for (const mf::ImportSourceEntry* c : spec_.findChildren(s.key())) {
    if (!c->embed_as) continue;
    auto idx = children_.find(c->key());
    if (idx == children_.end() || !idx->second.parent_col) continue;
    ChildIndex& ci = idx->second;
    if (*ci.parent_col >= cells.count) continue;
    auto group = ci.groups.find(cells.items[*ci.parent_col]);
    if (group == ci.groups.end()) continue;
    if (group->second.joined) group->second.reused = true;
    group->second.joined = true;
    std::vector<bson::BsonDocument> rows;
    std::string line;
    Cells child_cells;
    for (const LineRef& ref : group->second.lines) {
      ORV_TRY(ci.reader->readAt(ref.offset, ref.length, line));
      child_cells.split(line);
      ORV_TRY(buildDocument(*c, child_cells, ref.number, rows.emplace_back()));
    }
    if (ci.document && rows.size() == 1) {
      ORV_TRY(doc.putDocument(*c->embed_as, rows[0]));
      continue;
    }
    bson::BsonDocument arr;
    for (size_t n = 0; n < rows.size(); ++n) ORV_TRY(arr.putDocument(std::to_string(n), rows[n]));
    const std::string bytes = arr.release();
    auto view = bson::BsonArray::init(bytes);
    if (!view) return fail(view.error());
    ORV_TRY(doc.putArray(*c->embed_as, *view));
  }
  return {};
}

// Counts the child rows that joined no parent line, and names their files.
std::string Hierarchy::unjoinedNote(uint64_t& unjoined, uint64_t& rows) const {
  std::string files;
  for (const auto& [name, idx] : children_) {
    uint64_t n = idx.unlinked;
    for (const auto& [value, g] : idx.groups) n += g.joined ? 0 : g.lines.size();
    rows += idx.rows;
    if (n == 0) continue;
    unjoined += n;
    if (!files.empty()) files += ", ";
    files += files_.at(name).source->file_name + " (" + std::to_string(n) + ")";
  }
  return files;
}

// Counts the child rows stored under more than one parent row (parent rows
// that share a key), and names their files and first lines.
std::string Hierarchy::reusedNote(uint64_t& reused) const {
  constexpr size_t kLinesNamed = 10;
  std::string files;
  for (const auto& [name, idx] : children_) {
    std::vector<uint64_t> lines;
    for (const auto& [value, g] : idx.groups) {
      if (!g.reused) continue;
      for (const LineRef& ref : g.lines) lines.push_back(ref.number);
    }
    if (lines.empty()) continue;
    reused += lines.size();
    std::sort(lines.begin(), lines.end());
    if (!files.empty()) files += ", ";
    files += files_.at(name).source->file_name + " (" + std::to_string(lines.size()) +
             (lines.size() == 1 ? ": line " : ": lines ");
    for (size_t i = 0; i < lines.size() && i < kLinesNamed; ++i) {
      if (i > 0) files += ", ";
      files += std::to_string(lines[i]);
    }
    if (lines.size() > kLinesNamed) files += ", ...";
    files += ")";
  }
  return files;
}

Result<std::string> Hierarchy::run(const mf::ImportSourceEntry& parent) {
  auto order = spec_.buildOrder();
  if (!order) return fail(order.error());
  utils::log::info(kImportScope, "Hierarchical import: %zu entities in build order", order->size());
  // Every file is read (and so known to exist) before the first document
  // is stored; the root's header first, which tells whether an export's
  // description belongs to these files.
  ORV_TRY(readHeaderOf(parent));
  ORV_TRY(checkRootHeader(rules_, files_.at(std::string(parent.key())).header, parent.file_name));
  for (const mf::ImportSourceEntry* s : *order) {
    if (s != &parent) ORV_TRY(readHeaderOf(*s));
  }
  // How each child links to its parent decides which columns are stored.
  for (const mf::ImportSourceEntry* s : *order) {
    if (s != &parent) decideLink(*s, children_[std::string(s->key())]);
  }
  for (auto& [name, f] : files_) {
    auto columns = storedColumns(importer_, *f.source, f.header, f.dropped, f.link);
    if (!columns) return fail(columns.error());
    f.columns = std::move(*columns);
    ORV_TRY(checkFieldsDiffer(importer_, *f.source, f.columns, spec_.findChildren(name)));
  }
  for (const mf::ImportSourceEntry* s : *order) {
    if (s != &parent) ORV_TRY(indexChild(*s, children_.at(std::string(s->key()))));
  }
  // Rows of a child file that join no line of their parent's file are
  // never stored: the reply counts them, and when not one joins the import
  // stores nothing.
  uint64_t unjoined = 0;
  uint64_t rows = 0;
  std::string files;
  auto joined = anyJoin(parent);
  if (!joined) return fail(joined.error());
  if (!*joined) {
    files = unjoinedNote(unjoined, rows);
    if (rows > 0) {
      utils::log::warn(kImportScope, "CSV import into %s: no child row joins a parent row: %s",
                       spec_.target.c_str(), files.c_str());
      return fail(Error::NoChildRowJoined);
    }
  }
  auto count = importParentFile(
      importer_, spec_, parent, "CSV hierarchical import",
      [&](const Cells& cells, uint64_t line, bson::BsonDocument& doc) {
        return buildDocument(parent, cells, line, doc);
      });
  if (!count) return fail(count.error());
  files = unjoinedNote(unjoined, rows);
  std::string text = importedText(*count, spec_.target);
  if (unjoined > 0) {
    utils::log::warn(kImportScope, "CSV import into %s: %llu child rows joined no parent: %s",
                     spec_.target.c_str(), static_cast<unsigned long long>(unjoined),
                     files.c_str());
    text += " (" + std::to_string(unjoined) + " child rows joined no parent: " + files + ")";
  }
  uint64_t reused = 0;
  if (const std::string twice = reusedNote(reused); reused > 0) {
    utils::log::warn(kImportScope,
                     "CSV import into %s: %llu child rows stored under more than one parent row: "
                     "%s",
                     spec_.target.c_str(), static_cast<unsigned long long>(reused), twice.c_str());
    text += " (" + std::to_string(reused) +
            " child rows stored under more than one parent row, as those rows share a key: " +
            twice + ")";
  }
  return text;
}

// ---- flat ------------------------------------------------------------------------

Result<std::string> importCsvFlat(Importer& importer, const mf::ImportSpec& spec,
                                  const mf::ImportSourceEntry& source, const Rules& rules) {
  std::vector<Column> columns;
  bool key_dropped = false;
  auto count = importParentFile(
      importer, spec, source, "CSV flat import",
      [&](const Cells& cells, uint64_t line, bson::BsonDocument& doc) -> Result<void> {
        return putCells(importer, columns, cells, rules, source.file_name, line, doc);
      },
      [&](const Cells& header) -> Result<void> {
        ORV_TRY(checkRootHeader(rules, header, source.file_name));
        const std::vector<bool> dropped = droppedColumns(source, header);
        key_dropped = source.fields.empty() && !dropped.empty() && dropped[0];
        auto stored = storedColumns(importer, source, header, dropped, std::nullopt);
        if (!stored) return fail(stored.error());
        columns = std::move(*stored);
        return checkFieldsDiffer(importer, source, columns, {});
      });
  if (!count) return fail(count.error());
  std::string text = importedText(*count, spec.target);
  // A user's own file may carry an "_id" column of its own: say that it was
  // read as an export's key, and how to keep it.
  if (!rules.empty_is_absent && key_dropped) {
    text += " (the first column _id was read as an export's key and not stored: name it under "
            "fields to keep it)";
  }
  return text;
}

// ---- an export's own files ---------------------------------------------------------

// Reads "export_manifest.yaml" whole, refusing a file larger than any
// description.
Result<std::string> readLayoutText(FileReader& in) {
  std::string text;
  while (true) {
    text += in.pending();
    in.consume(in.pending().size());
    // Anything longer than an export writes is no description, and is not
    // held in memory.
    if (text.size() > kMaxExportLayoutBytes) {
      utils::log::warn(kImportScope, "%s is larger than %zu bytes: no export's description",
                       std::string(kExportLayoutFile).c_str(), kMaxExportLayoutBytes);
      return fail(Error::InvalidManifest);
    }
    auto more = in.fill();
    if (!more) return fail(more.error());
    if (!*more) return text;
  }
}

// The import without entities reads what the export without entities
// wrote: "export_manifest.yaml" and the files it names, or "export.csv"
// alone when there is no description.
Result<std::string> importExportFiles(Importer& importer, const mf::ImportSpec& spec) {
  Rules rules;
  rules.empty_is_absent = true;
  mf::ImportSpec own = spec;
  own.sources.emplace();
  ExportLayout layout;
  layout.root_file = "export.csv";
  auto fd = openInputFile(*spec.dir, kExportLayoutFile, importer.folderCheck());
  if (fd) {
    FileReader in(std::move(*fd));
    auto text = readLayoutText(in);
    if (!text) return fail(text.error());
    auto read = readExportLayout(*text);
    if (!read) return fail(read.error());
    layout = std::move(*read);
  } else if (fd.error() != Error::FileNotFound) {
    return fail(fd.error());
  }
  auto source = [](const std::string& file, mf::FileRole role) {
    mf::ImportSourceEntry e;
    e.name = e.file = e.file_name = file;
    e.role = role;
    return e;
  };
  own.sources->push_back(source(layout.root_file, mf::FileRole::parent));
  for (const ExportLayout::Child& c : layout.children) {
    mf::ImportSourceEntry& e = own.sources->emplace_back(source(c.file, mf::FileRole::child));
    e.parent = layout.root_file;
    e.embed_as = c.field;
    rules.layout.emplace(c.file, c);
  }
  for (const mf::ImportSourceEntry& s : *own.sources) ORV_TRY(checkFileName(s.file_name));
  rules.root_columns = std::move(layout.root_fields);
  if (layout.children.empty()) return importCsvFlat(importer, own, own.sources->front(), rules);
  return Hierarchy(importer, own, rules).run(own.sources->front());
}

}  // namespace

void splitCsvLine(std::string_view line, std::vector<std::string>& out, size_t& count) {
  count = 0;
  auto next = [&]() -> std::string& {
    if (count == out.size()) out.emplace_back();
    std::string& s = out[count++];
    s.clear();
    return s;
  };
  size_t pos = 0;
  while (pos <= line.size()) {
    std::string& field = next();
    if (pos == line.size()) break;  // the line ended with a separator, or is empty
    if (line[pos] == '"') {
      size_t i = pos + 1;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          closed = true;
          break;
        }
        field.push_back(line[i++]);
      }
      if (!closed || i + 1 == line.size()) return;
      // After the closing quote: a separator, or text that is a field of its own.
      pos = line[i + 1] == ',' ? i + 2 : i + 1;
      continue;
    }
    const size_t comma = line.find(',', pos);
    if (comma == std::string_view::npos) {
      field.assign(line.substr(pos));
      return;
    }
    field.assign(line.substr(pos, comma - pos));
    pos = comma + 1;
  }
}

Result<void> putTypedField(bson::BsonDocument& doc, std::string_view name, mf::FieldType type,
                           std::string_view cell) {
  if (cell.empty()) return doc.putNull(name);
  switch (type) {
    case mf::FieldType::string: return doc.putString(name, cell);
    case mf::FieldType::int_:
      if (auto v = parseInt(cell)) return doc.putInt64(name, *v);
      break;
    case mf::FieldType::double_: {
      // from_chars reads no leading "+", which a number may carry.
      std::string_view num = cell;
      if (num.size() > 1 && num[0] == '+' && num[1] != '-' && num[1] != '+') num.remove_prefix(1);
      double d = 0;
      auto r = std::from_chars(num.data(), num.data() + num.size(), d);
      if (r.ec == std::errc() && r.ptr == num.data() + num.size()) return doc.putDouble(name, d);
      break;
    }
    case mf::FieldType::bool_:
      if (cell == "1" || cell == "true") return doc.putBool(name, true);
      if (cell == "0" || cell == "false") return doc.putBool(name, false);
      break;
    case mf::FieldType::datetime:
      if (auto v = parseInt(cell)) {
        return doc.put(name, bson::Value(bson::types::DateTime{*v}));
      }
      break;
    case mf::FieldType::objectid: {
      if (cell.size() != 24) break;
      bson::types::ObjectId id;
      bool hex = true;
      for (size_t i = 0; i < 12 && hex; ++i) {
        const int hi = hexDigit(cell[2 * i]);
        const int lo = hexDigit(cell[2 * i + 1]);
        hex = hi >= 0 && lo >= 0;
        id.bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
      }
      if (hex) return doc.put(name, bson::Value(id));
      break;
    }
  }
  return fail(Error::InvalidFieldType);
}

Result<std::string> importCsv(Importer& importer, const mf::ImportSpec& spec) {
  if (!spec.sources) return fail(Error::MissingSources);
  if (!spec.dir) return fail(Error::MissingOutputDir);
  if (spec.sources->empty()) return importExportFiles(importer, spec);
  for (const mf::ImportSourceEntry& s : *spec.sources) ORV_TRY(checkFileName(s.file_name));
  const mf::ImportSourceEntry* parent = spec.findParent();
  if (parent == nullptr) return fail(Error::MissingParentSource);
  const Rules rules;
  for (const mf::ImportSourceEntry& s : *spec.sources) {
    if (s.role == mf::FileRole::child) return Hierarchy(importer, spec, rules).run(*parent);
  }
  return importCsvFlat(importer, spec, *parent, rules);
}

}  // namespace exim
