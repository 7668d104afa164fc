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

// Logical lines of a CSV file, read chunk by chunk.
class CsvLineReader {
 public:
  explicit CsvLineReader(FileReader& in) : in_(in) {}

  // The next line (valid until the next call) and the file offset of its
  // first byte; false at the end.
  Result<bool> next(std::string_view& line, uint64_t& offset) {
    while (true) {
      const std::string_view p = in_.pending();
      bool quoted = false;
      for (size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '"') {
          quoted = !quoted;
          continue;
        }
        if (quoted || (c != '\n' && c != '\r')) continue;
        size_t term = 1;
        if (c == '\r') {
          if (i + 1 < p.size()) {
            term = p[i + 1] == '\n' ? 2 : 1;
          } else if (!eof_) {
            break;  // a line feed may follow in the next chunk
          }
        }
        line = p.substr(0, i);
        offset = in_.offset();
        in_.consume(i + term);
        return true;
      }
      if (eof_) {
        if (p.empty()) return false;
        line = p;
        offset = in_.offset();
        in_.consume(p.size());
        return true;
      }
      auto more = in_.fill();
      if (!more) return fail(more.error());
      eof_ = !*more;
    }
  }

 private:
  FileReader& in_;
  bool eof_ = false;
};

// A growing list of field texts whose strings are reused line after line.
struct Cells {
  std::vector<std::string> items;
  size_t count = 0;
  void split(std::string_view line) { splitCsvLine(line, items, count); }
};

std::vector<mf::FieldDescriptor> fieldsFor(const mf::ImportSourceEntry& s, const Cells& header) {
  if (!s.fields.empty()) return s.fields;
  std::vector<mf::FieldDescriptor> auto_fields;
  for (size_t i = 0; i < header.count; ++i) {
    auto_fields.push_back(mf::FieldDescriptor{header.items[i], mf::FieldType::string});
  }
  return auto_fields;
}

