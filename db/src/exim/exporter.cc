#include "db/src/exim/exporter.h"

#include <vector>

#include "db/src/exim/csv_export.h"
#include "db/src/exim/files.h"
#include "db/src/exim/importer.h"
#include "db/src/exim/store_scan.h"
#include "db/src/storage/key_util.h"
#include "db/src/exim/text.h"
#include "lib/bson/document.h"
#include "lib/bson/json_interop.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"

namespace exim {

using utils::Error;
using utils::fail;
using utils::Result;
namespace mf = utils::manifest;

namespace {

// The renderer recurses per level; it renders every document the store
// accepts, and refuses a deeper one (stored before the store refused them)
// rather than write part of it.
constexpr uint32_t kMaxJsonDepth = bson::document::kMaxNestingDepth;

// How many times longer than a stored document the one a JSON import makes
// of its text can be, at most: an empty binary with an empty name (7
// bytes) comes back as the string "<binary:0 bytes>" (23 bytes).
constexpr uint64_t kJsonGrowth = 4;

void indent(std::string& out, uint32_t level) { out.append(2 * static_cast<size_t>(level), ' '); }

Result<void> writeJsonValue(std::string& out, const bson::Value& v, uint32_t depth);

Result<void> writeJsonArray(std::string& out, const bson::BsonArray& arr, uint32_t depth) {
  out += "[\n";
  auto reader = arr.elements();
  bool first = true;
  while (true) {
    auto e = reader.next();
    if (!e || !*e) break;
    if (!first) out += ",\n";
    first = false;
    indent(out, depth + 1);
    ORV_TRY(writeJsonValue(out, (*e)->value, depth + 1));
  }
  out.push_back('\n');
  indent(out, depth);
  out.push_back(']');
  return {};
}

// Every kind but documents and arrays. Out of line, so that its
// temporaries do not enlarge the frame of each level of the recursion.
[[gnu::noinline]] void writeJsonScalar(std::string& out, const bson::Value& v) {
  using K = bson::ValueKind;
  namespace t = bson::types;
  switch (v.kind()) {
    case K::double_: text::appendJsonDouble(out, *v.getIf<double>()); return;
    case K::string:
      out.push_back('"');
      text::appendJsonEscaped(out, *v.getIf<std::string_view>());
      out.push_back('"');
      return;
    case K::document:
    case K::array: return;  // written by writeJsonValue
    case K::binary:
      out += "\"<binary:" + std::to_string(v.getIf<t::Binary>()->data.size()) + " bytes>\"";
      return;
    case K::object_id: {
      const auto& id = v.getIf<t::ObjectId>()->bytes;
      out.push_back('"');
      text::appendHex(out, std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
      out.push_back('"');
      return;
    }
    case K::boolean: out += *v.getIf<bool>() ? "true" : "false"; return;
    case K::datetime: out += std::to_string(v.getIf<t::DateTime>()->ms); return;
    case K::null: out += "null"; return;
    case K::regex: {
      const auto& r = *v.getIf<t::Regex>();
      out += "\"/";
      text::appendJsonEscaped(out, r.pattern);
      out.push_back('/');
      text::appendJsonEscaped(out, r.options);
      out.push_back('"');
      return;
    }
    case K::int32: out += std::to_string(*v.getIf<int32_t>()); return;
    case K::timestamp: {
      // The stored eight bytes read as one signed 64-bit number.
      const auto& ts = *v.getIf<t::Timestamp>();
      const auto whole = static_cast<int64_t>((static_cast<uint64_t>(ts.timestamp) << 32) |
                                              ts.increment);
      out += std::to_string(whole);
      return;
    }
    case K::int64: out += std::to_string(*v.getIf<int64_t>()); return;
    case K::decimal128: out += "\"<decimal128>\""; return;
  }
}

// `depth` is the nesting level of the document or array holding `v`.
Result<void> writeJsonValue(std::string& out, const bson::Value& v, uint32_t depth) {
  using K = bson::ValueKind;
  if (v.kind() != K::document && v.kind() != K::array) {
    writeJsonScalar(out, v);
    return {};
  }
  if (depth >= kMaxJsonDepth) return fail(Error::NestingTooDeep);
  if (v.kind() == K::document) {
    const std::string_view doc = v.getIf<bson::BsonDocument>()->data();
    // Written as it stands, it would come back as a double.
    if (bson::json_interop::isNonFiniteForm(doc)) return fail(Error::InvalidData);
    return writeJsonDocument(out, doc, depth + 1);
  }
  return writeJsonArray(out, *v.getIf<bson::BsonArray>(), depth);
}

}  // namespace

Result<void> writeJsonDocument(std::string& out, std::string_view doc, uint32_t depth) {
  auto d = bson::BsonDocument::init(doc);
  if (!d) return {};
  indent(out, depth - 1);
  out += "{\n";
  auto reader = d->elements();
  bool first = true;
  while (true) {
    auto e = reader.next();
    if (!e || !*e) break;
    if (!first) out += ",\n";
    first = false;
    indent(out, depth);
    out.push_back('"');
    text::appendJsonEscaped(out, (*e)->name);
    out += "\": ";
    ORV_TRY(writeJsonValue(out, (*e)->value, depth));
  }
  out.push_back('\n');
  indent(out, depth - 1);
  out.push_back('}');
  return {};
}

Result<void> refuseLongerThanImportReads(const ExportSource& src, std::string_view what,
                                         uint64_t bytes, uint64_t limit, std::string_view hint,
                                         std::string_view bound) {
  if (bytes <= limit) return {};
  const std::string why = std::string(what) + " would take " + std::to_string(bytes) +
                          " bytes, more than the " + std::to_string(limit) + " " +
                          std::string(bound) + "; nothing was written (" + std::string(hint) +
                          ")";
  utils::log::warn(kExportScope, "export refused: %s", why.c_str());
  if (src.why != nullptr) *src.why = why;
  return fail(Error::ValueTooLarge);
}

Result<std::string> exportBson(const ExportSource& src, std::string_view dir,
                               std::string_view name) {
  auto fd = createOutputFile(dir, name, src.check);
  if (!fd) return fail(fd.error());
  FileWriter fw(std::move(*fd));
  StoreScan scan(src.db, src.read, src.store_id, src.filter, src.why);
  uint64_t count = 0;
  while (true) {
    auto doc = scan.next();
    if (!doc) return fail(doc.error());
    if (!*doc) break;
    ORV_TRY(fw.writeAll((*doc)->second));
    ++count;
  }
  ORV_TRY(fw.close());
  const ScanCounts& c = scan.counts();
  utils::log::info(kExportScope,
                   "BSON export: %llu docs, %llu met, skipped: vlog=%llu get=%llu tomb=%llu",
                   static_cast<unsigned long long>(count), static_cast<unsigned long long>(c.cells),
                   static_cast<unsigned long long>(c.skipped_vlog),
                   static_cast<unsigned long long>(c.skipped_get),
                   static_cast<unsigned long long>(c.skipped_tomb));
  return "exported " + std::to_string(count) + " documents to " + utils::path::join(dir, name);
}

Result<std::string> exportJson(const ExportSource& src, std::string_view dir,
                               std::string_view name) {
  auto fd = createOutputFile(dir, name, src.check);
  if (!fd) return fail(fd.error());
  FileWriter fw(std::move(*fd));
  ORV_TRY(fw.writeAll("[\n"));
  StoreScan scan(src.db, src.read, src.store_id, src.filter, src.why);
  uint64_t count = 0;
  while (true) {
    auto doc = scan.next();
    if (!doc) return fail(doc.error());
    if (!*doc) break;
    // Stored bytes that form no document have no JSON form; a separator
    // written for them would leave the array invalid.
    if (!bson::BsonDocument::init((*doc)->second)) continue;
    if (count > 0) fw.buffer() += ",\n";
    const size_t start = fw.buffer().size();
    if (auto written = writeJsonDocument(fw.buffer(), (*doc)->second, 1); !written) {
      if (written.error() == Error::InvalidData) {
        const std::string why =
            "document " + storage::key_util::toHex((*doc)->first) +
            " holds an embedded document {\"" + std::string(bson::json_interop::kNonFiniteMember) +
            "\": ...} that a JSON import would read back as a double; nothing was written (" +
            std::string(kExportAsBsonHint) + ")";
        utils::log::warn(kExportScope, "export refused: %s", why.c_str());
        if (src.why != nullptr) *src.why = why;
      }
      return fail(written.error());
    }
    // The import holds an element's text without its layout: counted only
    // when the text as written could be too long.
    const std::string_view text = std::string_view(fw.buffer()).substr(start);
    const uint64_t limit = maxJsonElementBytes(src.max_doc_size);
    if (src.max_doc_size > 0 && text.size() > limit) {
      ORV_TRY(refuseLongerThanImportReads(
          src, "the text of document " + storage::key_util::toHex((*doc)->first) + " in " +
                   std::string(name),
          jsonElementBytes(text), limit, kExportAsBsonHint));
    }
    // The import makes a document at most kJsonGrowth times as long as the
    // stored one (an int32 comes back as an int64, an object id or a
    // binary as its text): one that could outgrow what the store takes is
    // read back here as the import reads it.
    const uint64_t stored = (*doc)->second.size();
    if (src.max_doc_size > 0 && stored * kJsonGrowth > src.max_doc_size) {
      auto back = jsonObjectToBson(text);
      if (back) {
        ORV_TRY(refuseLongerThanImportReads(
            src, "document " + storage::key_util::toHex((*doc)->first) + " as read back from " +
                     std::string(name),
            back->size(), src.max_doc_size, kExportAsBsonHint, kStoreTakesBound));
      }
    }
    ORV_TRY(fw.maybeFlush());
    ++count;
  }
  ORV_TRY(fw.writeAll("\n]\n"));
  ORV_TRY(fw.close());
  const std::string path = utils::path::join(dir, name);
  utils::log::info(kExportScope, "JSON export: %llu documents to %s",
                   static_cast<unsigned long long>(count), path.c_str());
  return "exported " + std::to_string(count) + " documents to " + path;
}

Result<void> Exporter::setFilter(std::string_view query_json) {
  auto parsed = query::query_engine::parseJsonQuery(query_json);
  if (!parsed.was_json_object) return fail(Error::InvalidQuery);
  filter_ = std::move(parsed);
  return {};
}

Result<void> Exporter::refuseFolder(int folder, std::string_view shown) {
  ORV_ASSIGN_OR_RETURN(auto why, own_->refusal(folder, shown));
  if (!why) return {};
  utils::log::error(kExportScope, "export refused: %s", why->c_str());
  refusal_ = std::move(*why);
  return fail(Error::UnsafePath);
}

Result<void> Exporter::refuseOwnFolders(const mf::EximManifest& m) {
  const std::string& dir = *m.output_dir;
  // Every file lands in the output folder or in a folder its name leads
  // to below it; each is judged as opened, whatever the spelling, before
  // the first file is made.
  std::vector<std::string_view> names{"export"};
  ORV_TRY(own_->makeExchangeFolder());
  for (const mf::EntityDef& e : m.entities) names.push_back(e.file);
  for (std::string_view name : names) {
    ORV_ASSIGN_OR_RETURN(const Fd folder, openOutputFolder(dir, name));
    const size_t slash = name.rfind('/');
    const std::string shown =
        slash == std::string_view::npos ? dir : utils::path::join(dir, name.substr(0, slash));
    ORV_TRY(refuseFolder(folder.get(), shown));
  }
  return {};
}

Result<std::string> Exporter::exportWithManifest(const mf::EximManifest& m) {
  refusal_.clear();
  ORV_ASSIGN_OR_RETURN(const uint16_t store_id, find_(m.store));
  if (!m.output_dir) return fail(Error::MissingOutputDir);
  // Every name is checked before the first file is made.
  for (const mf::EntityDef& e : m.entities) ORV_TRY(checkFileName(e.file));
  ExportSource src{db_, read_, store_id, filter_ ? &*filter_ : nullptr};
  src.why = &refusal_;
  src.max_doc_size = max_doc_size_;
  if (own_ != nullptr) {
    ORV_TRY(refuseOwnFolders(m));
    // Judged again on each folder as it is opened to make a file there.
    src.check = [this](int folder, std::string_view shown) { return refuseFolder(folder, shown); };
  }
  const std::string& dir = *m.output_dir;
  const mf::EntityDef* root = m.findRoot();
  switch (m.format) {
    case mf::ExportFormat::bson:
      return exportBson(src, dir, root != nullptr ? std::string_view(root->file) : "export.bson");
    case mf::ExportFormat::json:
      return exportJson(src, dir, root != nullptr ? std::string_view(root->file) : "export.json");
    case mf::ExportFormat::csv:
      if (!m.entities.empty()) return exportCsvManifest(src, m);
      return exportCsv(src, m.store, dir);
  }
  return fail(Error::InvalidFormat);
}

}  // namespace exim
