// The flush: moving the memtable's frozen lists into value logs and indexes.

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <mutex>

#include "db/src/common/constants.h"
#include "db/src/common/keygen.h"
#include "db/src/storage/db.h"
#include "db/src/storage/key_util.h"
#include "lib/utils/log.h"

namespace storage::db {

using ::common::keygen::KeyGen;
using ::common::common::OpKind;
using ::common::common::VlogEntry;
using ::common::metrics::DbOperation;
using ::common::metrics::Timer;
using key_util::nameData;
using key_util::nameLen;
using key_util::toDecimal;
using key_util::vlogIdOf;
using utils::Error;
using utils::Result;
using utils::fail;

Result<void> Db::flush() {
  assertWriteLocks();
  Timer timer;
  auto r = doFlush();
  metrics_.db.stop(DbOperation::Flush, timer);
  return r;
}

Result<void> Db::doFlush() {
  // Whatever a drain of the flush task has made durable is not drained
  // again; the drain itself must end before anything else changes the
  // files. The caller's exclusive database lock keeps the next one away.
  waitForBackgroundDrain();
  // A garbage collection stopped in its switch-over: the files on disk are
  // finished only at the next start, so nothing may be stored until then
  // (the write-ahead log keeps every write).
  if (gc_failure_) return fail(*gc_failure_);
  // The log first: the drain syncs tombstones of replaced entries before
  // their successors, so the records being stored must already be durable
  // in the log, or a power cut in between loses the document.
  ORV_TRY(wal_->flush());
  ORV_TRY(maybeRotateVlog());
  // Index pages reach the file while the lists are drained; until the flush
  // below completes, a crash leaves the index to be rebuilt.
  ORV_TRY(primary_marker_.set());

  auto& lists = memtable_->lists();
  const uint64_t queued = lists.len();
  uint64_t drained = 0;
  uint64_t newest_lsn = 0;
  {
    utils::sync::MutexLock bg(bg_mutex_);
    newest_lsn = drained_.empty() ? 0 : drained_lsn_;
  }
  // List by list in the order they were frozen, which is log order: an
  // older delete must never undo a newer upsert of the same key.
  for (uint64_t i = 0; i < queued; ++i) {
    const auto* list = lists.get(i);
    bool done;
    {
      utils::sync::MutexLock bg(bg_mutex_);
      done = isDrainedLocked(list);
    }
    if (!done) ORV_TRY(drainList(*list, /*latched=*/false, newest_lsn));
    drained += list->count();
  }

  // The flushed LSN names what the value logs and indexes hold; it moves
  // only once they are durable, so the checkpoint never passes a write that
  // was not stored.
  const uint64_t flushed = std::max(wal_->flushedLSN(), newest_lsn);
  ORV_TRY(flushIndexes(flushed));
  wal_->raiseFlushedLSN(flushed);
  // A marker that stays only costs a needless rebuild at the next start.
  (void)primary_marker_.clear();

  for (uint64_t i = 0; i < queued; ++i) lists.pop();
  {
    utils::sync::MutexLock bg(bg_mutex_);
    drained_.clear();
  }
  publishFrozenCount();
  count_ += drained;

  if (before_checkpoint_) ORV_TRY(before_checkpoint_(*this));
  if (auto c = wal_->checkpoint(); !c) {
    utils::log::error(kScope, "Failed to checkpoint WAL after flush: %.*s", nameLen(c.error()),
                      nameData(c.error()));
    return c;
  }
  if (flush_marker_hook_) flush_marker_hook_();
  return {};
}

Result<void> Db::drainList(const memtable::skiplist::SkipList& list, bool latched,
                           uint64_t& newest_lsn) {
  // Within one list a key appears once, so the order of its upserts and
  // deletes does not matter; upserts go first.
  Key highest_deleted = 0;
  for (const bool deletes : {false, true}) {
    auto it = list.iterator();
    while (const Entry* e = it.next()) {
      if ((e->kind == OpKind::Delete) != deletes) continue;
      auto change = [&] { return deletes ? flushDelete(*e) : flushUpsert(*e); };
      Result<void> r;
      if (latched) {
        // Readers go on between entries; each entry's change of the value
        // log and the indexes is whole when they see it.
        utils::sync::WriterLock leaf(leaf_latch_);
        r = change();
      } else {
        r = change();
      }
      ORV_TRY(r);
      newest_lsn = std::max(newest_lsn, e->lsn);
      if (deletes) highest_deleted = std::max(highest_deleted, KeyGen::timeKeyOf(e->key));
    }
  }
  utils::sync::MutexLock bg(bg_mutex_);
  highest_deleted_time_key_ = std::max(highest_deleted_time_key_, highest_deleted);
  return {};
}

// ---- the flush task's flush ---------------------------------------------------

void Db::startFlushTask(flush_task::FlushTask::Runner runner) {
  // A flush that fails at any step counts as failed, so writers held back
  // for room go on and meet the failure themselves instead of waiting for a
  // drain that does not come (a lasting log error fails every later flush
  // before it picks a list). The next drain that succeeds clears it.
  flush_task_ = std::make_unique<flush_task::FlushTask>([this, run = std::move(runner)] {
    auto r = run();
    if (!r) {
      utils::sync::MutexLock bg(bg_mutex_);
      bg_failed_ = true;
      bg_cv_.notifyAll();
    }
    return r;
  });
}

void Db::stopFlushTask() {
  assertNoEngineLock();
  flush_task_.reset();
  utils::sync::MutexLock bg(bg_mutex_);
  bg_cv_.notifyAll();
}

utils::Result<bool> Db::runOneHeldFlushForTesting() {
  assertNoEngineLock();
  if (!flush_task_) return false;
  return flush_task_->runOneHeldForTesting();
}

void Db::publishFrozenCount() {
  frozen_lists_.store(memtable_->lists().len(), std::memory_order_release);
  utils::sync::MutexLock bg(bg_mutex_);
  bg_cv_.notifyAll();
}

bool Db::isDrainedLocked(const memtable::skiplist::SkipList* list) const {
  return std::find(drained_.begin(), drained_.end(), list) != drained_.end();
}

bool Db::beginBackgroundFlush() {
  assertReadLock();
  assertWalkLock();
  utils::sync::MutexLock bg(bg_mutex_);
  if (bg_draining_) return false;
  bg_picked_.clear();
  const auto& lists = memtable_->lists();
  for (uint64_t i = 0; i < lists.len(); ++i) {
    if (!isDrainedLocked(lists.get(i))) bg_picked_.push_back(lists.get(i));
  }
  if (bg_picked_.empty()) return false;
  bg_draining_ = true;
  return true;
}

Result<void> Db::drainPicked() {
  assertWalkLock();
  if (engine_locks_.db != nullptr) engine_locks_.db->assertNotHeld();
  uint64_t newest_lsn = 0;
  // The picked lists stay as they are while the drain runs (only the
  // drain's own start and end change them); a copy keeps bg_mutex_ free.
  std::vector<const memtable::skiplist::SkipList*> picked;
  {
    utils::sync::MutexLock bg(bg_mutex_);
    picked = bg_picked_;
  }
  auto drained = [&]() -> Result<void> {
    if (gc_failure_) return fail(*gc_failure_);
    ORV_TRY(primary_marker_.set());
    for (const auto* list : picked) ORV_TRY(drainList(*list, /*latched=*/true, newest_lsn));
    const uint64_t flushed = std::max(wal_->flushedLSN(), newest_lsn);
    {
      utils::sync::WriterLock leaf(leaf_latch_);
      ORV_TRY(flushIndexes(flushed));
    }
    // A marker that stays only costs a needless rebuild at the next start.
    (void)primary_marker_.clear();
    return {};
  }();
  utils::sync::MutexLock bg(bg_mutex_);
  if (drained) {
    drained_.insert(drained_.end(), bg_picked_.begin(), bg_picked_.end());
    drained_lsn_ = std::max(drained_lsn_, newest_lsn);
  }
  bg_failed_ = !drained;
  bg_picked_.clear();
  bg_draining_ = false;
  bg_cv_.notifyAll();
  return drained;
}

void Db::dropPicked() {
  utils::sync::MutexLock bg(bg_mutex_);
  bg_picked_.clear();
  bg_draining_ = false;
  bg_cv_.notifyAll();
}

uint64_t Db::popDrainedLocked(uint64_t& entries) {
  auto& lists = memtable_->lists();
  uint64_t popped = 0;
  while (lists.len() > 0 && isDrainedLocked(lists.get(0))) {
    drained_.erase(std::find(drained_.begin(), drained_.end(), lists.get(0)));
    entries += lists.get(0)->count();
    lists.pop();
    ++popped;
  }
  return popped;
}

bool Db::retireDrained() {
  assertWriteLocks();
  uint64_t entries = 0;
  uint64_t flushed = 0;
  {
    utils::sync::MutexLock bg(bg_mutex_);
    if (popDrainedLocked(entries) == 0) return false;
    flushed = drained_lsn_;
  }
  publishFrozenCount();
  count_ += entries;
  wal_->raiseFlushedLSN(flushed);
  return true;
}

Result<void> Db::checkpointAfterDrain() {
  if (engine_locks_.wal != nullptr) engine_locks_.wal->assertHeld();
  if (before_checkpoint_) ORV_TRY(before_checkpoint_(*this));
  if (auto c = wal_->checkpoint(); !c) {
    utils::log::error(kScope, "Failed to checkpoint WAL after flush: %.*s", nameLen(c.error()),
                      nameData(c.error()));
    return c;
  }
  if (flush_marker_hook_) flush_marker_hook_();
  return {};
}

Result<void> Db::rotateFullVlog() {
  assertWriteLocks();
  // The next drain writes to a fresh value log once this one is full; a
  // flush run by a caller checks the same before it starts.
  return maybeRotateVlog();
}

void Db::waitForFlushRoom() {
  assertNoEngineLock();
  if (!flush_task_ || frozen_lists_.load(std::memory_order_acquire) < kMaxFrozenLists) return;
  if (flush_task_->heldForTesting()) {
    // No worker would ever make room: the writer runs the held flushes.
    while (frozen_lists_.load(std::memory_order_acquire) >= kMaxFrozenLists) {
      auto ran = flush_task_->runOneHeldForTesting();
      if (!ran || !*ran) return;
    }
    return;
  }
  utils::sync::MutexLock bg(bg_mutex_);
  while (flush_task_ && !bg_failed_ &&
         frozen_lists_.load(std::memory_order_acquire) >= kMaxFrozenLists) {
    // A request may have been dropped while the queue was full; asking
    // again costs a flush that finds nothing to do at most.
    (void)flush_task_->request();
    (void)bg_cv_.waitFor(bg_mutex_, std::chrono::milliseconds(50));
  }
}

void Db::waitForBackgroundDrain() {
  assertReadLock();
  utils::sync::MutexLock bg(bg_mutex_);
  while (bg_draining_) bg_cv_.wait(bg_mutex_);
}

Result<void> Db::flushIndexes(uint64_t flushed_lsn) {
  for (auto& [id, log] : vlogs_) ORV_TRY(log->flush());
  primary_index_->tree().setLsn(flushed_lsn);
  ORV_TRY(primary_index_->flush());
  return secondary_indexes_.flushAll(flushed_lsn);
}

Result<void> Db::maybeRotateVlog() {
  vlog::ValueLog* current = vlog(currentVlogId());
  if (current == nullptr || current->offset() < config_.file_sizes.vlog) return {};
  ORV_TRY(current->flush());
  const uint32_t id = uint32_t{tail_vlog_id_} + 1;
  if (id > 0xFFFF) return fail(Error::Overflow);
  ORV_TRY(openVlog(static_cast<uint16_t>(id)));
  tail_vlog_id_ = static_cast<uint16_t>(id);
  current_vlog_id_.store(static_cast<uint16_t>(id), std::memory_order_release);
  return {};
}

Result<void> Db::openVlog(uint16_t id) {
  auto log = vlog::ValueLog::init(
      vlog::VLogConfig{vlogPath(id), config_.buffers.vlog, config_.file_sizes.vlog, id}, metrics_);
  if (!log) return fail(log.error());
  vlogs_[id] = std::move(*log);
  return {};
}

Result<void> Db::ensureVlog(uint16_t id) {
  if (engine_locks_.db != nullptr) engine_locks_.db->assertHeld();
  if (vlog(id) != nullptr) return {};
  // A drain of the flush task looks value logs up in the map.
  waitForBackgroundDrain();
  ORV_TRY(openVlog(id));
  // The same bounds the next start derives from the directory; in
  // particular a later rotation must not open this log a second time.
  head_vlog_id_ = std::min(head_vlog_id_, id);
  if (id > tail_vlog_id_) {
    tail_vlog_id_ = id;
    current_vlog_id_.store(id, std::memory_order_release);
  }
  utils::log::info(kScope, "opened value log vlog_id=%u named by an arriving key",
                   static_cast<unsigned>(id));
  return {};
}

Result<void> Db::flushUpsert(const Entry& e) {
  const uint8_t vid = vlogIdOf(e.key);
  vlog::ValueLog* log = vlog(vid);
  if (log == nullptr) {
    // Dropping the entry would let the checkpoint pass a write that was
    // never stored.
    utils::log::warn(kScope, "Flush(upsert): skipping entry - vlog_id=%u not found in vlogs map",
                     static_cast<unsigned>(vid));
    return fail(Error::VlogNotFound);
  }
  log->header().lsn = std::max(log->header().lsn, e.lsn);
  if (e.kind == OpKind::Insert) return flushInsertNew(*log, e, true);

  auto found = primary_index_->search(e.key);
  if (!found) {
    utils::log::error(kScope, "Flush(update): failed to search primary index for key %s: %.*s",
                      toDecimal(e.key).c_str(), nameLen(found.error()), nameData(found.error()));
    return fail(found.error());
  }
  if (!*found) return flushInsertNew(*log, e, false);
  return replaceStored(*log, e, **found);
}

Result<void> Db::flushInsertNew(vlog::ValueLog& log, const Entry& e, bool is_insert) {
  const VlogEntry fresh{e.key, e.lsn, e.value, e.timestamp, false, nullptr};
  auto offset = log.post(fresh);
  if (!offset) return fail(offset.error());
  updateVlogStats(log, Change::Appended, fresh.size(), 0);
  primary_index_->tree().setLsn(e.lsn);
  auto inserted = primary_index_->insert(e.key, *offset);
  if (inserted) return updateSecondaryIndexes(e.key, e.value, e.lsn);

  if (inserted.error() != Error::KeyAlreadyExists) {
    if (is_insert) {
      utils::log::error(kScope, "Flush(insert): primary index insert failed for key %s: %.*s",
                        toDecimal(e.key).c_str(), nameLen(inserted.error()),
                        nameData(inserted.error()));
    }
    return fail(inserted.error());
  }

  // The key is stored already: either this very version, entered by a flush
  // that failed later and is now being redone, or an older version (the key
  // was written again), which this one replaces.
  auto found = primary_index_->search(e.key);
  if (!found) return fail(found.error());
  if (!*found) return fail(Error::KeyAlreadyExists);
  auto stored = log.get(**found);
  if (!stored) return fail(stored.error());
  if (!stored->tombstone && stored->lsn >= e.lsn) {
    // Not a fault, so not logged: the same change stored again (a redone
    // flush, or a query node given a file a second time after a restart),
    // or an older one after a newer version. The copy just appended must
    // not count as live; the index keeps naming the stored version.
    auto freed = log.del(*offset);
    updateVlogStats(log, Change::Retired, 0, freed ? *freed : 0);
    return {};
  }
  if (!stored->tombstone) {
    auto freed = log.del(**found);
    if (!freed) return fail(freed.error());
    updateVlogStats(log, Change::Retired, 0, *freed);
  }
  ORV_TRY(primary_index_->update(e.key, *offset));
  if (!stored->tombstone) removeOldSecondaryEntries(e.key, stored->value);
  return updateSecondaryIndexes(e.key, e.value, e.lsn);
}

Result<void> Db::replaceStored(vlog::ValueLog& log, const Entry& e, uint64_t old_offset) {
  auto old = log.get(old_offset);
  if (!old) {
    utils::log::error(kScope, "Flush(update): failed to read old entry at offset %" PRIu64 ": %.*s",
                      old_offset, nameLen(old.error()), nameData(old.error()));
    return fail(old.error());
  }
  // Already stored by a flush that failed after entering it.
  if (!old->tombstone && old->lsn >= e.lsn) return {};

  const bool was_live = !old->tombstone;
  old->tombstone = true;
  const VlogEntry fresh{e.key, e.lsn, e.value, e.timestamp, false, nullptr};
  auto offset = log.put(old_offset, *old, fresh);
  if (!offset) return fail(offset.error());
  if (was_live) {
    updateVlogStats(log, Change::Replaced, fresh.size(), old->size());
  } else {
    updateVlogStats(log, Change::Appended, fresh.size(), 0);
  }
  primary_index_->tree().setLsn(e.lsn);
  if (auto u = primary_index_->update(e.key, *offset); !u) {
    utils::log::error(kScope, "Flush(update): failed to update primary index for key %s: %.*s",
                      toDecimal(e.key).c_str(), nameLen(u.error()), nameData(u.error()));
    return u;
  }
  // The old version's secondary entries go, the new version's come in.
  if (was_live) removeOldSecondaryEntries(e.key, old->value);
  return updateSecondaryIndexes(e.key, e.value, e.lsn);
}

void Db::removeOldSecondaryEntries(Key key, std::string_view old_doc) {
  if (auto r = removeFromSecondaryIndexes(key, old_doc); !r && r.error() != Error::KeyNotFound) {
    utils::log::warn(kScope, "Flush: secondary index cleanup failed for key %s: %.*s",
                     toDecimal(key).c_str(), nameLen(r.error()), nameData(r.error()));
  }
}

Result<void> Db::flushDelete(const Entry& e) {
  const uint8_t vid = vlogIdOf(e.key);
  vlog::ValueLog* log = vlog(vid);
  if (log == nullptr) {
    // No value log, so nothing of the key can be stored or read.
    utils::log::warn(kScope, "Flush(delete): skipping entry - vlog_id=%u not found in vlogs map",
                     static_cast<unsigned>(vid));
    return {};
  }
  log->header().lsn = std::max(log->header().lsn, e.lsn);
  auto found = primary_index_->search(e.key);
  if (!found) {
    if (found.error() != Error::NotFound) {
      utils::log::error(kScope, "Failed to search primary index for key %s: %.*s",
                        toDecimal(e.key).c_str(), nameLen(found.error()), nameData(found.error()));
    }
    return fail(found.error());
  }
  if (!*found) {
    utils::log::debug(kScope, "Flush(delete): key %s not in primary index, skipping transient key",
                      toDecimal(e.key).c_str());
    return {};
  }
  // The secondary indexes hold the stored version, which is not always the
  // one the delete carries: an update made after the last flush and then
  // deleted never reached them.
  auto stored = log->get(**found);
  if (!stored) return fail(stored.error());
  const bool was_live = !stored->tombstone;
  const std::string stored_doc = was_live ? std::string(stored->value) : std::string();
  auto freed = log->del(**found);
  if (!freed) return fail(freed.error());
  updateVlogStats(*log, Change::Retired, 0, *freed);
  ORV_TRY(primary_index_->del(e.key));
  if (was_live) removeOldSecondaryEntries(e.key, stored_doc);
  // Entries of the carried version too, should an index already hold them;
  // absent entries are no fault.
  if (!was_live || stored_doc != e.value) removeOldSecondaryEntries(e.key, e.value);
  return {};
}

}  // namespace storage::db
