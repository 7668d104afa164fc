#include "db/src/exim/importer.h"

#include <cmath>

#include "db/src/exim/csv_import.h"
#include "db/src/exim/files.h"
#include "lib/bson/document.h"
#include "lib/utils/coding.h"
#include "lib/utils/json.h"
#include "lib/utils/log.h"

namespace exim {

using utils::Error;
using utils::fail;
using utils::Result;
namespace mf = utils::manifest;

namespace {

// What the store accepts: a document nests at most this deep, itself at
// level 1.
constexpr size_t kMaxDepth = bson::document::kMaxNestingDepth;

Result<void> validateAt(std::string_view bytes, size_t depth) {
  if (depth > kMaxDepth) return fail(Error::NestingTooDeep);
  auto doc = bson::BsonDocument::init(bytes);
  if (!doc) return fail(doc.error());
  const std::string_view d = doc->data();
  if (d.back() != '\0') return fail(Error::MalformedDocument);
  auto reader = doc->elements();
  while (true) {
    auto e = reader.next();
    if (!e) return fail(e.error());
    if (!*e) return {};
    const bson::Value& v = (*e)->value;
    if (const auto* s = v.getIf<std::string_view>()) {
      // The reader trusts the string's terminator; a stored string must end
      // with its 0 byte where its length says.
      if (s->data()[s->size()] != '\0') return fail(Error::MalformedDocument);
    } else if (const auto* sub = v.getIf<bson::BsonDocument>()) {
      ORV_TRY(validateAt(sub->data(), depth + 1));
    } else if (const auto* arr = v.getIf<bson::BsonArray>()) {
      ORV_TRY(validateAt(arr->data(), depth + 1));
    }
  }
}

// ---- JSON to BSON --------------------------------------------------------------

Result<void> putJson(bson::BsonDocument& doc, std::string_view name, const utils::json::Value& v);

Result<bson::BsonDocument> objectToDoc(const utils::json::Value& obj) {
  bson::BsonDocument doc;
  for (const auto& m : obj.members()) ORV_TRY(putJson(doc, m.key, m.value));
  return doc;
}

Result<void> putJson(bson::BsonDocument& doc, std::string_view name, const utils::json::Value& v) {
  using utils::json::Kind;
  using utils::json::NumberKind;
  switch (v.kind()) {
    case Kind::Null: return doc.putNull(name);
    case Kind::Bool: return doc.putBool(name, v.asBool());
    case Kind::String: return doc.putString(name, v.asString());
    case Kind::Number: {
      if (v.numberKind() == NumberKind::Int) return doc.putInt64(name, v.asInt());
      const double d = v.asDouble();
      if (!std::isfinite(d)) return fail(Error::InvalidNumber);
      return doc.putDouble(name, d);
    }
    case Kind::Object: {
      auto sub = objectToDoc(v);
      if (!sub) return fail(sub.error());
      return doc.putDocument(name, *sub);
    }
    case Kind::Array: {
      bson::BsonDocument arr;
      size_t i = 0;
      for (const auto& item : v.items()) ORV_TRY(putJson(arr, std::to_string(i++), item));
      std::string bytes = arr.release();
      auto view = bson::BsonArray::init(bytes);
      if (!view) return fail(view.error());
      return doc.putArray(name, *view);
    }
  }
  return fail(Error::InvalidJsonFormat);
}

// Reads the text of the object starting at the reader's first pending byte
// ('{') into `out`, braces inside strings not counted. False when the file
// ends first (the text read so far is in `out`).
Result<bool> readObjectText(FileReader& in, std::string& out) {
  out.clear();
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  while (true) {
    std::string_view p = in.pending();
    size_t i = 0;
    for (; i < p.size(); ++i) {
      const char c = p[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        out.append(p.substr(0, i + 1));
        in.consume(i + 1);
        return true;
      }
    }
    out.append(p);
    in.consume(p.size());
    auto more = in.fill();
    if (!more) return fail(more.error());
    if (!*more) return false;
  }
}

// Errors of the document check: the document is counted as failed.
bool postable(Error e) {
  return e != Error::UnexpectedEof && e != Error::MalformedDocument && e != Error::InvalidType &&
         e != Error::NestingTooDeep;
}

std::string resultText(uint64_t count, std::string_view target) {
  return "imported " + std::to_string(count) + " documents into " + std::string(target);
}

}  // namespace

Result<void> validateDocument(std::string_view bytes) { return validateAt(bytes, 1); }

namespace {
constexpr size_t kBatchDocs = 256;
constexpr size_t kBatchBytes = 4 << 20;
}  // namespace

Result<void> Importer::postDocument(std::string_view ns, std::string_view doc) {
  if (doc.size() > max_doc_size_) {
    ORV_TRY(flushPending());
    return fail(Error::DocumentSizeExceedsAllowedLength);
  }
  if (!pending_ends_.empty() && ns != pending_ns_) ORV_TRY(flushPending());
  pending_ns_.assign(ns);
  pending_bytes_.append(doc);
  pending_ends_.push_back(pending_bytes_.size());
  if (pending_ends_.size() >= kBatchDocs || pending_bytes_.size() >= kBatchBytes) {
    return flushPending();
  }
  return {};
}

Result<void> Importer::flushPending() {
  if (pending_ends_.empty()) return {};
  std::vector<std::string_view> docs;
  docs.reserve(pending_ends_.size());
  size_t start = 0;
  for (size_t end : pending_ends_) {
    docs.push_back(std::string_view(pending_bytes_).substr(start, end - start));
    start = end;
  }
  auto stored = post_batch_(pending_ns_, docs);
  pending_bytes_.clear();
  pending_ends_.clear();
  return stored;
}

Result<std::string> jsonObjectToBson(std::string_view text) {
  utils::json::ParseOptions options;
  options.max_depth = kMaxDepth;
  auto parsed = utils::json::parse(text, options);
  if (!parsed) {
    const Error e = parsed.error();
    return fail(e == Error::InvalidJson ? Error::InvalidJsonFormat : e);
  }
  if (!parsed->isObject()) return fail(Error::InvalidJsonFormat);
  auto doc = objectToDoc(*parsed);
  if (!doc) return fail(doc.error());
  return doc->release();
}

Result<std::string> Importer::importWithManifest(const mf::EximManifest& manifest) {
  if (!manifest.output_dir) return fail(Error::MissingOutputDir);
  const mf::ImportSpec spec = manifest.toImportSpec();
  Result<std::string> result = fail(Error::InvalidFormat);
  switch (spec.format) {
    case mf::ExportFormat::bson: result = importBson(spec); break;
    case mf::ExportFormat::json: result = importJson(spec); break;
    case mf::ExportFormat::csv: result = importCsv(*this, spec); break;
  }
  // Documents read before a failure are stored, as if they had been stored
  // one by one; the failure is what the import reports.
  if (!result) (void)flushPending();
  return result;
}

Result<std::string> Importer::importBson(const mf::ImportSpec& spec) {
  if (!spec.file_path || !spec.dir) return fail(Error::MissingFilePath);
  auto fd = openInputFile(*spec.dir, spec.file_name);
  if (!fd) return fail(fd.error());
  FileReader in(std::move(*fd));
  uint64_t count = 0;
  uint64_t failed = 0;
  std::optional<Error> last_err;
  bool eof = false;
  while (true) {
    std::string_view p = in.pending();
    uint32_t size = 0;
    if (p.size() >= 4) {
      size = utils::coding::decodeFixed<uint32_t>(reinterpret_cast<const uint8_t*>(p.data()));
      if (size < 5) break;
      if (p.size() >= size) {
        const std::string_view doc = p.substr(0, size);
        // A document that fails the check or that the store refuses by its
        // size is counted; a failing store ends the import.
        Result<void> result = validateDocument(doc);
        if (result) result = postDocument(spec.target, doc);
        if (result) {
          ++count;
        } else if (result.error() == Error::DocumentSizeExceedsAllowedLength ||
                   !postable(result.error())) {
          ++failed;
          last_err = result.error();
        } else {
          return fail(result.error());
        }
        in.consume(size);
        continue;
      }
    }
    if (eof) break;  // a cut-off document at the end is ignored
    auto more = in.fill();
    if (!more) return fail(more.error());
    eof = !*more;
  }
  ORV_TRY(flushPending());
  utils::log::info(kImportScope, "BSON import: %llu documents, %llu errors into %s",
                   static_cast<unsigned long long>(count), static_cast<unsigned long long>(failed),
                   spec.target.c_str());
  std::string text = resultText(count, spec.target);
  if (failed > 0) {
    text += " (" + std::to_string(failed) + " failed, last error: " +
            std::string(utils::errorName(*last_err)) + ")";
  }
  return text;
}

Result<std::string> Importer::importJson(const mf::ImportSpec& spec) {
  if (!spec.file_path || !spec.dir) return fail(Error::MissingFilePath);
  auto fd = openInputFile(*spec.dir, spec.file_name);
  if (!fd) return fail(fd.error());
  FileReader in(std::move(*fd));
  // Everything before the first '[' is passed over.
  while (true) {
    const std::string_view p = in.pending();
    const size_t b = p.find('[');
    if (b != std::string_view::npos) {
      in.consume(b + 1);
      break;
    }
    in.consume(p.size());
    auto more = in.fill();
    if (!more) return fail(more.error());
    if (!*more) return fail(Error::InvalidJsonFormat);
  }
  uint64_t count = 0;
  std::string object;
  while (true) {
    std::string_view p = in.pending();
    if (p.empty()) {
      auto more = in.fill();
      if (!more) return fail(more.error());
      if (!*more) break;
      continue;
    }
    const char c = p.front();
    if (c == ']') break;
    if (c != '{') {
      in.consume(1);
      continue;
    }
    auto complete = readObjectText(in, object);
    if (!complete) return fail(complete.error());
    auto bytes = jsonObjectToBson(object);
    if (!bytes) return fail(bytes.error());
    auto posted = postDocument(spec.target, *bytes);
    if (!posted) return fail(posted.error());
    ++count;
    if (!*complete) break;
  }
  ORV_TRY(flushPending());
  utils::log::info(kImportScope, "JSON import: %llu documents into %s",
                   static_cast<unsigned long long>(count), spec.target.c_str());
  return resultText(count, spec.target);
}

}  // namespace exim
