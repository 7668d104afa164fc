#include "db/src/storage/gc.h"

#include <vector>

#include "db/src/common/common.h"
#include "db/src/common/constants.h"
#include "db/src/common/file_io.h"
#include "db/src/storage/key_util.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"
#include "lib/utils/path.h"

namespace storage::gc {

namespace fio = ::common::file_io;
using ::common::common::VlogEntry;
using utils::Error;
using utils::fail;
using utils::Result;

namespace {

constexpr std::string_view kScope = "db";
constexpr size_t kCopyChunk = 1 << 20;

std::function<bool(std::string_view)>& stepHook() {
  static std::function<bool(std::string_view)> hook;
  return hook;
}

// Reports reaching a crash-safety step; the test hook may make it fail.
Result<void> step(std::string_view name) {
  if (stepHook() && stepHook()(name)) return fail(Error::IoError);
  return {};
}

std::string vlogName(uint16_t id) {
  return std::to_string(id) + std::string(::common::constants::kVlogExtension);
}
std::string shadowVlogName(uint16_t id) { return "gc_" + vlogName(id); }
std::string indexFileName(std::string_view name) { return std::string(name) + ".idx"; }

Result<bool> exists(const std::string& path) {
  auto f = fio::File::open(path, fio::OpenMode::ReadOnly);
  if (f) return true;
  if (f.error() == Error::FileNotFound) return false;
  return fail(f.error());
}

Result<void> removeIfPresent(const std::string& path) {
  auto r = fio::removeFile(path);
  if (!r && r.error() != Error::FileNotFound) return r;
  return {};
}

// Copies a file and syncs the copy.
Result<void> copyFile(const std::string& from, const std::string& to) {
  auto in = fio::File::open(from, fio::OpenMode::ReadOnly);
  if (!in) return fail(in.error());
  auto out = fio::File::open(to, fio::OpenMode::CreateTruncate);
  if (!out) return fail(out.error());
  auto size = in->size();
  if (!size) return fail(size.error());
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(kCopyChunk, *size)));
  for (uint64_t done = 0; done < *size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), *size - done));
    ORV_TRY(in->readExact({chunk.data(), n}, done));
    ORV_TRY(out->writeAll({chunk.data(), n}, done));
    done += n;
  }
  ORV_TRY(out->sync());
  return out->close();
}

// Gives `from` the second name `to` (replacing a file there), by a hard
// link where the file system has them and by a synced copy otherwise.
Result<void> saveCopy(const std::string& from, const std::string& to) {
  ORV_TRY(removeIfPresent(to));
  auto linked = fio::linkFile(from, to);
  if (linked) return {};
  if (linked.error() != Error::PermissionDenied && linked.error() != Error::IoError) return linked;
  return copyFile(from, to);
}

// One file's half of the switch-over: keep the live file in "collected",
// then move the shadow over it. Repeatable: once the shadow has been moved
// there is nothing left to do.
Result<void> switchFile(const std::string& dir, const std::string& name, const std::string& shadow,
                        std::string_view saved_step, std::string_view switched_step) {
  const std::string shadow_path = utils::path::join(dir, shadow);
  const std::string live_path = utils::path::join(dir, name);
  auto shadow_there = exists(shadow_path);
  if (!shadow_there) return fail(shadow_there.error());
  if (!*shadow_there) return {};
  const std::string collected = utils::path::join(dir, kCollectedDir);
  ORV_TRY(fio::makePath(collected));
  auto live_there = exists(live_path);
  if (!live_there) return fail(live_there.error());
  if (*live_there) {
    ORV_TRY(saveCopy(live_path, utils::path::join(collected, name)));
    ORV_TRY(fio::syncDir(collected));
  }
  ORV_TRY(step(saved_step));
  ORV_TRY(fio::renameFile(shadow_path, live_path));
  ORV_TRY(fio::syncDir(dir));
  return step(switched_step);
}

Result<void> applySwitch(const std::string& vlog_dir, const std::string& index_dir, uint16_t id,
                         const SwitchedHook& on_switched) {
  ORV_TRY(switchFile(vlog_dir, vlogName(id), shadowVlogName(id), "vlog-saved", "vlog-switched"));
  ORV_TRY(switchFile(index_dir, indexFileName(kPrimaryIndexName), indexFileName(kShadowIndexName),
                     "index-saved", "index-switched"));
  // The old log's durable end no longer describes the file of its name.
  if (on_switched) ORV_TRY(on_switched(id, utils::path::join(vlog_dir, vlogName(id))));
  ORV_TRY(fio::removeFile(utils::path::join(index_dir, kSwitchMarker)));
  ORV_TRY(fio::syncDir(index_dir));
  return step("marker-removed");
}

