/*
 * Fails the document query, the count and the aggregation alike with NotImplemented, before the
 * engine or either text is looked at, so no lock is taken and no partial result comes back.
 */
#include "db/src/engine/query_executor.h"

#include "db/src/engine/engine.h"

namespace engine::query_executor {

utils::Result<std::vector<engine::DocEntry>> queryDocs(engine::Engine&, std::string_view,
                                                       std::string_view) {
  return utils::fail(utils::Error::NotImplemented);
}

utils::Result<uint64_t> countDocs(engine::Engine&, std::string_view, std::string_view) {
  return utils::fail(utils::Error::NotImplemented);
}

utils::Result<std::string> aggregateDocs(engine::Engine&, std::string_view, std::string_view) {
  return utils::fail(utils::Error::NotImplemented);
}

}  // namespace engine::query_executor
