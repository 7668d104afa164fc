#include "db/src/exim/importer.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "db/src/exim/csv_import.h"
#include "db/src/exim/files.h"
#include "lib/bson/document.h"
#include "lib/bson/json_interop.h"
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

// ---- JSON to BSON --------------------------------------------------------------

Result<void> putJson(bson::BsonDocument& doc, std::string_view name, const utils::json::Value& v,
                     size_t level);

// `obj` becomes a document at nesting level `level` (the top at 1).
Result<bson::BsonDocument> objectToDoc(const utils::json::Value& obj, size_t level) {
  bson::BsonDocument doc;
  for (const auto& m : obj.members()) ORV_TRY(putJson(doc, m.key, m.value, level));
  return doc;
}

// Puts member `name` of a document at nesting level `level`.
Result<void> putJson(bson::BsonDocument& doc, std::string_view name, const utils::json::Value& v,
                     size_t level) {
  using utils::json::Kind;
  using utils::json::NumberKind;
  switch (v.kind()) {
    case Kind::Null: return doc.putNull(name);
    case Kind::Bool: return doc.putBool(name, v.asBool());
    case Kind::String: return doc.putString(name, v.asString());
    case Kind::Number: {
      // "-0" reads as the integer 0; only a double keeps its sign.
      if (v.numberKind() == NumberKind::Int && v.numberText() != "-0") {
        return doc.putInt64(name, v.asInt());
      }
      const double d = v.numberKind() == NumberKind::Int ? -0.0 : v.asDouble();
      if (!std::isfinite(d)) return fail(Error::InvalidNumber);
      return doc.putDouble(name, d);
    }
    case Kind::Object: {
      // NaN and the infinities, as the export writes them.
      if (const std::optional<double> d = bson::json_interop::nonFiniteDouble(v)) {
        return doc.putDouble(name, *d);
      }
      if (level >= kMaxDepth) return fail(Error::NestingTooDeep);
      auto sub = objectToDoc(v, level + 1);
      if (!sub) return fail(sub.error());
      return doc.putDocument(name, *sub);
    }
    case Kind::Array: {
      if (level >= kMaxDepth) return fail(Error::NestingTooDeep);
      bson::BsonDocument arr;
      size_t i = 0;
      for (const auto& item : v.items()) ORV_TRY(putJson(arr, std::to_string(i++), item, level + 1));
      std::string bytes = arr.release();
      auto view = bson::BsonArray::init(bytes);
      if (!view) return fail(view.error());
      return doc.putArray(name, *view);
    }
  }
  return fail(Error::InvalidJsonFormat);
}

// Errors of the document check: the document is counted as failed.
bool postable(Error e) {
  return e != Error::UnexpectedEof && e != Error::MalformedDocument && e != Error::InvalidType &&
         e != Error::NestingTooDeep && e != Error::DuplicateField;
}

std::string resultText(uint64_t count, std::string_view target) {
  return "imported " + std::to_string(count) + " documents into " + std::string(target);
}

// Documents an import counted as failed and passed over.
struct Failures {
  uint64_t count = 0;
  Error last = Error::InvalidData;
  // Which document the last one was and what is wrong with it, for a
  // fault the sender must find in its file (a repeated name); else empty.
  std::string last_why;

  void note(Error e, std::string why = {}) {
    ++count;
    last = e;
    last_why = std::move(why);
  }
  // The last error's name, followed by ": " and its sentence where there
  // is one.
  std::string lastError() const {
    std::string text(utils::errorName(last));
    if (!last_why.empty()) text += ": " + last_why;
    return text;
  }
  // The import's result, logged: `stored` documents of the `format` file
  // went into store `target`.
  std::string result(std::string_view format, uint64_t stored, std::string_view target) const {
    utils::log::info(kImportScope, "%.*s import: %llu documents, %llu errors into %.*s",
                     static_cast<int>(format.size()), format.data(),
                     static_cast<unsigned long long>(stored), static_cast<unsigned long long>(count),
                     static_cast<int>(target.size()), target.data());
    std::string text = resultText(stored, target);
    if (count > 0) text += " (" + std::to_string(count) + " failed, last error: " + lastError() + ")";
    return text;
  }
};

// A document read from a file is checked as every write checks it; a name
// it holds twice is named with where the document stands in the file.
Result<void> checkRead(std::string_view doc, std::string_view place, Failures& failures) {
  auto fault = bson::document::findFault(doc);
  if (!fault) return {};
  if (fault->error == Error::DuplicateField) {
    failures.note(fault->error, std::string(place) + ": " + fault->what);
    utils::log::warn(kImportScope, "import passes over %s", failures.last_why.c_str());
  } else {
    failures.note(fault->error);
  }
  return fail(fault->error);
}

}  // namespace

