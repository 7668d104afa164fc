#pragma once
// The import of files named by a manifest into one store.
//
// Files are opened inside the manifest's output_dir (required:
// MissingOutputDir), with the name checks of files.h. Every file is read as
// a stream, never whole:
//   bson  the first parent entity's file, else "export.bson": documents one
//         after another, each starting with its little-endian length. Each
//         document is checked as every write path checks it
//         (bson::document::findFault: lengths, element types, names,
//         terminators, nesting, each name once per document) before it is
//         stored, and held to the size
//         the store takes; a document that fails the check or that the
//         store refuses by its size is counted as failed and the import goes
//         on (one longer than the store takes is passed over unread). A
//         length below 5 fails with MalformedDocument, and a file that ends
//         inside a document with UnexpectedEof, both naming the document by
//         its number and offset.
//   json  the first parent entity's file, else "export.json": one JSON
//         array (blanks around it, a UTF-8 byte order mark before it), read
//         element by element. Every element must be an object, read as
//         strict JSON (exact literals, \u escapes with surrogate pairs,
//         nesting up to 256 levels: NestingTooDeep) and stored: strings,
//         true/false, null, objects as documents, arrays (nested too),
//         integers as int64, other numbers as doubles (an integer beyond 64
//         bits too). An element that is no object, text that is not JSON
//         and text after the array fail with InvalidJsonFormat; a member
//         name holding a NUL with InvalidFieldName; a file that ends inside
//         the array with UnexpectedEof; an element whose text runs on past
//         maxJsonElementBytes() with DocumentSizeExceedsAllowedLength. The
//         element is named by its number. The first refused document stops
//         the import with its error, except one holding a name twice in an
//         object: it is counted as failed and the import goes on. The
//         number -0 is the double -0.0 (no integer has a sign of zero).
//   csv   csv_import.h.
// Results: "imported N documents into STORE", with failures
// "imported N documents into STORE (F failed, last error: NAME)"; for a
// name held twice NAME is followed by ": " and the document's place and
// the repeated field ("element 2 of export.json: field 'a': ...").
// Documents stored before a failure stay stored; describeFailure() says how
// many there are and where the import stopped.

#include <functional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "db/src/common/common.h"
#include "db/src/exim/files.h"
#include "db/src/exim/own_folders.h"
#include "lib/utils/error.h"
#include "lib/utils/manifest.h"

namespace exim {

// Scope of the import's log lines (every format).
inline constexpr std::string_view kImportScope = "exim_import";

// Stores documents into store `ns` (created when missing), in order. The
// bytes are borrowed for the call. A failure may leave a first part of the
// documents stored: `stored` is set to how many of them (all of them on
// success).
using PostBatchFn = std::function<utils::Result<void>(
    std::string_view ns, std::span<const std::string_view> docs, size_t& stored)>;

// Documents are handed to the store in batches (up to 256 documents or
// 4 MiB), so the store's per-call work is shared; each batch is stored
// before more of the file is read than the batch holds.
class Importer {
 public:
  // `max_doc_size`: the largest document the store takes; a larger one is
  // refused with DocumentSizeExceedsAllowedLength before it is batched.
  Importer(PostBatchFn post_batch, uint64_t max_doc_size)
      : post_batch_(std::move(post_batch)), max_doc_size_(max_doc_size) {}

  [[nodiscard]] utils::Result<std::string> importWithManifest(
      const utils::manifest::EximManifest& manifest);

  // Queues one document for store `ns` (copied), read at `place` ("element
  // 4 of export.json"); stores the queue when it is full. Fails with
  // DocumentSizeExceedsAllowedLength (after storing the documents queued
  // before it) or the store's error.
  [[nodiscard]] utils::Result<void> postDocument(std::string_view ns, std::string_view doc,
                                                 std::string place);
  // Stores what is queued. When the store refuses a queued document, the
  // import stopped there: its place replaces any noted since it was read.
  [[nodiscard]] utils::Result<void> flushPending();

  uint64_t maxDocSize() const { return max_doc_size_; }

  // Refuses, from now on, input files in a folder that `own` refuses
  // (own_folders.h: the server's own folders, and any outside its exchange
  // folder), judged on the folder as opened: UnsafePath, the reason noted
  // as where the import stopped. `own` must outlive the importer.
  void refuseFolders(const OwnFolders& own) { own_ = &own; }
  // The judgement of refuseFolders() for a reader that opens a file itself
  // (openInputFile); empty without one.
  FolderCheck folderCheck();

  // Opens the input file `name` inside `dir` (openInputFile, files.h, with
  // folderCheck()); a refusal for a missing file names it (noteFailure), so
  // the reply says which file of the manifest is not there.
  [[nodiscard]] utils::Result<Fd> openInput(std::string_view dir, std::string_view name);

  // Called by a reader once the import's checks are done and the first
  // document may be stored: from then on a failure's reply counts the
  // documents stored.
  void beginStoring() { storing_ = true; }
  // Records where a failing import stopped ("items.csv line 4: ..."); the
  // first place recorded is kept.
  void noteFailure(std::string place) {
    if (place_.empty()) place_ = std::move(place);
  }
  // The reply of an import that failed with `what` (an error's name, or a
  // refusal's text): `what`, then ": " and the place where it stopped when
  // one was noted, then " (N documents stored before it)" when the import
  // had begun storing. Call after importWithManifest returned.
  std::string describeFailure(std::string_view what) const;

 private:
  [[nodiscard]] utils::Result<std::string> importBson(const utils::manifest::ImportSpec& spec);
  [[nodiscard]] utils::Result<std::string> importJson(const utils::manifest::ImportSpec& spec);

  PostBatchFn post_batch_;
  uint64_t max_doc_size_;
  const OwnFolders* own_ = nullptr;
  uint64_t stored_ = 0;  // documents the store took
  bool storing_ = false;
  std::string place_;
  std::string pending_ns_;
  std::string pending_bytes_;
  std::vector<size_t> pending_ends_;
  std::vector<std::string> pending_places_;
};

// The longest text of one JSON element the import holds, blanks outside
// strings not counted (jsonElementBytes), when the store takes documents up
// to `max_doc_size` bytes. The exports refuse a document whose text would
// be longer, so that what they write, the same server reads back.
uint64_t maxJsonElementBytes(uint64_t max_doc_size);
// What the import holds of one element's text: its bytes but the blanks
// outside strings (one space kept where two words would join).
uint64_t jsonElementBytes(std::string_view text);

// One JSON object's text as BSON bytes, by the rules above.
[[nodiscard]] utils::Result<std::string> jsonObjectToBson(std::string_view text);

}  // namespace exim
