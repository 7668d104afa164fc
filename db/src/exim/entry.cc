#include "db/src/exim/entry.h"

#include "db/src/exim/exporter.h"
#include "db/src/exim/importer.h"
#include "db/src/query/query_executor.h"

namespace exim {

using utils::Result;

Result<std::string> exportFromEngine(engine::engine::Engine& engine,
                                     const utils::manifest::EximManifest& manifest,
                                     std::optional<std::string_view> query_json,
                                     std::string_view config_dir, std::string* refusal) {
  ORV_TRY(engine.flush());
  namespace qx = query::query_executor;
  // The store is read in bounded steps, each under the engine's read
  // locks, so writes go on while the export runs.
  ReadStep read = [&engine](uint16_t store_id, Key from, Key to, const qx::StepFresh& fresh,
                            const qx::StepStored& stored) {
    return qx::readStoreStep(engine, store_id, from, to, fresh, stored);
  };
  Exporter::FindStore find = [&engine](std::string_view ns) { return engine.storeIdOf(ns); };
  // What the export writes must come back into a store of the same name.
  Exporter exporter(engine.db(), engine.maxDocumentSize(manifest.store), std::move(read),
                    std::move(find));
  const OwnFolders own = OwnFolders::of(engine.config(), config_dir);
  exporter.refuseFolders(own);
  if (query_json) ORV_TRY(exporter.setFilter(*query_json));
  auto result = exporter.exportWithManifest(manifest);
  if (refusal != nullptr) *refusal = exporter.refusal();
  return result;
}

Result<std::string> importIntoEngine(engine::engine::Engine& engine,
                                     const utils::manifest::EximManifest& manifest,
                                     ImportFailure* failure, std::string_view config_dir) {
  std::optional<std::string> refusal;
  // Import is an admin operation: a store it creates takes an id of the
  // admins' share.
  constexpr auto kRoom = engine::engine::Engine::Room::admin;
  Importer importer(
      [&](std::string_view ns, std::span<const std::string_view> docs,
          size_t& stored) -> Result<void> {
        // A failure of the log or the store in the middle of a batch may
        // leave a first part of it stored, uncounted.
        stored = 0;
        auto keys = engine.postBatch(ns, docs, kRoom);
        if (keys) {
          stored = docs.size();
          return {};
        }
        if (keys.error() != utils::Error::TypeMismatch) return utils::fail(keys.error());
        // An index refused the batch whole. The import stops at the document
        // it refuses, the ones before it stored, as if they had been stored
        // one by one.
        size_t refused = 0;
        std::optional<std::string> why;
        for (; refused < docs.size() && !why; ++refused) {
          why = engine.indexRefusal(ns, docs.subspan(refused, 1));
        }
        if (!why) {
          // The index went meanwhile.
          keys = engine.postBatch(ns, docs, kRoom);
          if (!keys) return utils::fail(keys.error());
          stored = docs.size();
          return {};
        }
        --refused;
        if (refused > 0) {
          auto before = engine.postBatch(ns, docs.first(refused), kRoom);
          if (!before) return utils::fail(before.error());
          stored = refused;
        }
        refusal = std::move(why);
        return utils::fail(utils::Error::TypeMismatch);
      },
      engine.maxDocumentSize(manifest.store));
  const OwnFolders own = OwnFolders::of(engine.config(), config_dir);
  importer.refuseFolders(own);
  auto result = importer.importWithManifest(manifest);
  if (!result) {
    if (failure != nullptr) {
      failure->index_refused = refusal.has_value();
      failure->text = importer.describeFailure(
          refusal ? "import stopped: " + *refusal : std::string(utils::errorName(result.error())));
    }
    return result;
  }
  if (auto flushed = engine.flush(); !flushed) {
    if (failure != nullptr) failure->text = utils::errorName(flushed.error());
    return utils::fail(flushed.error());
  }
  return result;
}

}  // namespace exim
