#include "db/src/exim/csv_import.h"

#include <charconv>
#include <functional>
#include <map>
#include <unordered_map>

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

// Builds the document of one data line.
using FillFn = std::function<Result<void>(const std::vector<mf::FieldDescriptor>& fields,
                                          const Cells& header, const Cells& cells,
                                          bson::BsonDocument& doc)>;

// Stores one document per data line of the parent source's file.
Result<std::string> importParentFile(Importer& importer, const mf::ImportSpec& spec,
                                     const mf::ImportSourceEntry& source, const char* kind,
                                     const FillFn& fill) {
  auto fd = openInputFile(*spec.dir, source.file_name);
  if (!fd) return fail(fd.error());
  FileReader in(std::move(*fd));
  CsvLineReader lines(in);
  Cells header;
  auto has_header = readHeader(lines, header);
  if (!has_header) return fail(has_header.error());
  if (!*has_header) return fail(Error::EmptyCsv);
  const auto fields = fieldsFor(source, header);
  Cells cells;
  std::string_view line;
  uint64_t offset = 0;
  uint64_t count = 0;
  while (true) {
    auto got = lines.next(line, offset);
    if (!got) return fail(got.error());
    if (!*got) break;
    if (line.empty()) continue;
    cells.split(line);
    bson::BsonDocument doc;
    ORV_TRY(fill(fields, header, cells, doc));
    auto posted = importer.postDocument(spec.target, doc.data());
    if (!posted) return fail(posted.error());
    ++count;
  }
  ORV_TRY(importer.flushPending());
  utils::log::info(kImportScope, "%s: %llu documents into %s", kind,
                   static_cast<unsigned long long>(count), spec.target.c_str());
  return "imported " + std::to_string(count) + " documents into " + spec.target;
}

// ---- hierarchical -----------------------------------------------------------------

struct LineRef {
  uint64_t offset;
  size_t length;
};

// A child source's file with its lines grouped by join value.
struct ChildIndex {
  const mf::ImportSourceEntry* source = nullptr;
  std::unique_ptr<FileReader> reader;
  Cells header;
  std::vector<mf::FieldDescriptor> fields;
  std::unordered_map<std::string, std::vector<LineRef>> groups;
};

class Hierarchy {
 public:
  Hierarchy(Importer& importer, const mf::ImportSpec& spec) : importer_(importer), spec_(spec) {}
  Result<std::string> run(const mf::ImportSourceEntry& parent);

 private:
  Result<void> indexChild(const mf::ImportSourceEntry& s);
  // Fills `doc` from one line of source `s` and embeds its children.
  Result<void> buildDocument(const mf::ImportSourceEntry& s,
                             const std::vector<mf::FieldDescriptor>& fields, const Cells& header,
                             const Cells& cells, bool root, bson::BsonDocument& doc);

  Importer& importer_;
  const mf::ImportSpec& spec_;
  std::map<std::string, ChildIndex, std::less<>> children_;
};

Result<void> Hierarchy::indexChild(const mf::ImportSourceEntry& s) {
  auto fd = openInputFile(*spec_.dir, s.file_name);
  if (!fd) return fail(fd.error());
  ChildIndex idx;
  idx.source = &s;
  idx.reader = std::make_unique<FileReader>(std::move(*fd));
  // A second reader walks the file; the first serves the positional reads.
  auto fd2 = openInputFile(*spec_.dir, s.file_name);
  if (!fd2) return fail(fd2.error());
  FileReader walk(std::move(*fd2));
  CsvLineReader lines(walk);
  auto has_header = readHeader(lines, idx.header);
  if (!has_header) return fail(has_header.error());
  if (!*has_header) {
    utils::log::info(kImportScope, "  child '%s' has an empty file: nothing to embed",
                     std::string(s.key()).c_str());
    return {};
  }
  idx.fields = fieldsFor(s, idx.header);
  std::optional<size_t> join_col;
  if (s.join_key) {
    for (size_t i = 0; i < idx.fields.size() && !join_col; ++i) {
      if (idx.fields[i].name == *s.join_key) join_col = i;
    }
    if (!join_col) join_col = positionOf(idx.header, *s.join_key);
  }
  Cells cells;
  std::string_view line;
  uint64_t offset = 0;
  while (true) {
    auto got = lines.next(line, offset);
    if (!got) return fail(got.error());
    if (!*got) break;
    if (line.empty() || !join_col) continue;
    cells.split(line);
    if (*join_col >= cells.count) continue;
    idx.groups[cells.items[*join_col]].push_back(LineRef{offset, line.size()});
  }
  utils::log::info(kImportScope, "Indexed entity '%s': %zu groups", std::string(s.key()).c_str(),
                   idx.groups.size());
  children_.emplace(std::string(s.key()), std::move(idx));
  return {};
}

