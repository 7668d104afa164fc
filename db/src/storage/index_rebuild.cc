/*
 * Recovers and guards the on-disk key-to-offset index. A scan walks one value log from its header
 * to its end, repairs or cuts what a crash left, and passes the decoded entries to a callback.
 * LatestEntries can collect those entries across several logs, and its sorted live pairs are the
 * input rebuildIndex loads into a fresh index file. DirtyMarker brackets index changes: set before
 * the first page write, clear after the flush. The scan reports success only at its end, so
 * entries handed out before a failure must be discarded.
 */
#include "db/src/storage/index_rebuild.h"

#include <algorithm>
#include <cinttypes>

#include "db/src/common/common.h"
#include "db/src/common/constants.h"
#include "db/src/common/file_io.h"
#include "db/src/storage/vlog.h"
#include "lib/utils/coding.h"
#include "lib/utils/log.h"

namespace storage::index_rebuild {

using ::common::file_io::File;
using ::common::file_io::OpenMode;
using utils::Error;
using utils::Result;
using utils::fail;
namespace k = ::common::constants;

namespace {

constexpr std::string_view kScope = "db";
constexpr size_t kReadChunk = 1 << 20;

// Sequential reads of one file through a window that grows to hold the
// largest entry asked for.
class WindowReader {
 public:
  WindowReader(const File& file, uint64_t size) : file_(file), size_(size) {}

  // The `n` bytes at `offset`. REQUIRES: offset + n <= size.
  Result<const uint8_t*> at(uint64_t offset, uint64_t n) {
    if (offset < start_ || offset + n > start_ + buf_.size()) {
      const uint64_t want = std::min<uint64_t>(std::max<uint64_t>(n, kReadChunk), size_ - offset);
      buf_.resize(want);
      ORV_TRY(file_.readExact(buf_, offset));
      start_ = offset;
    }
    return buf_.data() + (offset - start_);
  }
  // Drops what was read, after the file changed under the window.
  void forget() {
    buf_.clear();
    start_ = 0;
  }

