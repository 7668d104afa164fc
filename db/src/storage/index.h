#pragma once
// Typed index files over the B+tree.
//
//   Index<u128, uint64_t>          document key -> value-log offset (the
//                                  primary index and the catalog's index)
//   Index<std::string_view, void>  byte-string keys without values (the
//                                  secondary indexes)
//
// Each index owns its tree, buffer pool and file dir_path/file_name.idx.
// Inside the tree a u128 key is its 16 bytes in big-endian order (so byte
// order is numeric order and a key prefix, such as a store's key range, is
// one contiguous run), a u64 value is 8 bytes little-endian, and a byte key
// is stored as it is with an empty value.
//
// Every operation counts itself into the `index` group of the engine
// metrics, whatever its outcome: inserts, searches, updates and flushes with
// their latencies, deletes and range scans by count only.
//
// flush() returns once the file holds every page, the free-page chain and a
// header naming the current root, and all of it is on stable storage.
// Destroying an index writes everything back the same way, without
// reporting errors.
//
// Thread-safety: searches and iterators may run on many threads at once
// while no change runs; a change (insert, update, del, flush) needs the
// index to itself. The caller's latches provide both. The metric additions
// are atomic, so indexes on different threads may share one metrics record.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/src/common/metrics.h"
#include "db/src/storage/bptree.h"
#include "db/src/storage/page_io.h"
#include "lib/utils/coding.h"
#include "lib/utils/error.h"

namespace storage::bptree {

using u128 = utils::coding::u128;

struct IndexConfig {
  // Directory holding the file.
  std::string dir_path;
  // File name without the ".idx" suffix, e.g. "primary".
  std::string file_name;
  // File system to use; null means defaultIo().
  Io* io = nullptr;
  // Buffer-pool frames (64 KiB each); at least PagePool::kMinPoolSize.
  uint32_t pool_size = 0;
};

// What the two index kinds share: the file, its tree and the metrics.
class IndexFile {
 public:
  IndexFile(IndexFile&&) noexcept = default;
  IndexFile& operator=(IndexFile&&) noexcept = default;

  // Writes the tree's header and free chain and every dirty page, then
  // syncs the file. Returns the first error.
  [[nodiscard]] utils::Result<void> flush();

  BPlusTree& tree() { return *tree_; }
  // dir_path + "/" + file_name + ".idx".
  const std::string& path() const { return path_; }

 protected:
  IndexFile(std::unique_ptr<BPlusTree> tree, std::string path,
            common::metrics::EngineMetrics& metrics)
      : tree_(std::move(tree)), path_(std::move(path)), metrics_(&metrics) {}

  // Opens (or creates) the file and its tree. Fails with ZeroSizedPool,
  // PoolTooSmall, InvalidDbFile, InvalidMagic, UnsupportedVersion,
  // PageSizeMismatch or a file error, leaving nothing open.
  [[nodiscard]] static utils::Result<std::pair<std::unique_ptr<BPlusTree>, std::string>> openTree(
      const IndexConfig& config);

  common::metrics::IndexMetrics& metrics() { return metrics_->index; }
  utils::Result<void> insertBytes(std::string_view key, std::string_view value);
  utils::Result<void> deleteBytes(std::string_view key);

  std::unique_ptr<BPlusTree> tree_;
  std::string path_;
  common::metrics::EngineMetrics* metrics_;
};

template <typename K, typename V>
class Index;

// Document key -> value-log offset.
template <>
class Index<u128, uint64_t> : public IndexFile {
 public:
  using KeySlice = std::array<uint8_t, 16>;

  // Opens or creates config.dir_path/config.file_name.idx; see openTree for
  // the errors. `metrics` must outlive the index.
  [[nodiscard]] static utils::Result<Index> init(const IndexConfig& config,
                                                 common::metrics::EngineMetrics& metrics);

  // Fails with KeyAlreadyExists when the key is present.
  [[nodiscard]] utils::Result<void> insert(u128 key, uint64_t offset);
  // The offset stored under `key`, or nothing.
  [[nodiscard]] utils::Result<std::optional<uint64_t>> search(u128 key);
  // Overwrites the offset of a present key; KeyNotFound otherwise.
  [[nodiscard]] utils::Result<void> update(u128 key, uint64_t offset);
  // KeyNotFound for an absent key.
  [[nodiscard]] utils::Result<void> del(u128 key);

  [[nodiscard]] utils::Result<Iterator> iterator() { return tree_->iterator(); }
  [[nodiscard]] utils::Result<PrefetchIterator> prefetchIterator() {
    return tree_->prefetchIterator();
  }
  // The entries whose keys are greater than `key`.
  [[nodiscard]] utils::Result<PrefetchIterator> prefetchIteratorAfter(u128 key);
  // The last key below `bound` (the last key of all when absent), or
  // nothing; see BPlusTree::lastKeyBefore. InvalidDbFile for a cell too
  // short to be a key of this index.
  [[nodiscard]] utils::Result<std::optional<u128>> lastKeyBefore(std::optional<u128> bound);
  // The entries from `start` up to and including `end` (to the last entry
  // when absent).
  [[nodiscard]] utils::Result<RangeIterator> rangeScan(u128 start, std::optional<u128> end);

  // The 16-byte big-endian form the tree stores.
  static KeySlice toKeySlice(u128 key);
  static std::string_view view(const KeySlice& slice) {
    return std::string_view(reinterpret_cast<const char*>(slice.data()), slice.size());
  }
  // The key and offset of an iterator cell; nothing when the cell is too
  // short to hold them (such cells are not entries of this index).
  static std::optional<std::pair<u128, uint64_t>> decodeCell(const Cell& cell);

 private:
  Index(std::unique_ptr<BPlusTree> tree, std::string path,
        common::metrics::EngineMetrics& metrics)
      : IndexFile(std::move(tree), std::move(path), metrics) {}
};

// Byte-string keys without values.
template <>
class Index<std::string_view, void> : public IndexFile {
 public:
  // As Index<u128, uint64_t>::init.
  [[nodiscard]] static utils::Result<Index> init(const IndexConfig& config,
                                                 common::metrics::EngineMetrics& metrics);

  // Fails with KeyAlreadyExists when present, ZeroLengthKey for an empty
  // key and KeyTooLarge for a key longer than kMaxEntryFootprint allows.
  [[nodiscard]] utils::Result<void> insert(std::string_view key) { return insertBytes(key, {}); }
  // KeyNotFound for an absent key.
  [[nodiscard]] utils::Result<void> del(std::string_view key) { return deleteBytes(key); }

  // Scan with tree().rangeScan(start, end).

 private:
  Index(std::unique_ptr<BPlusTree> tree, std::string path,
        common::metrics::EngineMetrics& metrics)
      : IndexFile(std::move(tree), std::move(path), metrics) {}
};

}  // namespace storage::bptree
