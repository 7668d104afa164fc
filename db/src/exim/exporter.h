#pragma once
// The export of one store to files named by a manifest.
//
// Formats and files (every file inside the manifest's output_dir; a file of
// an earlier export under the same name is replaced once the new one is
// complete, see files.h):
//   bson  the first parent entity's file, else "export.bson": the stored
//         documents, byte for byte, one after another
//   json  the first parent entity's file, else "export.json": one JSON array
//         of indented objects (see writeJsonDocument)
// A document that the same server's import would make longer than the
// store takes (JSON: an int32 comes back as an int64, an object id as its
// text; CSV without field types: every cell as a string), or whose text, or
// a CSV line of which, would be longer than the import reads
// (maxJsonElementBytes, maxCsvLineBytes: only a document stored before the
// store took less), fails the export with ValueTooLarge before any file is
// put in place, the refusal naming the document by its key.
//   csv   with entities: the root entity's file and one file per entity
//         below it (csv_export.h); without: "export.csv", flattened into
//         child files when the first 50 documents hold embedded documents
// Results: "exported N documents to PATH" (bson, json, simple csv) or
// "exported N documents (M child rows) to F files" (manifest and flattened
// csv), PATH being output_dir + "/" + the file name.
//
// The store is read with StoreScan (store_scan.h), in bounded steps that
// take the engine's locks: REQUIRES no engine lock held.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/src/exim/files.h"
#include "db/src/exim/own_folders.h"
#include "db/src/exim/store_scan.h"
#include "db/src/storage/db.h"
#include "db/src/query/query_engine.h"
#include "lib/utils/error.h"
#include "lib/utils/manifest.h"

namespace exim {

// Scope of the export's log lines (every format).
inline constexpr std::string_view kExportScope = "exim_export";

// What every export writer reads: the store and the filter, and how it
// makes its files.
struct ExportSource {
  storage::db::Db& db;
  const ReadStep& read;
  uint16_t store_id;
  const query::query_engine::ParsedQuery* filter;  // null: every document
  // Judges the folder of each file the writer makes (createOutputFile).
  FolderCheck check = {};
  // Set to why the writer refused the export, where its error's name does
  // not say it all.
  std::string* why = nullptr;
  // The largest document the server's store takes, which bounds what its
  // import reads of one document's text; 0: no bound.
  uint64_t max_doc_size = 0;
};

// Refuses an export (ValueTooLarge, `src.why` saying so) in which `what`
// would take `bytes`, more than the `limit` its import reads (or, with
// `bound` saying so, another limit); `hint` says how to do without.
// Writers call it before they put any file in place.
[[nodiscard]] utils::Result<void> refuseLongerThanImportReads(
    const ExportSource& src, std::string_view what, uint64_t bytes, uint64_t limit,
    std::string_view hint, std::string_view bound = "an import reads");

// What refuseLongerThanImportReads names for a document the import would
// build longer than the store takes.
inline constexpr std::string_view kStoreTakesBound = "a store takes";

// The hint of a refusal for a document whose text is longer than an import
// reads (numbers of hundreds of digits: the text forms of doubles near the
// ends of their range are written out digit by digit).
inline constexpr std::string_view kExportAsBsonHint =
    "export the store as bson, which keeps every document as stored";

class Exporter {
 public:
  // The id of the store of a namespace, or StoreNotFound (or
  // StoreDeleteInProgress).
  using FindStore = std::function<utils::Result<uint16_t>(std::string_view store_ns)>;

  // `max_doc_size`: the largest document the store takes (ExportSource);
  // `read` walks a store, `find` resolves its name.
  Exporter(storage::db::Db& db, uint64_t max_doc_size, ReadStep read, FindStore find)
      : db_(db), max_doc_size_(max_doc_size), read_(std::move(read)), find_(std::move(find)) {}

  // Keeps the parsed query; only its conditions take part. Fails with
  // InvalidQuery, leaving no filter, when the text does not read as a JSON
  // object (the query reader would take it for "no condition", and the
  // export would hold every document).
  [[nodiscard]] utils::Result<void> setFilter(std::string_view query_json);

  // Refuses, from now on, an export into any of `own` (own_folders.h),
  // which must outlive the exporter.
  void refuseFolders(const OwnFolders& own) { own_ = &own; }

  // Runs the export. Fails with StoreNotFound (or StoreDeleteInProgress),
  // MissingOutputDir, or UnsafePath for a folder refuseFolders() refuses
  // (refusal() says which and why) before any file is touched, and each
  // file's folder is judged again as it is made; then with the errors of
  // the files (files.h), the scan and the writers (refusal() saying more
  // where the writer does, as for a CSV description too long to import).
  // Files completed before a failure stay; the file being written is
  // dropped, so its name keeps the earlier export's file.
  [[nodiscard]] utils::Result<std::string> exportWithManifest(
      const utils::manifest::EximManifest& manifest);
  // Why the last export was refused a folder, or refused by its writer;
  // empty when it was not.
  const std::string& refusal() const { return refusal_; }

 private:
  // UnsafePath, refusal_ set, when the output folder or the folder of one
  // of the manifest's files is one of own_ or outside its exchange folder.
  [[nodiscard]] utils::Result<void> refuseOwnFolders(const utils::manifest::EximManifest& m);
  // The same judgement of one open folder.
  [[nodiscard]] utils::Result<void> refuseFolder(int folder, std::string_view shown);

  storage::db::Db& db_;
  uint64_t max_doc_size_;
  ReadStep read_;
  FindStore find_;
  std::optional<query::query_engine::ParsedQuery> filter_;
  const OwnFolders* own_ = nullptr;
  std::string refusal_;
};

// The document as indented JSON at `depth` (at least 1): the indentation of
// depth - 1, "{", each element on its own line at depth, then "}" at depth -
// 1; two spaces per level. Elements the reader cannot decode end the object
// early, so the text stays valid JSON (the export's scan refuses such
// documents first). NaN and the infinities are written in the form of
// bson::json_interop::appendNonFiniteDouble. Fails, having written part of
// the document, with NestingTooDeep when it nests deeper than the store
// accepts (bson::document::kMaxNestingDepth, `depth` counting as its
// level), and with InvalidData when it holds an embedded document of that
// very form, which would read back as a double.
[[nodiscard]] utils::Result<void> writeJsonDocument(std::string& out, std::string_view doc,
                                                    uint32_t depth);

// The BSON and JSON writers; `path` is the text used in the result.
[[nodiscard]] utils::Result<std::string> exportBson(const ExportSource& src, std::string_view dir,
                                                    std::string_view name);
[[nodiscard]] utils::Result<std::string> exportJson(const ExportSource& src, std::string_view dir,
                                                    std::string_view name);

}  // namespace exim