namespace {
constexpr size_t kBatchDocs = 256;
constexpr size_t kBatchBytes = 4 << 20;
}  // namespace

Result<void> Importer::postDocument(std::string_view ns, std::string_view doc,
                                   std::string place) {
  if (doc.size() > max_doc_size_) {
    ORV_TRY(flushPending());
    return fail(Error::DocumentSizeExceedsAllowedLength);
  }
  if (!pending_ends_.empty() && ns != pending_ns_) ORV_TRY(flushPending());
  pending_ns_.assign(ns);
  pending_bytes_.append(doc);
  pending_ends_.push_back(pending_bytes_.size());
  pending_places_.push_back(std::move(place));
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
  size_t stored = 0;
  auto posted = post_batch_(pending_ns_, docs, stored);
  stored_ += stored;
  // The documents queued were read before any place a reader noted since:
  // the first one the store did not take is where the import stopped.
  if (!posted && stored < pending_places_.size()) place_ = std::move(pending_places_[stored]);
  pending_bytes_.clear();
  pending_ends_.clear();
  pending_places_.clear();
  return posted;
}

std::string Importer::describeFailure(std::string_view what) const {
  std::string text(what);
  if (!place_.empty()) text += ": " + place_;
  if (storing_) text += " (" + std::to_string(stored_) + " documents stored before it)";
  return text;
}

Result<std::string> jsonObjectToBson(std::string_view text) {
  // objectToDoc holds documents and arrays to kMaxDepth; the text nests one
  // level deeper for the non-finite form only.
  auto parsed = utils::json::parse(text, bson::json_interop::documentFormOptions());
  if (!parsed) {
    const Error e = parsed.error();
    return fail(e == Error::InvalidJson ? Error::InvalidJsonFormat : e);
  }
  if (!parsed->isObject()) return fail(Error::InvalidJsonFormat);
  auto doc = objectToDoc(*parsed, 1);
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
  // one by one; the failure is what the import reports, unless the store
  // refuses one of them: the import stopped there, before the reader's
  // failure.
  if (!result) {
    if (auto flushed = flushPending(); !flushed) return fail(flushed.error());
  }
  return result;
}

FolderCheck Importer::folderCheck() {
  if (own_ == nullptr) return {};
  return [this](int folder, std::string_view shown) -> Result<void> {
    ORV_ASSIGN_OR_RETURN(auto why, own_->refusal(folder, shown, "input folder"));
    if (!why) return {};
    utils::log::error(kImportScope, "import refused: %s", why->c_str());
    noteFailure(std::move(*why));
    return fail(Error::UnsafePath);
  };
}

Result<Fd> Importer::openInput(std::string_view dir, std::string_view name) {
  auto fd = openInputFile(dir, name, folderCheck());
  if (!fd && fd.error() == Error::FileNotFound) noteFailure(std::string(name));
  return fd;
}

namespace {

// The one file of a bson or json import.
Result<FileReader> openSingleFile(Importer& importer, const mf::ImportSpec& spec) {
  if (!spec.file_path || !spec.dir) return fail(Error::MissingFilePath);
  auto fd = importer.openInput(*spec.dir, spec.file_name);
  if (!fd) return fail(fd.error());
  return FileReader(std::move(*fd));
}

// Passes over `n` bytes from the reader's first pending byte on; false when
// the file ends first.
Result<bool> skipBytes(FileReader& in, uint64_t n) {
  while (true) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, in.pending().size()));
    in.consume(take);
    n -= take;
    if (n == 0) return true;
    auto more = in.fill();
    if (!more) return fail(more.error());
    if (!*more) return false;
  }
}

}  // namespace