 private:
  const File& file_;
  uint64_t size_;
  uint64_t start_ = 0;
  std::vector<uint8_t> buf_;
};

// True when every byte from `offset` to the end of the file is zero.
Result<bool> zeroTail(WindowReader& reader, uint64_t offset, uint64_t size) {
  while (offset < size) {
    const uint64_t n = std::min<uint64_t>(kReadChunk, size - offset);
    auto p = reader.at(offset, n);
    if (!p) return fail(p.error());
    if (std::any_of(*p, *p + n, [](uint8_t b) { return b != 0; })) return false;
    offset += n;
  }
  return true;
}

}  // namespace

DirtyMarker::DirtyMarker(const std::string& index_path)
    : path_(index_path + std::string(kDirtySuffix)),
      dir_(::common::file_io::parentDir(index_path)) {}

bool DirtyMarker::exists() const {
  return File::open(path_, OpenMode::ReadOnly).has_value();
}

// The flag is raised only after the directory sync succeeds, so a call that failed halfway is done
// again in full by the next one.
Result<void> DirtyMarker::set() {
  if (set_) return {};
  auto f = File::open(path_, OpenMode::CreateReadWrite);
  if (!f) {
    utils::log::error(kScope, "Failed to create marker %s: %s", path_.c_str(),
                      utils::log::errorText(f.error()));
    return fail(f.error());
  }
  ORV_TRY(f->close());
  if (auto s = ::common::file_io::syncDir(dir_); !s) {
    utils::log::error(kScope, "Failed to sync directory %s: %s", dir_.c_str(),
                      utils::log::errorText(s.error()));
    return s;
  }
  set_ = true;
  return {};
}

Result<void> DirtyMarker::clear() {
  auto r = ::common::file_io::removeFile(path_);
  // A marker that is already gone counts as cleared. On other failures the flag keeps its value.
  if (!r && r.error() != Error::FileNotFound) {
    utils::log::warn(kScope, "Failed to remove marker %s: %s", path_.c_str(),
                     utils::log::errorText(r.error()));
    return r;
  }
  set_ = false;
  return {};
}

Result<ScanResult> scanValueLogFile(const std::string& path,
                                    std::optional<uint64_t> durable_end,
                                    const std::function<void(const ScannedEntry&)>& on_entry) {
  // Writable, because the scan may complete a retirement or truncate the file.
  auto file = File::open(path, OpenMode::ReadWrite);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  if (durable_end && *size < *durable_end) {
    utils::log::error(kScope,
                      "Value log %s is %" PRIu64 " bytes, shorter than its durable end %" PRIu64
                      ": synced entries are lost",
                      path.c_str(), *size, *durable_end);
    return fail(Error::UnexpectedEof);
  }
  // Also upholds the reader's precondition for fetching the whole header below.
  if (*size < k::kVlogHeaderSize) return fail(Error::InvalidMagic);

  WindowReader reader(*file, *size);
  auto head = reader.at(0, k::kVlogHeaderSize);
  if (!head) return fail(head.error());
  const auto header = vlog::Header::decode(
      std::span<const uint8_t, k::kVlogHeaderSize>(*head, k::kVlogHeaderSize));
  if (header.magic != k::kVlogMagic) return fail(Error::InvalidMagic);

  ScanResult result;
  result.header_id = header.id;
  uint64_t pos = k::kVlogHeaderSize;
  bool cut = false;
  bool changed = false;
  // Damage at `pos`: cut there when it lies past the durable end (or, with
  // none known, when nothing but zeros follows); refuse otherwise.
  auto damageAt = [&](bool torn_tail) -> Result<void> {
    if (durable_end) {
      if (pos >= *durable_end) {
        cut = true;
        return {};
      }
      utils::log::error(kScope,
                        "Value log %s: damaged entry at offset %" PRIu64
                        ", before its durable end %" PRIu64,
                        path.c_str(), pos, *durable_end);
      return fail(Error::InvalidChecksum);
    }
    if (!torn_tail) {
      auto zeros = zeroTail(reader, pos, *size);
      if (!zeros) return fail(zeros.error());
      torn_tail = *zeros;
    }
    if (torn_tail) {
      cut = true;
      return {};
    }
    utils::log::error(kScope, "Value log %s: damaged entry at offset %" PRIu64, path.c_str(),
                      pos);
    return fail(Error::InvalidChecksum);
  };
  while (pos < *size && !cut) {
    const uint64_t avail = *size - pos;
    std::optional<uint64_t> entry_size;
    const uint8_t* p = nullptr;
    // Fewer bytes than the smallest entry leave `entry_size` empty, which is handled like a length
    // that runs past the end.
    if (avail >= k::kVlogEntryOverhead) {
      auto h = reader.at(pos, vlog::kEntryHeadSize);
      if (!h) return fail(h.error());
      entry_size = vlog::entrySize({*h, vlog::kEntryHeadSize}, avail);
    }
    if (!entry_size) {
      // An entry that runs past the end of the file: a write cut short.
      ORV_TRY(damageAt(true));
      break;
    }
    // This may refill the window, so the head pointer obtained above must not be used from here
    // on.
    auto whole = reader.at(pos, *entry_size);
    if (!whole) return fail(whole.error());
    p = *whole;
    auto entry = vlog::decodeEntry({p, *entry_size});
    if (!entry && vlog::isTornRetirement({p, *entry_size})) {
      // The retirement was in flight at the crash: finish it, so the entry
      // reads as retired from now on.
      std::vector<uint8_t> bytes(p, p + *entry_size);
      bytes[*entry_size - vlog::kChecksumSize - 1] = 1;
      const uint64_t sum = vlog::entryChecksum({bytes.data(), *entry_size - vlog::kChecksumSize});
      utils::coding::encodeFixed<uint64_t>(bytes.data() + *entry_size - vlog::kChecksumSize, sum);
      utils::log::warn(kScope, "Value log %s: completing a retirement cut short at offset %" PRIu64,
                       path.c_str(), pos);
      ORV_TRY(file->writeAll(bytes, pos));
      changed = true;
      ++result.retirements_completed;
      // The window still holds the old bytes; read the entry again.
      reader.forget();
      auto again = reader.at(pos, *entry_size);
      if (!again) return fail(again.error());
      p = *again;
      entry = vlog::decodeEntry({p, *entry_size});
    }
    // Also reached when a completed retirement still does not decode on the second reading.
    if (!entry) {
      ORV_TRY(damageAt(false));
      break;
    }
    ScannedEntry e;
    e.key = entry->key;
    e.lsn = entry->lsn;
    e.offset = pos;
    e.size = entry->size;
    e.tombstone = entry->tombstone;
    // Runs before the rest of the file has been checked, in file order, so later entries of a key
    // arrive after earlier ones.
    on_entry(e);
    pos += entry->size;
  }
  result.valid_end = pos;
  if (cut) {
    // `pos` still points at the start of the damaged entry: a 1000-byte file damaged at 940 loses
    // 60 bytes and ends at 940.
    result.truncated = *size - pos;
    if (durable_end) {
      utils::log::warn(kScope,
                       "Value log %s: cutting %" PRIu64 " bytes past its durable end %" PRIu64
                       " at offset %" PRIu64 " (never synced; the write-ahead log restores them)",
                       path.c_str(), result.truncated, *durable_end, pos);
    } else {
      utils::log::warn(kScope,
                       "Value log %s: cutting %" PRIu64 " bytes of a torn write at offset %" PRIu64,
                       path.c_str(), result.truncated, pos);
    }
    ORV_TRY(file->truncate(pos));
    changed = true;
  }
  // One sync covers both completed retirements and the truncation; an untouched file skips it.
  if (changed) ORV_TRY(file->sync());
  ORV_TRY(file->close());
  return result;
}

// Entries may come in any order. With number 7 both live at offset 100 and retired at 300, the
// result is offset 100 whichever is added first. Between two live entries with equal numbers, the
// first one added stays.
void LatestEntries::add(const ScannedEntry& entry) {
  // Counts retired and superseded entries too, so the maximum can exceed the number of every live
  // entry.
  max_lsn_ = std::max(max_lsn_, entry.lsn);
  auto [it, inserted] =
      newest_.try_emplace(entry.key, Newest{entry.lsn, entry.offset, entry.tombstone});
  if (inserted) return;
  Newest& cur = it->second;
  if (entry.lsn > cur.lsn || (entry.lsn == cur.lsn && cur.tombstone && !entry.tombstone)) {
    cur = Newest{entry.lsn, entry.offset, entry.tombstone};
  }
}

std::vector<std::pair<u128, uint64_t>> LatestEntries::liveSorted() const {
  std::vector<std::pair<u128, uint64_t>> out;
  out.reserve(newest_.size());
  for (const auto& [key, n] : newest_) {
    // Retired keys are dropped only here: during collection their tombstone has to stay in the map
    // to outrank older live entries of the same key.
    if (!n.tombstone) out.emplace_back(key, n.offset);
  }
  // Keys are unique in the map, so the pair comparison never gets as far as the offset.
  std::sort(out.begin(), out.end());
  return out;
}

Result<bool> fileExists(const std::string& path) {
  auto f = File::open(path, OpenMode::ReadOnly);
  if (f) return true;
  if (f.error() == Error::FileNotFound) return false;
  return fail(f.error());
}

Result<bptree::Index<u128, uint64_t>> openIndex(const bptree::IndexConfig& config,
                                                ::common::metrics::EngineMetrics& metrics,
                                                DirtyMarker& marker) {
  auto exists = fileExists(config.dir_path + "/" + config.file_name + ".idx");
  if (!exists) return fail(exists.error());
  // Must precede init, which creates the file. If init then fails, the marker stays on disk and
  // the next start knows not to read the half-made file.
  if (!*exists) ORV_TRY(marker.set());
  auto index = bptree::Index<u128, uint64_t>::init(config, metrics);
  if (!index) return fail(index.error());
  // A new file's pages and name are durable once init returns.
  if (!*exists) ORV_TRY(marker.clear());
  return index;
}

// Leaves the marker alone: the caller has to keep it set until this returns successfully, because
// a failure midway leaves a partial index or none.
Result<bptree::Index<u128, uint64_t>> rebuildIndex(
    const bptree::IndexConfig& config, ::common::metrics::EngineMetrics& metrics,
    const std::vector<std::pair<u128, uint64_t>>& entries) {
  const std::string path = config.dir_path + "/" + config.file_name + ".idx";
  // A missing file is fine, as after an earlier attempt that stopped right after the removal. Any
  // other failure stops here, before init could open the old pages.
  if (auto r = ::common::file_io::removeFile(path); !r && r.error() != Error::FileNotFound) {
    return fail(r.error());
  }
  auto index = bptree::Index<u128, uint64_t>::init(config, metrics);
  if (!index) return fail(index.error());
  for (const auto& [key, offset] : entries) ORV_TRY(index->insert(key, offset));
  ORV_TRY(index->flush());
  utils::log::info(kScope, "Rebuilt index %s with %zu keys", path.c_str(), entries.size());
  return index;
}

}  // namespace storage::index_rebuild
