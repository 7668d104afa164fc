// Start-up: opening the value logs and replaying the write-ahead log.

#include <algorithm>
#include <cinttypes>
#include <vector>

#include "db/src/common/constants.h"
#include "db/src/common/file_io.h"
#include "db/src/common/keygen.h"
#include "db/src/durability/checkpoint.h"
#include "db/src/durability/wal_files.h"
#include "db/src/storage/db.h"
#include "db/src/storage/key_util.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"

namespace storage::db {

using ::common::common::LogRecord;
using ::common::keygen::KeyGen;
using ::common::common::OpKind;
using ::common::common::VlogEntry;
using key_util::nameData;
using key_util::nameLen;
using key_util::storeIdOf;
using key_util::toDecimal;
using key_util::vlogIdOf;
using utils::Error;
using utils::Result;
using utils::fail;
namespace k = ::common::constants;

namespace {

const char* kindName(OpKind kind) {
  switch (kind) {
    case OpKind::Insert: return "insert";
    case OpKind::Update: return "update";
    case OpKind::Delete: return "delete";
    default: return "other";
  }
}

// The id of a value-log file name: a decimal number that fits 16 bits,
// followed by ".vlog".
bool vlogFileId(std::string_view name, uint16_t& id) {
  if (name.size() <= k::kVlogExtension.size() || !name.ends_with(k::kVlogExtension)) return false;
  uint64_t n = 0;
  if (!::common::file_io::parseFileNumber(name.substr(0, name.size() - k::kVlogExtension.size()), n) ||
      n > 0xFFFF) {
    return false;
  }
  id = static_cast<uint16_t>(n);
  return true;
}

// Statistics of one value log recomputed from a scan of its entries.
struct ScanStats {
  uint64_t live = 0, retired = 0, live_bytes = 0, dead_bytes = 0;
  void add(const index_rebuild::ScannedEntry& e) {
    if (e.tombstone) {
      ++retired;
      dead_bytes += e.size;
    } else {
      ++live;
      live_bytes += e.size;
    }
  }
};

// The file name part of a path.
std::string_view fileNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The size of the file at `path`; nothing when there is no such file.
Result<std::optional<uint64_t>> sizeOf(const std::string& path) {
  auto f = ::common::file_io::File::open(path, ::common::file_io::OpenMode::ReadOnly);
  if (!f) {
    if (f.error() == Error::FileNotFound) return std::optional<uint64_t>();
    return fail(f.error());
  }
  auto size = f->size();
  if (!size) return fail(size.error());
  return std::optional<uint64_t>(*size);
}

}  // namespace

std::optional<uint64_t> Db::durableEnd(std::string_view name) const {
  if (!durable_ends_) return std::nullopt;
  auto it = durable_ends_->find(name);
  return it == durable_ends_->end() ? k::kVlogHeaderSize : it->second;
}

Result<bool> Db::vlogNeedsScan(const std::string& path, bool rebuild) {
  const auto end = durableEnd(fileNameOf(path));
  if (!end) return rebuild;
  auto size = sizeOf(path);
  if (!size) return fail(size.error());
  if (!*size || **size == *end) return rebuild;
  record_ends_ = true;
  return true;
}

Result<bool> Db::removeUnbornVlog(const std::string& path) {
  auto size = sizeOf(path);
  if (!size) return fail(size.error());
  if (!*size) return false;
  // Every entry, and so every index reference, lies past the header; a
  // recorded end beyond it means synced entries were lost, which start-up
  // must refuse rather than hide.
  if (**size >= k::kVlogHeaderSize ||
      durableEnd(fileNameOf(path)).value_or(0) > k::kVlogHeaderSize) {
    return false;
  }
  utils::log::warn(kScope,
                   "Value log %s holds %" PRIu64 " bytes, less than its header: its creation was "
                   "cut short, removing it",
                   path.c_str(), **size);
  ORV_TRY(::common::file_io::removeFile(path));
  return true;
}

Result<void> Db::checkRecordedVlogsExist() const {
  if (!durable_ends_) return {};
  for (const auto& [name, end] : *durable_ends_) {
    if (end <= k::kVlogHeaderSize) continue;
    auto f = ::common::file_io::File::open(utils::path::join(config_.paths.vlog, name),
                                           ::common::file_io::OpenMode::ReadOnly);
    if (f) continue;
    if (f.error() != Error::FileNotFound) return fail(f.error());
    utils::log::error(kScope, "Value log %s/%s is missing; its durable end is %" PRIu64,
                      config_.paths.vlog.c_str(), name.c_str(), end);
    return fail(Error::UnexpectedEof);
  }
  return {};
}

durability::checkpoint::VlogEnds Db::currentVlogEnds() const {
  durability::checkpoint::VlogEnds ends;
  if (system_vlog_) ends.emplace(k::kSystemVlogName, system_vlog_->syncedEnd());
  for (const auto& [id, log] : vlogs_) {
    ends.emplace(std::string(fileNameOf(log->path())), log->syncedEnd());
  }
  return ends;
}

Result<void> Db::saveVlogEnds() {
  auto cp = durability::checkpoint::CheckpointRecord::load(config_.paths.wal);
  if (!cp) return fail(cp.error());
  cp->vlog_ends = currentVlogEnds();
  ORV_TRY(cp->save(config_.paths.wal));
  record_ends_ = false;
  return {};
}

gc::SwitchedHook Db::switchedEndRecorder(std::string wal_dir) {
  return [wal_dir = std::move(wal_dir)](uint16_t, const std::string& vlog_path) -> Result<void> {
    auto cp = durability::checkpoint::CheckpointRecord::load(wal_dir);
    if (!cp) return fail(cp.error());
    // Without recorded ends the next start records them all.
    if (!cp->vlog_ends) return {};
    auto f = ::common::file_io::File::open(vlog_path, ::common::file_io::OpenMode::ReadOnly);
    if (!f) return fail(f.error());
    auto size = f->size();
    if (!size) return fail(size.error());
    (*cp->vlog_ends)[std::string(fileNameOf(vlog_path))] = *size;
    return cp->save(wal_dir);
  };
}

Result<void> Db::loadVlogs() {
  auto listing = ::common::file_io::listDir(config_.paths.vlog);
  if (!listing) return fail(listing.error());

  // The data logs, each scanned first when it needs it.
  struct Found {
    std::string name;
    std::string path;
    uint16_t name_id = 0;
    std::optional<index_rebuild::ScanResult> scan;
    std::vector<index_rebuild::ScannedEntry> entries;
  };
  std::vector<Found> files;
  for (const auto& entry : *listing) {
    uint16_t name_id = 0;
    if (entry.regular_file &&
        entry.name.ends_with(std::string(k::kVlogExtension) + std::string(k::kVlogTmpSuffix))) {
      // A log whose creation a crash cut short: nothing refers to it.
      const std::string path = utils::path::join(config_.paths.vlog, entry.name);
      utils::log::warn(kScope, "Removing %s, left by a value log creation that was cut short",
                       path.c_str());
      ORV_TRY(::common::file_io::removeFile(path));
      continue;
    }
    if (!entry.regular_file || !vlogFileId(entry.name, name_id)) continue;
    Found f;
    f.name = entry.name;
    f.path = utils::path::join(config_.paths.vlog, entry.name);
    auto unborn = removeUnbornVlog(f.path);
    if (!unborn) return fail(unborn.error());
    if (*unborn) continue;
    f.name_id = name_id;
    files.push_back(std::move(f));
  }
  auto scanFile = [&](Found& f) -> Result<void> {
    auto s = index_rebuild::scanValueLogFile(
        f.path, durableEnd(f.name),
        [&](const index_rebuild::ScannedEntry& e) { f.entries.push_back(e); });
    if (!s) return fail(s.error());
    f.scan = *s;
    return {};
  };
  bool cut = false;
  for (auto& f : files) {
    auto needed = vlogNeedsScan(f.path, primary_rebuilt_);
    if (!needed) return fail(needed.error());
    if (!*needed) continue;
    ORV_TRY(scanFile(f));
    cut = cut || f.scan->truncated > 0;
  }
  if (cut && !primary_rebuilt_) {
    // The bytes cut were never synced, so no synced index page should name
    // them; but an index that did would lead the log replay to other
    // entries, so it is rebuilt from every log all the same.
    utils::log::warn(kScope, "a value log's tail was cut; rebuilding the primary index from %zu value logs",
                     files.size());
    primary_rebuilt_ = true;
    primary_index_.reset();
    ORV_TRY(primary_marker_.set());
    for (auto& f : files) {
      if (!f.scan) ORV_TRY(scanFile(f));
    }
  }

  index_rebuild::LatestEntries latest;
  bool any = false;
  uint16_t smallest = 0, largest = 0;
  for (auto& f : files) {
    const std::string& path = f.path;
    const uint16_t name_id = f.name_id;
    const auto& scan = f.scan;
    const auto& scanned = f.entries;
    auto log = vlog::ValueLog::init(
        vlog::VLogConfig{path, config_.buffers.vlog, config_.file_sizes.vlog, name_id}, metrics_);
    if (!log) return fail(log.error());
    auto& h = (*log)->header();
    const uint16_t id = h.id;
    if (scan) {
      // Only entries whose key names this log can be reached through it.
      ScanStats stats;
      for (const auto& e : scanned) {
        if (vlogIdOf(e.key) != id) continue;
        latest.add(e);
        stats.add(e);
      }
      h.count = stats.live;
      h.deleted = stats.retired;
      h.total_bytes = scan->valid_end - k::kVlogHeaderSize;
      h.live_bytes = stats.live_bytes;
      h.dead_bytes = stats.dead_bytes;
    }
    if (h.total_bytes == 0) {
      h.total_bytes = (*log)->offset();
      h.live_bytes = (*log)->offset();
      h.dead_bytes = 0;
    }
    wal_->raiseLSN(h.lsn);
    noteDocumentLsn(h.lsn);
    if (!any || id < smallest) smallest = id;
    if (!any || id > largest) largest = id;
    any = true;
    vlogs_[id] = std::move(*log);
  }

  if (!any) ORV_TRY(openVlog(0));
  head_vlog_id_ = smallest;
  tail_vlog_id_ = largest;
  current_vlog_id_.store(largest, std::memory_order_release);

  if (primary_rebuilt_) {
    utils::log::warn(kScope, "rebuilding the primary index from %zu value logs", vlogs_.size());
    auto index = index_rebuild::rebuildIndex(
        indexConfig(kPrimaryIndexName, config_.index.primary.pool_size), metrics_,
        latest.liveSorted());
    if (!index) return fail(index.error());
    primary_index_ = std::make_unique<PrimaryIndex>(std::move(*index));
    wal_->raiseLSN(latest.maxLsn());
    noteDocumentLsn(latest.maxLsn());
    ORV_TRY(primary_marker_.clear());
  }
  return {};
}

Result<void> Db::recover(const std::function<Result<void>()>& after_catalog) {
  auto cp = durability::checkpoint::CheckpointRecord::load(config_.paths.wal);
  if (!cp) return fail(cp.error());
  // Later checkpoints must never fall below the one on disk, or a replay
  // would bring back changes that later ones undid.
  wal_->raiseFlushedLSN(cp->last_flushed_lsn);
  uint64_t max_recovered_lsn = cp->last_flushed_lsn;

  auto listing = ::common::file_io::listDir(config_.paths.wal);
  if (!listing) return fail(listing.error());
  std::vector<uint64_t> seqs;
  for (const auto& e : *listing) {
    uint64_t seq = 0;
    if (e.regular_file && durability::wal_files::fileNumber(e.name, seq)) seqs.push_back(seq);
  }
  std::sort(seqs.begin(), seqs.end());

  // Each file's records point into its bytes, which move with it.
  std::vector<durability::write_ahead_log::ReplayedFile> files;
  for (uint64_t seq : seqs) {
    if (seq < cp->file_seq) continue;
    // Only the newest file can end in writes never synced (and opening the
    // log cut those off); every older one was synced whole before the log
    // moved on, so damage there would silently drop records in the middle
    // of the history.
    const bool rotated = seq != seqs.back();
    auto f = wal_->replayFile(seq);
    // Created, then rotated before its header ever needed a sync: no
    // record can follow a header that is not there.
    if (!f && f.error() == Error::UnexpectedEof) continue;
    if (!f) {
      if (rotated) {
        utils::log::error(kScope, "WAL file %s cannot be read: %.*s",
                          wal_->getFilePath(seq).c_str(), nameLen(f.error()),
                          nameData(f.error()));
        return fail(f.error());
      }
      utils::log::warn(kScope, "Failed to replay WAL file %" PRIu64 ": %.*s", seq,
                       nameLen(f.error()), nameData(f.error()));
      continue;
    }
    if (f->damage && rotated) {
      utils::log::error(kScope, "WAL file %s is damaged at offset %" PRIu64 ": %.*s",
                        wal_->getFilePath(seq).c_str(), f->damage_offset, nameLen(*f->damage),
                        nameData(*f->damage));
      return fail(*f->damage);
    }
    files.push_back(std::move(*f));
  }
  std::vector<const LogRecord*> kept;
  for (const auto& f : files) {
    for (const auto& r : f.records) {
      if (r.lsn > cp->last_flushed_lsn) kept.push_back(&r);
    }
  }
  if (kept.empty()) {
    utils::log::info(kScope,
                     "WAL recovery: clean start (checkpoint file_seq=%" PRIu64
                     " last_flushed_lsn=%" PRIu64 ")",
                     cp->file_seq, cp->last_flushed_lsn);
    return after_catalog();
  }
  utils::log::info(kScope, "WAL recovery: replaying %zu records (last_flushed_lsn=%" PRIu64 ")",
                   kept.size(), cp->last_flushed_lsn);

  uint64_t applied = 0, skipped = 0, catalog_applied = 0;
  // Pass 1: the catalog, so that the indexes open as it stands after the
  // log and pass 2 finds every store and index.
  for (const LogRecord* r : kept) {
    if (storeIdOf(r->key) != catalog::kSystemCatalogStoreId || r->kind == OpKind::Sequence) continue;
    auto done = catalog_->applyRecovery(*r);
    if (!done) {
      utils::log::warn(kScope, "Recovery pass1: skipping catalog lsn=%" PRIu64 " key=%s: %.*s",
                       r->lsn, toDecimal(r->key).c_str(), nameLen(done.error()),
                       nameData(done.error()));
    } else if (*done) {
      ++applied;
      ++catalog_applied;
      max_recovered_lsn = std::max(max_recovered_lsn, r->lsn);
    } else {
      ++skipped;
    }
  }
  if (catalog_applied > 0) ORV_TRY(catalog_->finishRecovery());
  ORV_TRY(after_catalog());

  // Pass 2: documents and sequences, in log order.
  bool touched = false;
  // The highest time part of the keys the log holds, those deleted since
  // included: the key clock goes on above it.
  Key highest_time_key = 0;
  for (const LogRecord* r : kept) {
    if (r->kind == OpKind::Sequence) {
      applyRecoveredSequence(r->value);
      ++applied;
      max_recovered_lsn = std::max(max_recovered_lsn, r->lsn);
      continue;
    }
    if (storeIdOf(r->key) == catalog::kSystemCatalogStoreId) continue;
    highest_time_key = std::max(highest_time_key, KeyGen::timeKeyOf(r->key));
    if (!touched) {
      ORV_TRY(primary_marker_.set());
      touched = true;
    }
    auto done = applyRecoveryRecord(*r);
    if (!done) {
      utils::log::warn(kScope, "Recovery pass2: skipping data lsn=%" PRIu64 " kind=%s key=%s: %.*s",
                       r->lsn, kindName(r->kind), toDecimal(r->key).c_str(),
                       nameLen(done.error()), nameData(done.error()));
    } else if (*done) {
      ++applied;
      max_recovered_lsn = std::max(max_recovered_lsn, r->lsn);
      noteDocumentLsn(r->lsn);
    } else {
      // Stored already (a flush whose checkpoint the crash cut off) or
      // undone by a later change: it counts as stored, and the checkpoint
      // below passes it. Left after the checkpoint, it would be replayed at
      // every start, and bring back the documents of a store dropped since.
      ++skipped;
      max_recovered_lsn = std::max(max_recovered_lsn, r->lsn);
    }
  }

  if (touched) {
    ORV_TRY(flushIndexes(max_recovered_lsn));
    ORV_TRY(primary_marker_.clear());
  }
  // Before the checkpoint, whose floor (kept by its caller) must cover the
  // keys it passes.
  ::common::keygen::raiseTimeKeyFloor(highest_time_key);
  if (on_recovered_) ORV_TRY(on_recovered_(*this, kept));
  if (applied > 0 || max_recovered_lsn > cp->last_flushed_lsn) {
    wal_->setFlushedLSN(std::max(wal_->flushedLSN(), max_recovered_lsn));
    if (before_checkpoint_) ORV_TRY(before_checkpoint_(*this));
    ORV_TRY(wal_->checkpoint());
    record_ends_ = false;
  }
  wal_->raiseLSN(max_recovered_lsn);
  utils::log::info(kScope,
                   "WAL recovery done: applied=%" PRIu64 " skipped=%" PRIu64
                   " max_recovered_lsn=%" PRIu64,
                   applied, skipped, max_recovered_lsn);
  return {};
}

Result<bool> Db::applyRecoveryRecord(const LogRecord& rec) {
  const uint8_t vid = vlogIdOf(rec.key);
  vlog::ValueLog* log = vlog(vid);
  if (log == nullptr) {
    utils::log::warn(kScope, "Recovery: vlog_id=%u not found, skipping key=%s",
                     static_cast<unsigned>(vid), toDecimal(rec.key).c_str());
    return false;
  }
  auto found = primary_index_->search(rec.key);
  if (!found) return fail(found.error());

  if (rec.kind == OpKind::Insert || rec.kind == OpKind::Update) {
    const VlogEntry fresh{rec.key, rec.lsn, rec.value, rec.timestamp, false, nullptr};
    if (*found) {
      auto stored = log->get(**found);
      if (!stored) return fail(stored.error());
      if (stored->lsn >= rec.lsn) return false;
      const bool was_live = !stored->tombstone;
      stored->tombstone = true;
      auto offset = log->put(**found, *stored, fresh);
      if (!offset) return fail(offset.error());
      updateVlogStats(*log, was_live ? Change::Replaced : Change::Appended, fresh.size(),
                      stored->size());
      log->header().lsn = std::max(log->header().lsn, rec.lsn);
      ORV_TRY(primary_index_->update(rec.key, *offset));
      if (was_live) removeOldSecondaryEntries(rec.key, stored->value);
    } else {
      auto offset = log->post(fresh);
      if (!offset) return fail(offset.error());
      updateVlogStats(*log, Change::Appended, fresh.size(), 0);
      log->header().lsn = std::max(log->header().lsn, rec.lsn);
      ORV_TRY(primary_index_->insert(rec.key, *offset));
    }
    ORV_TRY(updateSecondaryIndexes(rec.key, rec.value, rec.lsn));
    return true;
  }

  if (rec.kind == OpKind::Delete) {
    if (!*found) return false;
    auto stored = log->get(**found);
    if (!stored) return fail(stored.error());
    // A retired entry is already deleted; a newer one was written after
    // this delete and must stay.
    if (stored->tombstone || stored->lsn >= rec.lsn) return false;
    auto freed = log->del(**found);
    if (!freed) return fail(freed.error());
    updateVlogStats(*log, Change::Retired, 0, *freed);
    log->header().lsn = std::max(log->header().lsn, rec.lsn);
    ORV_TRY(primary_index_->del(rec.key));
    if (auto r = removeFromSecondaryIndexes(rec.key, stored->value);
        !r && r.error() != Error::KeyNotFound) {
      utils::log::warn(kScope, "WAL replay(delete): secondary index cleanup failed for key %s: %.*s",
                       toDecimal(rec.key).c_str(), nameLen(r.error()), nameData(r.error()));
    }
    return true;
  }
  return false;
}

void Db::applyRecoveredSequence(std::string_view value) {
  if (value.size() < 12) return;
  const auto* p = reinterpret_cast<const uint8_t*>(value.data());
  const uint32_t n = utils::coding::decodeFixed<uint32_t>(p);
  if (value.size() < 12 + uint64_t{n}) return;
  std::string name(value.substr(4, n));
  const int64_t v = utils::coding::decodeFixed<int64_t>(p + 4 + n);
  auto [it, inserted] = recovered_sequences_.try_emplace(std::move(name), v);
  if (!inserted && v > it->second) it->second = v;
}

}  // namespace storage::db