Result<std::string> Importer::importBson(const mf::ImportSpec& spec) {
  auto opened = openSingleFile(*this, spec);
  if (!opened) return fail(opened.error());
  FileReader& in = *opened;
  beginStoring();
  uint64_t count = 0;
  Failures failed;
  // Names the document being read, by its number and offset, for a failure
  // that ends the import.
  auto stop = [&](Error e, uint64_t offset, std::string_view what) -> Result<std::string> {
    std::string place = "document " + std::to_string(count + failed.count + 1) + " at byte " +
                        std::to_string(offset) + " of " + spec.file_name + " " + std::string(what);
    if (failed.count > 0) {
      place += "; " + std::to_string(failed.count) +
               " documents before it failed, last error: " + failed.lastError();
    }
    noteFailure(std::move(place));
    return fail(e);
  };
  bool eof = false;
  while (true) {
    const std::string_view p = in.pending();
    const uint64_t offset = in.offset();
    if (p.size() >= 4) {
      const uint32_t size =
          utils::coding::decodeFixed<uint32_t>(reinterpret_cast<const uint8_t*>(p.data()));
      // Without a length the rest of the file cannot be read as documents.
      if (size < 5) {
        return stop(Error::MalformedDocument, offset,
                    "declares a length of " + std::to_string(size));
      }
      if (size > max_doc_size_) {
        // The store refuses it by its size: counted, and passed over
        // without being held in memory.
        auto skipped = skipBytes(in, size);
        if (!skipped) return fail(skipped.error());
        if (!*skipped) return stop(Error::UnexpectedEof, offset, "is cut off by the file's end");
        failed.note(Error::DocumentSizeExceedsAllowedLength);
        continue;
      }
      if (p.size() >= size) {
        const std::string_view doc = p.substr(0, size);
        const std::string place = "document " + std::to_string(count + failed.count + 1) +
                                  " at byte " + std::to_string(offset) + " of " + spec.file_name;
        // A document that fails the check or that the store refuses by its
        // size is counted; a failing store ends the import.
        Result<void> result = checkRead(doc, place, failed);
        const bool read = result.has_value();
        if (read) result = postDocument(spec.target, doc, place);
        if (result) {
          ++count;
        } else if (!read) {
          // checkRead counted it.
        } else if (result.error() == Error::DocumentSizeExceedsAllowedLength ||
                   !postable(result.error())) {
          failed.note(result.error());
        } else {
          return fail(result.error());
        }
        in.consume(size);
        continue;
      }
    }
    if (eof) {
      if (p.empty()) break;
      return stop(Error::UnexpectedEof, offset,
                  "is cut off: the file ends " + std::to_string(p.size()) + " bytes into it");
    }
    auto more = in.fill();
    if (!more) return fail(more.error());
    eof = !*more;
  }
  ORV_TRY(flushPending());
  return failed.result("BSON", count, spec.target);
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte of a number or a bare word, which a blank keeps apart from the next.
bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

// What peekPastBlanks() gives at the end of the file.
constexpr int kEndOfFile = -1;

// The first byte after blanks (0 to 255), left pending; kEndOfFile at the
// end of the file.
Result<int> peekPastBlanks(FileReader& in) {
  while (true) {
    const std::string_view p = in.pending();
    size_t i = 0;
    while (i < p.size() && isBlank(p[i])) ++i;
    in.consume(i);
    if (i < p.size()) return static_cast<int>(static_cast<unsigned char>(p[i]));
    auto more = in.fill();
    if (!more) return fail(more.error());
    if (!*more) return kEndOfFile;
  }
}

enum class ElementEnd { complete, file_ended, too_long };

// What the import holds of an element's text, byte by byte: the blanks
// between tokens are left out (one space stays where two words would join,
// so text that is not JSON stays so), so what is held grows with the
// document the text makes and not with its layout.
class HeldText {
 public:
  // How many bytes are held for `c`, the next byte of the text: 0 (a blank
  // outside strings), 1 (`c`) or 2 (a space, then `c`).
  int take(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return hold(c, false);
    }
    if (isBlank(c)) {
      blank_ = true;
      return 0;
    }
    const bool space = blank_ && any_ && isWordByte(last_) && isWordByte(c);
    blank_ = false;
    in_string_ = c == '"';
    return hold(c, space);
  }
  bool inString() const { return in_string_; }

 private:
  int hold(char c, bool space) {
    last_ = c;
    any_ = true;
    return space ? 2 : 1;
  }

  bool in_string_ = false;
  bool escaped_ = false;
  bool blank_ = false;
  bool any_ = false;
  char last_ = 0;
};

// Reads the object starting at the reader's first pending byte ('{') into
// `out` as HeldText holds it, brackets inside strings not counted; stops
// past `limit` bytes.
Result<ElementEnd> readObjectText(FileReader& in, std::string& out, uint64_t limit) {
  out.clear();
  size_t depth = 0;
  HeldText held;
  while (true) {
    const std::string_view p = in.pending();
    for (size_t i = 0; i < p.size(); ++i) {
      const char c = p[i];
      const bool quoted = held.inString();
      const int n = held.take(c);
      if (n == 0) continue;
      if (n == 2) out.push_back(' ');
      out.push_back(c);
      if (!quoted) {
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          in.consume(i + 1);
          return ElementEnd::complete;
        }
      }
      if (out.size() > limit) {
        in.consume(i + 1);
        return ElementEnd::too_long;
      }
    }
    in.consume(p.size());
    auto more = in.fill();
    if (!more) return fail(more.error());
    if (!*more) return ElementEnd::file_ended;
  }
}