std::optional<size_t> positionOf(const Cells& header, std::string_view name) {
  for (size_t i = 0; i < header.count; ++i) {
    if (header.items[i] == name) return i;
  }
  return std::nullopt;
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

// Reads the header line; false when the file is empty.
Result<bool> readHeader(CsvLineReader& lines, Cells& header) {
  std::string_view line;
  uint64_t offset = 0;
  auto got = lines.next(line, offset);
  if (!got) return fail(got.error());
  if (*got) header.split(line);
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

// The columns of a file that are not stored: a parent file's first column
// "_id" (the key an export wrote) unless the source's fields name it, and
// a child file's "_parent_id" columns.
std::vector<bool> droppedColumns(const mf::ImportSourceEntry& s, const Cells& header,
                                 const std::vector<mf::FieldDescriptor>& fields) {
  std::vector<bool> dropped(fields.size(), false);
  if (s.role == mf::FileRole::parent && s.fields.empty() && header.count > 0 &&
      header.items[0] == "_id") {
    dropped[0] = true;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (s.role == mf::FileRole::child && fields[i].name == "_parent_id") dropped[i] = true;
  }
  return dropped;
}

// Appends the cells of one line under the fields' names, but the columns
// that are `dropped`.
Result<void> putCells(const std::vector<mf::FieldDescriptor>& fields,
                      const std::vector<bool>& dropped, const Cells& cells, const Rules& rules,
                      bson::BsonDocument& doc) {
  for (size_t i = 0; i < fields.size() && i < cells.count; ++i) {
    if (i < dropped.size() && dropped[i]) continue;
    if (rules.empty_is_absent && cells.items[i].empty()) continue;
    ORV_TRY(putTypedField(doc, fields[i].name, fields[i].field_type, cells.items[i]));
  }
  return {};
}

// Builds the document of one data line.
using FillFn = std::function<Result<void>(const Cells& cells, bson::BsonDocument& doc)>;

// Reads the lines after the header of `lines`, skipping empty ones.
template <typename Fn>
Result<void> forEachLine(CsvLineReader& lines, Fn&& fn) {
  std::string_view line;
  uint64_t offset = 0;
  while (true) {
    auto got = lines.next(line, offset);
    if (!got) return fail(got.error());
    if (!*got) return {};
    if (!line.empty()) ORV_TRY(fn(line, offset));
  }
}

// Calls `fn(line, offset)` for every data line of the file `name` in `dir`.
template <typename Fn>
Result<void> forEachDataLine(std::string_view dir, std::string_view name, Fn&& fn) {
  auto fd = openInputFile(dir, name);
  if (!fd) return fail(fd.error());
  FileReader in(std::move(*fd));
  CsvLineReader lines(in);
  Cells header;
  if (auto h = readHeader(lines, header); !h) return fail(h.error());
  return forEachLine(lines, fn);
}

// Stores one document per data line of the parent source's file;
// `on_header` (when given) sees the header first (none for a file of zero
// bytes), and its failure stops the import.
Result<uint64_t> importParentFile(
    Importer& importer, const mf::ImportSpec& spec, const mf::ImportSourceEntry& source,
    const char* kind, const FillFn& fill,
    const std::function<Result<void>(const Cells&)>& on_header = {}) {
  auto fd = openInputFile(*spec.dir, source.file_name);
  if (!fd) return fail(fd.error());
  FileReader in(std::move(*fd));
  CsvLineReader lines(in);
  Cells header;
  auto has_header = readHeader(lines, header);
  if (!has_header) return fail(has_header.error());
  if (on_header) ORV_TRY(on_header(header));
  if (!*has_header) return fail(Error::EmptyCsv);
  Cells cells;
  uint64_t count = 0;
  ORV_TRY(forEachLine(lines, [&](std::string_view line, uint64_t) -> Result<void> {
    cells.split(line);
    bson::BsonDocument doc;
    ORV_TRY(fill(cells, doc));
    auto posted = importer.postDocument(spec.target, doc.data());
    if (!posted) return fail(posted.error());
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
};

// The lines of a child file that share one link value.
struct Group {
  std::vector<LineRef> lines;
  bool joined = false;  // some line of the parent file holds the value
};

// One file of the import: its header, its columns and those that are not
// stored.
struct SourceFile {
  const mf::ImportSourceEntry* source = nullptr;
  Cells header;  // none for a file of zero bytes
  std::vector<mf::FieldDescriptor> fields;
  std::vector<bool> dropped;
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
  void decideLink(const mf::ImportSourceEntry& child, ChildIndex& idx);
  Result<void> indexChild(const mf::ImportSourceEntry& s);
  // Whether some line of the parent's file joins a group of its children.
  Result<bool> anyJoin(const mf::ImportSourceEntry& parent) const;
  // Fills `doc` from one line of source `s` and embeds its children.
  Result<void> buildDocument(const mf::ImportSourceEntry& s, const Cells& cells,
                             bson::BsonDocument& doc);
  std::string unjoinedNote(uint64_t& unjoined, uint64_t& rows) const;

  Importer& importer_;
  const mf::ImportSpec& spec_;
  const Rules& rules_;
  std::map<std::string, SourceFile, std::less<>> files_;
  std::map<std::string, ChildIndex, std::less<>> children_;
};

Result<void> Hierarchy::readHeaderOf(const mf::ImportSourceEntry& s) {
  auto fd = openInputFile(*spec_.dir, s.file_name);
  if (!fd) return fail(fd.error());
  FileReader in(std::move(*fd));
  CsvLineReader lines(in);
  SourceFile f;
  f.source = &s;
  if (auto h = readHeader(lines, f.header); !h) return fail(h.error());
  f.fields = fieldsFor(s, f.header);
  f.dropped = droppedColumns(s, f.header, f.fields);
  files_.emplace(std::string(s.key()), std::move(f));
  return {};
}

std::optional<size_t> columnOf(const SourceFile& f, std::string_view name) {
  for (size_t i = 0; i < f.fields.size(); ++i) {
    if (f.fields[i].name == name) return i;
  }
  return positionOf(f.header, name);
}

// Rows an export wrote link to their parent row by the parent's key: the
// child's first column "_parent_id" holds the parent file's first column
// "_id". Other files link by the join key, a column both files carry.
void Hierarchy::decideLink(const mf::ImportSourceEntry& c, ChildIndex& idx) {
  SourceFile& child = files_.at(std::string(c.key()));
  const auto parent = c.parent ? files_.find(*c.parent) : files_.find(spec_.findParent()->key());
  if (parent == files_.end()) return;
  SourceFile& p = parent->second;
  const bool header_mode = c.fields.empty();
  if (child.header.count > 0 && child.header.items[0] == "_parent_id" && p.header.count > 0 &&
      p.header.items[0] == "_id") {
    idx.link_col = 0;
    idx.parent_col = 0;
    // The key is no field of the documents, unless a field list asks for it.
    if (p.source->fields.empty() && !p.dropped.empty()) p.dropped[0] = true;
    if (header_mode) {
      // Copies of parent fields written after the link are no fields of
      // the child's documents either.
      size_t copies = 0;
      if (auto l = rules_.layout.find(c.key()); l != rules_.layout.end()) {
        copies = l->second.injected.size();
      } else if (c.join_key && child.header.count > 1 && child.header.items[1] == *c.join_key) {
        copies = 1;
      }
      for (size_t i = 1; i <= copies && i < child.dropped.size(); ++i) child.dropped[i] = true;
    }
  } else if (c.join_key) {
    idx.link_col = columnOf(child, *c.join_key);
    idx.parent_col = positionOf(p.header, *c.join_key);
  }
  if (auto l = rules_.layout.find(c.key()); l != rules_.layout.end()) {
    idx.document = l->second.document;
  }
}

Result<void> Hierarchy::indexChild(const mf::ImportSourceEntry& s) {
  ChildIndex idx;
  decideLink(s, idx);
  auto fd = openInputFile(*spec_.dir, s.file_name);
  if (!fd) return fail(fd.error());
  idx.reader = std::make_unique<FileReader>(std::move(*fd));
  // A second reader walks the file; the first serves the positional reads.
  Cells cells;
  ORV_TRY(forEachDataLine(*spec_.dir, s.file_name, [&](std::string_view line,
                                                        uint64_t offset) -> Result<void> {
    ++idx.rows;
    cells.split(line);
    if (!idx.link_col || *idx.link_col >= cells.count) {
      ++idx.unlinked;
      return {};
    }
    idx.groups[cells.items[*idx.link_col]].lines.push_back(LineRef{offset, line.size()});
    return {};
  }));
  utils::log::info(kImportScope, "Indexed entity '%s': %llu rows in %zu groups",
                   std::string(s.key()).c_str(), static_cast<unsigned long long>(idx.rows),
                   idx.groups.size());
  children_.emplace(std::string(s.key()), std::move(idx));
  return {};
}

// Read only to refuse an import in which not one child row joins, so the
// walk ends at the first join (building the documents marks the groups).
Result<bool> Hierarchy::anyJoin(const mf::ImportSourceEntry& parent) const {
  const auto kids = spec_.findChildren(parent.key());
  auto fd = openInputFile(*spec_.dir, parent.file_name);
  if (!fd) return fail(fd.error());
  FileReader in(std::move(*fd));
  CsvLineReader lines(in);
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
                                      bson::BsonDocument& doc) {
  const SourceFile& f = files_.at(std::string(s.key()));
  ORV_TRY(putCells(f.fields, f.dropped, cells, rules_, doc));
  for (const mf::ImportSourceEntry* c : spec_.findChildren(s.key())) {
    if (!c->embed_as) continue;
    auto idx = children_.find(c->key());
    if (idx == children_.end() || !idx->second.parent_col) continue;
    ChildIndex& ci = idx->second;
    if (*ci.parent_col >= cells.count) continue;
    auto group = ci.groups.find(cells.items[*ci.parent_col]);
    if (group == ci.groups.end()) continue;
    group->second.joined = true;
    std::vector<bson::BsonDocument> rows;
    std::string line;
    Cells child_cells;
    for (const LineRef& ref : group->second.lines) {
      ORV_TRY(ci.reader->readAt(ref.offset, ref.length, line));
      child_cells.split(line);
      ORV_TRY(buildDocument(*c, child_cells, rows.emplace_back()));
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
  for (const mf::ImportSourceEntry* s : *order) {
    if (s != &parent) ORV_TRY(indexChild(*s));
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
      [&](const Cells& cells, bson::BsonDocument& doc) { return buildDocument(parent, cells, doc); });
  if (!count) return fail(count.error());
  files = unjoinedNote(unjoined, rows);
  std::string text = importedText(*count, spec_.target);
  if (unjoined > 0) {
    utils::log::warn(kImportScope, "CSV import into %s: %llu child rows joined no parent: %s",
                     spec_.target.c_str(), static_cast<unsigned long long>(unjoined),
                     files.c_str());
    text += " (" + std::to_string(unjoined) + " child rows joined no parent: " + files + ")";
  }
  return text;
}

// ---- flat ------------------------------------------------------------------------

Result<std::string> importCsvFlat(Importer& importer, const mf::ImportSpec& spec,
                                  const mf::ImportSourceEntry& source, const Rules& rules) {
  std::vector<mf::FieldDescriptor> fields;
  std::vector<bool> dropped;
  auto count = importParentFile(
      importer, spec, source, "CSV flat import",
      [&](const Cells& cells, bson::BsonDocument& doc) -> Result<void> {
        return putCells(fields, dropped, cells, rules, doc);
      },
      [&](const Cells& header) -> Result<void> {
        ORV_TRY(checkRootHeader(rules, header, source.file_name));
        fields = fieldsFor(source, header);
        dropped = droppedColumns(source, header, fields);
        return {};
      });
  if (!count) return fail(count.error());
  std::string text = importedText(*count, spec.target);
  // A user's own file may carry an "_id" column of its own: say that it was
  // read as an export's key, and how to keep it.
  if (!rules.empty_is_absent && !dropped.empty() && dropped[0]) {
    text += " (the first column _id was read as an export's key and not stored: name it under "
            "fields to keep it)";
  }
  return text;
}

// ---- an export's own files ---------------------------------------------------------

// An export's description is a few lines per file; anything past this is
// no description, and is not held in memory.
constexpr size_t kMaxLayoutBytes = 1 << 20;

// Reads "export_manifest.yaml" whole, refusing a file larger than any
// description.
Result<std::string> readLayoutText(FileReader& in) {
  std::string text;
  while (true) {
    text += in.pending();
    in.consume(in.pending().size());
    if (text.size() > kMaxLayoutBytes) {
      utils::log::warn(kImportScope, "%s is larger than %zu bytes: no export's description",
                       std::string(kExportLayoutFile).c_str(), kMaxLayoutBytes);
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
  auto fd = openInputFile(*spec.dir, kExportLayoutFile);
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
    case mf::FieldType::string: break;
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
    case mf::FieldType::bool_: return doc.putBool(name, cell == "1" || cell == "true");
    case mf::FieldType::datetime:
      if (auto v = parseInt(cell)) {
        return doc.put(name, bson::Value(bson::types::DateTime{*v}));
      }
      break;
    case mf::FieldType::objectid:
      if (cell.size() == 24) {
        bson::types::ObjectId id;
        for (size_t i = 0; i < 12; ++i) {
          const int hi = hexDigit(cell[2 * i]);
          const int lo = hexDigit(cell[2 * i + 1]);
          id.bytes[i] = hi < 0 || lo < 0 ? 0 : static_cast<uint8_t>(hi * 16 + lo);
        }
        return doc.put(name, bson::Value(id));
      }
      break;
  }
  return doc.putString(name, cell);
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
