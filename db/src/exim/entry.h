#pragma once
// The engine's side of the admin Export and Import.
//
// Export flushes the engine (so the primary index holds every document
// written before), then holds the catalog lock and the database lock shared
// for the whole export: writes wait until it ends, reads go on.
// Import stores every document through the engine's write path (each
// insert takes its own locks; a missing store is created) and flushes the
// engine after a successful import.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/src/engine/engine.h"
#include "lib/utils/error.h"
#include "lib/utils/manifest.h"

namespace exim {

// The export's result text, or the flush's or the export's error. An
// export into a folder the server keeps its own files in (own_folders.h:
// the engine's configuration, and `config_dir`, the folder of the
// configuration file), or outside its exchange folder when one is set,
// fails with UnsafePath, and `refusal`, when given, says which folder and
// why (or why a writer refused the export).
[[nodiscard]] utils::Result<std::string> exportFromEngine(
    engine::engine::Engine& engine, const utils::manifest::EximManifest& manifest,
    std::optional<std::string_view> query_json, std::string_view config_dir = {},
    std::string* refusal = nullptr);

// What a failed import says in its reply.
struct ImportFailure {
  // The error's name, or, when an index of the store refused a document,
  // "import stopped: " and why (field, value kind, index and type); then
  // where the import stopped and how many documents it had stored
  // (Importer::describeFailure).
  std::string text;
  bool index_refused = false;
};

// The import's result text, or the import's or the flush's error, with
// `failure` (when given) filled. A document whose field an index of the
// store cannot hold stops the import with TypeMismatch; the documents
// before it stay stored. A store the import creates takes an id of the
// admins' share (Import is an admin operation). Files in the folders an
// export may not write into (see above, `config_dir` likewise) are refused
// with UnsafePath before anything is stored, the failure's text naming the
// folder.
[[nodiscard]] utils::Result<std::string> importIntoEngine(
    engine::engine::Engine& engine, const utils::manifest::EximManifest& manifest,
    ImportFailure* failure = nullptr, std::string_view config_dir = {});

}  // namespace exim