// Makes the marker naming `id` durable.
Result<void> writeMarker(const std::string& index_dir, uint16_t id) {
  const std::string path = utils::path::join(index_dir, kSwitchMarker);
  const std::string tmp = path + ".tmp";
  const std::string text = std::to_string(id) + "\n";
  auto f = fio::File::open(tmp, fio::OpenMode::CreateTruncate);
  if (!f) return fail(f.error());
  ORV_TRY(f->writeAll({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0));
  ORV_TRY(f->sync());
  ORV_TRY(f->close());
  ORV_TRY(fio::renameFile(tmp, path));
  ORV_TRY(fio::syncDir(index_dir));
  return step("marker-written");
}

// Removes shadow files that no marker makes authoritative.
Result<void> removeShadows(const std::string& vlog_dir, const std::string& index_dir) {
  auto entries = fio::listDir(vlog_dir);
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries) {
    const std::string_view name = e.name;
    uint64_t id = 0;
    if (e.regular_file && name.starts_with("gc_") && name.ends_with(".vlog") &&
        fio::parseFileNumber(name.substr(3, name.size() - 3 - 5), id)) {
      ORV_TRY(fio::removeFile(utils::path::join(vlog_dir, name)));
    }
  }
  ORV_TRY(removeIfPresent(utils::path::join(index_dir, indexFileName(kShadowIndexName))));
  ORV_TRY(removeIfPresent(utils::path::join(index_dir, std::string(kSwitchMarker) + ".tmp")));
  return {};
}

bool isDamage(Error e) {
  return e == Error::InvalidChecksum || e == Error::BufferTooSmall || e == Error::UnexpectedEof;
}

}  // namespace

void setStepHookForTesting(std::function<bool(std::string_view step)> hook) {
  stepHook() = std::move(hook);
}

Settings Settings::fromConfig(const ::common::config::Config& config) {
  Settings s;
  s.vlog_dir = config.paths.vlog;
  s.index_dir = config.paths.index;
  s.primary_pool_size = config.index.primary.pool_size;
  s.vlog_block_size = config.buffers.vlog;
  s.vlog_max_file_size = config.file_sizes.vlog;
  return s;
}

Result<CollectResult> Collector::buildShadow(uint16_t id, PrimaryIndex& primary,
                                             vlog::ValueLog& log) {
  const std::string& vdir = settings_.vlog_dir;
  const std::string& idir = settings_.index_dir;
  CollectResult result;
  result.bytes_before = log.offset();

  // Leftovers of an earlier attempt are never authoritative here: start
  // both shadow files afresh.
  ORV_TRY(removeIfPresent(utils::path::join(vdir, shadowVlogName(id))));
  ORV_TRY(primary.flush());
  ORV_TRY(copyFile(utils::path::join(idir, indexFileName(kPrimaryIndexName)),
                   utils::path::join(idir, indexFileName(kShadowIndexName))));
  auto shadow_index = PrimaryIndex::init(
      {idir, std::string(kShadowIndexName), nullptr, settings_.primary_pool_size}, metrics_);
  if (!shadow_index) return fail(shadow_index.error());
  auto shadow_log =
      vlog::ValueLog::init({utils::path::join(vdir, shadowVlogName(id)), settings_.vlog_block_size,
                            settings_.vlog_max_file_size, id},
                           metrics_);
  if (!shadow_log) return fail(shadow_log.error());

  {
    auto it = primary.iterator();
    if (!it) return fail(it.error());
    while (true) {
      auto cell = it->next();
      if (!cell) return fail(cell.error());
      if (!*cell) break;
      const auto decoded = PrimaryIndex::decodeCell(**cell);
      if (!decoded) continue;
      const auto [key, offset] = *decoded;
      if (key_util::vlogIdOf(key) != id) continue;
      auto entry = log.get(offset);
      if (!entry || entry->tombstone) {
        if (!entry && !isDamage(entry.error())) return fail(entry.error());
        if (!entry) {
          const std::string key_text = key_util::toDecimal(key);
          utils::log::warn(kScope,
                           "GC of vlog %u: dropping key %s, its entry at offset %llu cannot be "
                           "read: %s",
                           id, key_text.c_str(), static_cast<unsigned long long>(offset),
                           utils::log::errorText(entry.error()));
        }
        // Its old offset would point into the rewritten file, where it
        // no longer marks this key's entry.
        ORV_TRY(shadow_index->del(key));
        ++result.dropped_keys;
        continue;
      }
      VlogEntry copy;
      copy.key = entry->key;
      copy.lsn = entry->lsn;
      copy.value = entry->value;
      copy.timestamp = entry->timestamp;
      auto new_offset = (*shadow_log)->post(copy);
      if (!new_offset) return fail(new_offset.error());
      ORV_TRY(shadow_index->update(key, *new_offset));
      ++result.live_entries;
    }
  }

  ORV_TRY((*shadow_log)->flush());
  vlog::Header& h = (*shadow_log)->header();
  const uint64_t data_bytes = (*shadow_log)->offset() - ::common::constants::kVlogHeaderSize;
  h.count = result.live_entries;
  h.deleted = 0;
  h.total_bytes = data_bytes;
  h.live_bytes = data_bytes;
  h.dead_bytes = 0;
  h.last_gc_ts = settings_.now_ms ? settings_.now_ms() : utils::time::nowMillis();
  h.id = id;
  // Keep the log's newest sequence number: it must never appear to go back.
  h.lsn = std::max(h.lsn, log.header().lsn);
  ORV_TRY((*shadow_log)->syncHeader());
  result.bytes_after = (*shadow_log)->offset();
  ORV_TRY((*shadow_log)->deinit());
  ORV_TRY(shadow_index->flush());
  return result;
}