// The JSON text of a document (blanks outside strings aside) is at most
// this many times as long as the document, so that every document a store
// takes is read back from the text an export writes for it. Per element,
// the worst is a double under an empty name: 10 bytes stored (type, the
// name's NUL, 8 bytes) written as `"":` and up to 327 characters of plain
// decimal (-0.000...00N reaches the 324th decimal place), and a comma: 331
// bytes, 33.1 per byte (the document's own 5 bytes take 2). Every other
// kind writes less per stored byte: a \u escape takes 6 bytes for one, an
// int64 or a datetime 24 for 10, an object id 30 for 14, an empty binary
// 22 for 7, a null 8 for 2.
constexpr uint64_t kJsonBytesPerDocumentByte = 34;
constexpr uint64_t kJsonTextSlack = 1024;

}  // namespace

uint64_t maxJsonElementBytes(uint64_t max_doc_size) {
  return kJsonBytesPerDocumentByte * max_doc_size + kJsonTextSlack;
}

uint64_t jsonElementBytes(std::string_view text) {
  HeldText held;
  uint64_t n = 0;
  for (char c : text) n += static_cast<uint64_t>(held.take(c));
  return n;
}

Result<std::string> Importer::importJson(const mf::ImportSpec& spec) {
  auto opened = openSingleFile(*this, spec);
  if (!opened) return fail(opened.error());
  FileReader& in = *opened;
  const std::string& file = spec.file_name;
  auto filled = in.fill();
  if (!filled) return fail(filled.error());
  // The byte order mark some editors write is no part of the text.
  if (in.pending().starts_with("\xEF\xBB\xBF")) in.consume(3);
  auto next = peekPastBlanks(in);
  if (!next) return fail(next.error());
  if (*next != '[') {
    noteFailure(file + " holds no JSON array");
    return fail(Error::InvalidJsonFormat);
  }
  in.consume(1);
  beginStoring();
  const uint64_t limit = maxJsonElementBytes(max_doc_size_);
  uint64_t count = 0;
  Failures failed;
  // The elements read so far, stored or failed.
  auto elements = [&] { return count + failed.count; };
  // Names the element being read (they are counted from 1).
  auto stop = [&](Error e, std::string_view what) -> Result<std::string> {
    // Appended piece by piece: g++ 12 misreads `"..." + std::string` at -O2
    // as an overlapping copy (-Wrestrict).
    std::string place = "element ";
    place += std::to_string(elements() + 1);
    place += " of ";
    place += file;
    if (!what.empty()) {
      place += ' ';
      place += what;
    }
    noteFailure(std::move(place));
    return fail(e);
  };
  auto endedInside = [&]() -> Result<std::string> {
    noteFailure(file + " ends inside its array, after " + std::to_string(elements()) +
                " elements");
    return fail(Error::UnexpectedEof);
  };
  std::string object;
  next = peekPastBlanks(in);
  if (!next) return fail(next.error());
  if (*next == ']') {
    in.consume(1);
  } else {
    while (true) {
      if (*next == kEndOfFile) return endedInside();
      if (*next != '{') return stop(Error::InvalidJsonFormat, "is not a document");
      auto end = readObjectText(in, object, limit);
      if (!end) return fail(end.error());
      if (*end == ElementEnd::file_ended) return stop(Error::UnexpectedEof, "is cut off by the file's end");
      if (*end == ElementEnd::too_long) {
        return stop(Error::DocumentSizeExceedsAllowedLength,
                    "runs on past " + std::to_string(limit) + " bytes");
      }
      auto bytes = jsonObjectToBson(object);
      if (!bytes) return stop(bytes.error(), "");
      const std::string place = "element " + std::to_string(elements() + 1) + " of " + file;
      // Read whole, so the import goes on past a document the store would
      // refuse for what it holds.
      if (checkRead(*bytes, place, failed)) {
        auto posted = postDocument(spec.target, *bytes, place);
        if (!posted) {
          if (posted.error() == Error::DocumentSizeExceedsAllowedLength) {
            return stop(posted.error(), "");
          }
          return fail(posted.error());
        }
        ++count;
      }
      next = peekPastBlanks(in);
      if (!next) return fail(next.error());
      if (*next == kEndOfFile) return endedInside();
      if (*next == ']') {
        in.consume(1);
        break;
      }
      if (*next != ',') {
        noteFailure("element " + std::to_string(elements()) + " of " + file +
                    " is followed by neither a comma nor the array's end");
        return fail(Error::InvalidJsonFormat);
      }
      in.consume(1);
      next = peekPastBlanks(in);
      if (!next) return fail(next.error());
      if (*next == ']') {
        noteFailure(file + " has a comma after its last element");
        return fail(Error::InvalidJsonFormat);
      }
    }
  }
  // The array is the whole text.
  next = peekPastBlanks(in);
  if (!next) return fail(next.error());
  if (*next != kEndOfFile) {
    noteFailure("text follows the array of " + file);
    return fail(Error::InvalidJsonFormat);
  }
  ORV_TRY(flushPending());
  return failed.result("JSON", count, spec.target);
}

}  // namespace exim
