// Creating a secondary index: its build runs in steps (engine.h).

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "db/src/common/cancel.h"
#include "db/src/engine/engine.h"
#include "lib/bson/encoder.h"
#include "lib/utils/log.h"

namespace engine::engine {

namespace op = proto::operation;
using utils::Error;
using utils::Result;
using utils::fail;
using utils::sync::MutexLock;
using utils::sync::ReaderLock;
using utils::sync::WriterLock;

namespace {

// Why a Create of index `held`'s name on another field or type is refused.
std::string existingIndexText(const op::Index& held) {
  return "index " + utils::log::quoted(held.ns) + " exists already, on field " +
         utils::log::quoted(held.field) + " (" + std::string(op::fieldTypeName(held.field_type)) +
         "); drop it first to index another field or type under this name";
}

}  // namespace

void Engine::pauseAfterStep(std::chrono::steady_clock::duration held) {
  // The locks are fair to nobody: a pause as long as the step held them
  // lets the writers and readers that queued meanwhile in, so the work in
  // steps takes at most about half of the engine's time while it runs.
  std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
      held, std::chrono::milliseconds(1)));
}

Result<void> Engine::createIndex(std::string_view ns, std::string_view field,
                                 op::FieldType field_type,
                                 const storage::db::Db::IndexRefusalFn& on_refused, Room room) {
  auto parts = op::parseNamespace(ns);
  if (!parts) {
    if (on_refused) {
      on_refused("index name " + utils::log::quoted(ns) +
                 " is refused: it is a store's name, or a store's name, '.' and an index's "
                 "name, with no other '.'");
    }
    return fail(parts.error());
  }
  uint64_t build = 0;
  {
    MutexLock wal(wal_mutex_);
    WriterLock db_lock(db_mutex_);
    WriterLock lock(catalog_mutex_);
    const op::Store* store = db_->catalog().findStoreByNamespace(parts->store.value_or(""));
    if (store == nullptr) return fail(Error::StoreNotFound);
    if (const op::Index* held = db_->catalog().getIndex(ns)) {
      if (held->status == op::IndexStatus::building) {
        if (on_refused) {
          on_refused("index " + utils::log::quoted(ns) +
                     " is being built by another request; it can be asked for again once "
                     "that build has ended");
        }
        return fail(Error::InvalidRequest);
      }
      // Made already on another field or type: answering success would
      // tell the client its index exists when queries on its field find
      // none.
      if (held->field != field || held->field_type != field_type) {
        if (on_refused) on_refused(existingIndexText(*held));
        return fail(Error::IndexAlreadyExists);
      }
      // Made already (or recorded but set aside at start-up): nothing new
      // to build or ship.
      return db_->createSecondaryIndex(store->store_id, ns, field, field_type, on_refused);
    }
    // Every index keeps a file open: past the room the descriptors the
    // server needs for its own work would go to indexes. An index being
    // built counts.
    const catalog_bounds::IndexRoom bounds = indexRoom();
    const uint64_t share = room == Room::admin ? bounds.all : bounds.users;
    if (db_->catalog().indexCount() >= share) {
      if (on_refused) on_refused(catalog_bounds::indexLimitText(bounds));
      return fail(Error::IndexLimitReached);
    }
    auto begun = db_->beginSecondaryIndex(store->store_id, ns, field, field_type, on_refused);
    if (!begun) return fail(begun.error());
    build = *begun;
  }
  return buildIndex(ns, build, on_refused);
}

