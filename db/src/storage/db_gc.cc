// The document store's value-log garbage collection (see gc.h).

#include "db/src/storage/db.h"
#include "lib/utils/log.h"

namespace storage::db {

using utils::Error;
using utils::fail;
using utils::Result;

Result<void> Db::garbageCollect(std::span<const uint16_t> ids) {
  assertWriteLocks();
  // The first failure ends the run; logs collected before it stay collected, and later ids are not
  // tried.
  for (const uint16_t id : ids) {
    auto r = garbageCollectSingle(id);
    if (!r) return fail(r.error());
  }
  return {};
}

Result<gc::CollectResult> Db::garbageCollectSingle(uint16_t id) {
  ORV_TRY(flushOnDemand());
  const auto it = vlogs_.find(id);
  if (it == vlogs_.end()) return fail(Error::VlogNotFound);
  gc::Settings settings = gc::Settings::fromConfig(config_);
  // Saves the switched file's size as its recorded end in the checkpoint record. With a stale end
  // there, the next start would see the sizes differ and scan the log.
  settings.on_switched = switchedEndRecorder(config_.paths.wal);
  gc::Collector collector(std::move(settings), metrics_);
  auto r = collector.collect(id, *primary_index_, it->second);
  // Other failures leave flushing possible; once gc_failure_ is set, doFlush and drainPicked
  // return it before storing anything.
  if (!r && collector.switchPending()) {
    gc_failure_ = r.error();
    utils::log::error("db",
                      "GC of vlog %u stopped in its switch-over (%s): no flush until a restart "
                      "completes it",
                      static_cast<unsigned>(id), utils::log::errorText(r.error()));
  }
  return r;
}

}  // namespace storage::db