Result<CollectResult> Collector::collect(uint16_t id, PrimaryIndex& primary,
                                         std::unique_ptr<vlog::ValueLog>& log) {
  switch_pending_ = false;
  const std::string& vdir = settings_.vlog_dir;
  const std::string& idir = settings_.index_dir;

  auto prepared = [&]() -> Result<CollectResult> {
    auto built = buildShadow(id, primary, *log);
    if (!built) return built;
    // The old log must have nothing buffered that the copy lacks.
    ORV_TRY(log->flush());
    ORV_TRY(fio::syncDir(vdir));
    ORV_TRY(fio::syncDir(idir));
    ORV_TRY(fio::makePath(utils::path::join(vdir, kCollectedDir)));
    ORV_TRY(fio::makePath(utils::path::join(idir, kCollectedDir)));
    ORV_TRY(step("shadow-built"));
    return built;
  }();
  if (!prepared) {
    // Shadows left behind are removed at the next start; the failure that
    // stopped the collection is the one to report.
    (void)removeShadows(vdir, idir);
    return prepared;
  }

  if (auto marked = writeMarker(idir, id); !marked) {
    // A marker that may have reached the disk makes the shadows
    // authoritative at the next start, so they are kept.
    switch_pending_ = true;
    return fail(marked.error());
  }
  switch_pending_ = true;
  ORV_TRY(applySwitch(vdir, idir, id, settings_.on_switched));

  // The old objects still hold the replaced files, now in "collected";
  // reopen the live names, which are the rewritten files.
  auto reopened = PrimaryIndex::init(
      {idir, std::string(kPrimaryIndexName), nullptr, settings_.primary_pool_size}, metrics_);
  if (!reopened) return fail(reopened.error());
  auto new_log = vlog::ValueLog::init(
      {utils::path::join(vdir, vlogName(id)), settings_.vlog_block_size,
       settings_.vlog_max_file_size, id},
      metrics_);
  if (!new_log) return fail(new_log.error());
  primary = std::move(*reopened);
  // The old log's file is already replaced by the rewritten one; a failed
  // close of its descriptor loses nothing.
  (void)log->deinit();
  log = std::move(*new_log);
  switch_pending_ = false;

  utils::log::info(kScope,
                   "GC complete for vlog %u: %llu live entries - vlog and primary index switched "
                   "over",
                   id, static_cast<unsigned long long>(prepared->live_entries));
  return *prepared;
}

Result<bool> finishInterruptedCollection(const std::string& vlog_dir,
                                         const std::string& index_dir,
                                         const SwitchedHook& on_switched) {
  const std::string marker = utils::path::join(index_dir, kSwitchMarker);
  auto f = fio::File::open(marker, fio::OpenMode::ReadOnly);
  if (!f) {
    if (f.error() != Error::FileNotFound) return fail(f.error());
    ORV_TRY(removeShadows(vlog_dir, index_dir));
    return false;
  }
  char text[16] = {};
  auto n = f->read({reinterpret_cast<uint8_t*>(text), sizeof(text) - 1}, 0);
  if (!n) return fail(n.error());
  std::string_view digits(text, *n);
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  uint64_t id = 0;
  if (!fio::parseFileNumber(digits, id) || id > UINT16_MAX) {
    utils::log::error(kScope, "GC switch-over marker '%s' is damaged; cannot finish it",
                      marker.c_str());
    return fail(Error::InvalidData);
  }
  ORV_TRY(applySwitch(vlog_dir, index_dir, static_cast<uint16_t>(id), on_switched));
  utils::log::info(kScope, "GC: finished the interrupted switch-over of vlog %llu",
                   static_cast<unsigned long long>(id));
  return true;
}

}  // namespace storage::gc
