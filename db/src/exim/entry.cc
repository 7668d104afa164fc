#include "db/src/exim/entry.h"


#include "db/src/exim/exporter.h"
#include "db/src/exim/importer.h"

namespace exim {

using utils::Result;

Result<std::string> exportFromEngine(engine::engine::Engine& engine,
                                     const utils::manifest::EximManifest& manifest,
                                     std::optional<std::string_view> query_json) {
  ORV_TRY(engine.flush());
  utils::sync::ReaderLock catalog(engine.catalogMutex());
  // Keeps the flush task from changing the primary index under the walk.
  utils::sync::ReaderLock walk(engine.primaryIndexMutex());
  utils::sync::ReaderLock db(engine.dbMutex());
  Exporter exporter(engine.db());
  if (query_json) ORV_TRY(exporter.setFilter(*query_json));
  return exporter.exportWithManifest(manifest);
}

Result<std::string> importIntoEngine(engine::engine::Engine& engine,
                                     const utils::manifest::EximManifest& manifest) {
  Importer importer(
      [&engine](std::string_view ns, std::span<const std::string_view> docs) -> Result<void> {
        auto keys = engine.postBatch(ns, docs);
        if (!keys) return utils::fail(keys.error());
        return {};
      },
      engine.maxValueSize());
  auto result = importer.importWithManifest(manifest);
  if (!result) return result;
  ORV_TRY(engine.flush());
  return result;
}

}  // namespace exim