Result<void> Engine::buildIndex(std::string_view ns, uint64_t build,
                                const storage::db::Db::IndexRefusalFn& on_refused) {
  using Clock = std::chrono::steady_clock;
  storage::db::Db::IndexFill fill;
  while (fill.next) {
    // Nobody waits for the index any more (its client went, or the server
    // stops): a request not answered changes nothing. A step is the work of
    // many, so each one brings a look at the clock.
    ::common::cancel::charge(::common::cancel::kStepsPerCheck);
    if (::common::cancel::requested()) return endBuild(ns, build, Error::Canceled, on_refused);
    Clock::duration held{};
    Result<void> step;
    {
      ReaderLock walk(primary_index_mutex_);
      ReaderLock db(db_mutex_);
      const auto began = Clock::now();
      step = db_->fillSecondaryIndex(ns, build, index_step_keys_, began + index_step_time_, fill);
      held = Clock::now() - began;
    }
    if (!step) return endBuild(ns, build, step.error(), on_refused);
    if (fill.next) {
      pauseAfterStep(held);
      if (index_step_hook_) index_step_hook_();
    }
  }

  MutexLock wal(wal_mutex_);
  WriterLock db(db_mutex_);
  WriterLock catalog(catalog_mutex_);
  if (db_->buildingIndex(ns, build) == nullptr) return buildGone(ns, on_refused);
  if (fill.unfit > 0) {
    const std::string why = storage::db::unfitRefusal(fill.unfit, fill.first_unfit);
    utils::log::error(kScope, "createIndex: index %s refused: %s", utils::log::quoted(ns).c_str(),
                      why.c_str());
    dropBuild(ns);
    if (on_refused) on_refused(why);
    return fail(Error::TypeMismatch);
  }
  if (auto finished = db_->finishSecondaryIndex(ns, build); !finished) {
    utils::log::error(kScope, "createIndex: the build of index %s failed: %s",
                      utils::log::quoted(ns).c_str(), utils::log::errorText(finished.error()));
    dropBuild(ns);
    return finished;
  }
  const op::Index* index = db_->catalog().getIndex(ns);
  if (index != nullptr && ship_) {
    // The query node reads the field and its type from the index record.
    bson::encoder::Encoder enc;
    auto doc = enc.encode(*index);
    if (!doc) {
      // The index stands here but the query node will not have it: said
      // in the log and to the caller rather than left out silently.
      utils::log::error(kScope, "createIndex: index %s not shipped to the query node: %s",
                        utils::log::quoted(ns).c_str(), utils::log::errorText(doc.error()));
      return fail(doc.error());
    }
    ShipRecord record;
    record.doc_id = index->store_id;
    record.store_ns = ns;
    record.timestamp = nowMs();
    record.data = *doc;
    record.op_kind = ShipKind::create_index;
    ship(record);
  }
  return {};
}

Result<void> Engine::endBuild(std::string_view ns, uint64_t build, Error error,
                              const storage::db::Db::IndexRefusalFn& on_refused) {
  MutexLock wal(wal_mutex_);
  WriterLock db(db_mutex_);
  WriterLock catalog(catalog_mutex_);
  if (db_->buildingIndex(ns, build) == nullptr) return buildGone(ns, on_refused);
  if (error != Error::Canceled) {
    utils::log::error(kScope, "createIndex: the build of index %s failed: %s",
                      utils::log::quoted(ns).c_str(), utils::log::errorText(error));
  } else {
    utils::log::info(kScope, "createIndex: the build of index %s stopped: nobody waits for it",
                     utils::log::quoted(ns).c_str());
  }
  dropBuild(ns);
  return fail(error);
}

Result<void> Engine::buildGone(std::string_view ns,
                               const storage::db::Db::IndexRefusalFn& on_refused) {
  // Its store's drop took it, or a drop of the index itself.
  const auto parts = op::parseNamespace(ns);
  const op::Store* store =
      parts ? db_->catalog().findStoreByNamespace(parts->store.value_or("")) : nullptr;
  if (store == nullptr) return fail(Error::StoreNotFound);
  if (store->status == op::StoreStatus::deleting) return fail(Error::StoreDeleteInProgress);
  if (on_refused) {
    on_refused("index " + utils::log::quoted(ns) + " was dropped while it was being built");
  }
  return fail(Error::IndexNotFound);
}

void Engine::dropBuild(std::string_view ns) {
  // Never shipped, so nothing to ship; a failure leaves the record marked,
  // for the next start to drop.
  if (auto dropped = dropIndex(ns); !dropped) {
    utils::log::error(kScope, "createIndex: index %s, not built, stays until the next start: %s",
                      utils::log::quoted(ns).c_str(), utils::log::errorText(dropped.error()));
  }
}

void Engine::dropInterruptedBuilds() {
  MutexLock wal(wal_mutex_);
  WriterLock db(db_mutex_);
  WriterLock catalog(catalog_mutex_);
  std::vector<std::string> cut_short;
  for (const op::Index* index : db_->catalog().listIndexes()) {
    if (index->status == op::IndexStatus::building) cut_short.push_back(index->ns);
  }
  for (const std::string& ns : cut_short) {
    utils::log::info(kScope, "createIndex: index %s, whose build was cut short, is dropped",
                     utils::log::quoted(ns).c_str());
    dropBuild(ns);
  }
}

}  // namespace engine::engine