Result<void> Hierarchy::buildDocument(const mf::ImportSourceEntry& s,
                                      const std::vector<mf::FieldDescriptor>& fields,
                                      const Cells& header, const Cells& cells, bool root,
                                      bson::BsonDocument& doc) {
  for (size_t i = 0; i < fields.size() && i < cells.count; ++i) {
    if (!root && fields[i].name == "_parent_id") continue;
    ORV_TRY(putTypedField(doc, fields[i].name, fields[i].field_type, cells.items[i]));
  }
  for (const mf::ImportSourceEntry* c : spec_.findChildren(s.key())) {
    if (!c->name || !c->embed_as || !c->join_key) continue;
    auto pos = positionOf(header, *c->join_key);
    if (!pos || *pos >= cells.count) continue;
    auto idx = children_.find(*c->name);
    if (idx == children_.end()) continue;
    auto group = idx->second.groups.find(cells.items[*pos]);
    if (group == idx->second.groups.end()) continue;
    bson::BsonDocument arr;
    std::string line;
    Cells child_cells;
    size_t n = 0;
    for (const LineRef& ref : group->second) {
      ORV_TRY(idx->second.reader->readAt(ref.offset, ref.length, line));
      child_cells.split(line);
      bson::BsonDocument child;
      ORV_TRY(buildDocument(*c, idx->second.fields, idx->second.header, child_cells, false, child));
      ORV_TRY(arr.putDocument(std::to_string(n++), child));
    }
    const std::string bytes = arr.release();
    auto view = bson::BsonArray::init(bytes);
    if (!view) return fail(view.error());
    ORV_TRY(doc.putArray(*c->embed_as, *view));
  }
  return {};
}

Result<std::string> Hierarchy::run(const mf::ImportSourceEntry& parent) {
  auto order = spec_.buildOrder();
  if (!order) return fail(order.error());
  utils::log::info(kImportScope, "Hierarchical import: %zu entities in build order", order->size());
  // Every child file is indexed (and so known to exist) before the first
  // document is stored.
  for (const mf::ImportSourceEntry* s : *order) {
    if (s == &parent) continue;
    ORV_TRY(indexChild(*s));
  }
  return importParentFile(
      importer_, spec_, parent, "CSV hierarchical import",
      [&](const auto& fields, const Cells& header, const Cells& cells, bson::BsonDocument& doc) -> Result<void> {
        return buildDocument(parent, fields, header, cells, true, doc);
      });
}

// ---- flat ------------------------------------------------------------------------

Result<std::string> importCsvFlat(Importer& importer, const mf::ImportSpec& spec,
                                  const mf::ImportSourceEntry& source) {
  return importParentFile(
      importer, spec, source, "CSV flat import",
      [](const auto& fields, const Cells&, const Cells& cells, bson::BsonDocument& doc) -> Result<void> {
        for (size_t i = 0; i < fields.size() && i < cells.count; ++i) {
          ORV_TRY(putTypedField(doc, fields[i].name, fields[i].field_type, cells.items[i]));
        }
        return {};
      });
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
  for (const mf::ImportSourceEntry& s : *spec.sources) ORV_TRY(checkFileName(s.file_name));
  const mf::ImportSourceEntry* parent = spec.findParent();
  if (parent == nullptr) return fail(Error::MissingParentSource);
  for (const mf::ImportSourceEntry& s : *spec.sources) {
    if (s.role == mf::FileRole::child) return Hierarchy(importer, spec).run(*parent);
  }
  return importCsvFlat(importer, spec, *parent);
}

}  // namespace exim
