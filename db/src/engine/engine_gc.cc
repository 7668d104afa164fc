#include "db/src/engine/engine_gc.h"


#include "lib/bson/document.h"

namespace engine::engine {

utils::Result<std::string> garbageCollect(Engine& engine, std::span<const uint16_t> ids) {
  {
    // The collection flushes the memtable (which appends to the write-ahead
    // log) and closes and reopens the primary index and a value log, so no
    // writer, flush, scan or read may run meanwhile: the WAL lock, the
    // primary-index lock (a scan walks the index between document reads)
    // and the database lock, in the engine's lock order.
    utils::sync::MutexLock wal(engine.walMutex());
    utils::sync::WriterLock primary(engine.primaryIndexMutex());
    utils::sync::WriterLock db(engine.dbMutex());
    auto& vlog_metrics = engine.metrics().vlog;
    for (const uint16_t id : ids) {
      auto collected = engine.db().garbageCollectSingle(id);
      if (!collected) return utils::fail(collected.error());
      ::common::metrics::add(vlog_metrics.total_gc_runs, 1);
      if (collected->bytes_before > collected->bytes_after) {
        ::common::metrics::add(vlog_metrics.bytes_reclaimed,
                               collected->bytes_before - collected->bytes_after);
      }
    }
  }
  bson::document::BsonDocument doc;
  ORV_TRY(doc.putInt32("collected", static_cast<int32_t>(ids.size())));
  return doc.release();
}

}  // namespace engine::engine
