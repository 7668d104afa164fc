/*
 * Opens B+tree files and turns typed keys and offsets into the byte strings the tree orders and
 * stores. An opened file becomes a page pool, then a tree that takes over the pool, then an index
 * holding the tree, its path and a pointer to the shared metrics. Numeric keys are converted on
 * the way in and back on the way out, while byte-string keys reach the tree unchanged. Inserts and
 * deletes of both index kinds go through the same timed helpers.
 */
#include "db/src/storage/index.h"

namespace storage::bptree {

using common::metrics::IndexOperation;
using utils::Error;
using utils::Result;
using utils::fail;
namespace coding = utils::coding;

namespace {

// The view borrows the caller's array, which must therefore outlive the tree call. Taking the
// array by reference fixes its length at 8 when compiling.
std::string_view valueView(const uint8_t (&bytes)[8]) {
  return std::string_view(reinterpret_cast<const char*>(bytes), 8);
}

}  // namespace

// ---------------------------------------------------------------------------
// IndexFile

Result<std::pair<std::unique_ptr<BPlusTree>, std::string>> IndexFile::openTree(
    const IndexConfig& config) {
  std::string path = config.dir_path + "/" + config.file_name + ".idx";
  Io& io = config.io != nullptr ? *config.io : defaultIo();
  auto pool = PagePool::open(io, path, config.pool_size);
  if (!pool) return std::unexpected(pool.error());
  auto tree = BPlusTree::open(std::move(*pool));
  if (!tree) return std::unexpected(tree.error());
  return std::make_pair(std::move(*tree), std::move(path));
}

Result<void> IndexFile::flush() {
  const auto timer = metrics().start();
  // The order matters: the tree's header and free chain must be written before the pages are
  // flushed, and the sync comes last to cover them all. Each step runs only if the one before
  // succeeded, and the timer stops either way.
  auto r = tree_->shutdown();
  if (r) r = tree_->pool().flushAllPages();
  // The write-ahead log's checkpoint treats a flushed index as durable.
  if (r) r = tree_->pool().sync();
  metrics().stop(IndexOperation::Flush, timer);
  return r;
}

Result<void> IndexFile::insertBytes(std::string_view key, std::string_view value) {
  const auto timer = metrics().start();
  auto r = tree_->insert(key, value);
  metrics().stop(IndexOperation::Insert, timer);
  return r;
}

Result<void> IndexFile::deleteBytes(std::string_view key) {
  const auto timer = metrics().start();
  auto r = tree_->del(key);
  metrics().stop(IndexOperation::Delete, timer);
  return r;
}

// ---------------------------------------------------------------------------
// Index<u128, uint64_t>

using U128Index = Index<u128, uint64_t>;

Result<U128Index> U128Index::init(const IndexConfig& config,
                                  common::metrics::EngineMetrics& metrics) {
  auto opened = openTree(config);
  if (!opened) return std::unexpected(opened.error());
  return U128Index(std::move(opened->first), std::move(opened->second), metrics);
}

U128Index::KeySlice U128Index::toKeySlice(u128 key) {
  KeySlice out;
  // Fills from the last byte backwards, taking the lowest eight bits each time. Key 0x0102 ends in
  // the bytes 01 02 and key 0x00ff in 00 ff, so a byte-by-byte comparison puts 0x00ff first, as
  // the numbers do; with the low byte first the two would swap.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(key);
    key >>= 8;
  }
  return out;
}

namespace {

// The key of the 16-byte big-endian form the tree stores. REQUIRES: at
// least 16 bytes.
u128 keyOfSlice(std::string_view bytes) {
  u128 key = 0;
  // The cast to uint8_t is needed where char is signed: a byte such as 0x80 would otherwise widen
  // to a negative number and set all the higher bits of the key.
  for (size_t i = 0; i < 16; ++i) key = key << 8 | static_cast<uint8_t>(bytes[i]);
  return key;
}

}  // namespace

std::optional<std::pair<u128, uint64_t>> U128Index::decodeCell(const Cell& cell) {
  // The sizes are checked before decoding because both decoders read a fixed number of bytes. A
  // longer cell passes, and its extra bytes are ignored.
  if (cell.key.size() < 16 || cell.value.size() < 8) return std::nullopt;
  return std::make_pair(
      keyOfSlice(cell.key),
      coding::decodeFixed<uint64_t>(reinterpret_cast<const uint8_t*>(cell.value.data())));
}

Result<void> U128Index::insert(u128 key, uint64_t offset) {
  uint8_t value[8];
  coding::encodeFixed<uint64_t>(value, offset);
  // The temporary key slice lives until the end of this full expression, so the view of it stays
  // valid during the call.
  return insertBytes(view(toKeySlice(key)), valueView(value));
}

Result<std::optional<uint64_t>> U128Index::search(u128 key) {
  const auto timer = metrics().start();
  const KeySlice slice = toKeySlice(key);
  auto found = tree_->searchCopy(view(slice));
  // Starts as a success without a value, so an absent key is reported as nothing found, not as an
  // error.
  Result<std::optional<uint64_t>> r = std::optional<uint64_t>();
  if (!found) {
    r = std::unexpected(found.error());
  } else if (*found) {
    // This index only ever stores 8-byte values; anything shorter is not
    // one of its entries.
    if ((*found)->size() < 8) {
      r = fail(Error::InvalidDbFile);
    } else {
      r = coding::decodeFixed<uint64_t>(reinterpret_cast<const uint8_t*>((*found)->data()));
    }
  }
  metrics().stop(IndexOperation::Search, timer);
  return r;
}

Result<void> U128Index::update(u128 key, uint64_t offset) {
  const auto timer = metrics().start();
  uint8_t value[8];
  coding::encodeFixed<uint64_t>(value, offset);
  auto r = tree_->update(view(toKeySlice(key)), valueView(value));
  metrics().stop(IndexOperation::Update, timer);
  return r;
}

Result<void> U128Index::del(u128 key) { return deleteBytes(view(toKeySlice(key))); }

Result<PrefetchIterator> U128Index::prefetchIteratorAfter(u128 key) {
  return tree_->prefetchIteratorAfter(view(toKeySlice(key)));
}

Result<std::optional<u128>> U128Index::lastKeyBefore(std::optional<u128> bound) {
  // Declared outside the condition so that the bytes still exist when the tree call below reads
  // the view of them.
  std::optional<KeySlice> slice;
  if (bound) slice = toKeySlice(*bound);
  ORV_ASSIGN_OR_RETURN(const auto found,
                       tree_->lastKeyBefore(slice ? std::optional(view(*slice)) : std::nullopt));
  if (!found) return std::optional<u128>();
  // keyOfSlice reads 16 bytes unchecked, so a shorter key must be refused first.
  if (found->size() < 16) return fail(Error::InvalidDbFile);
  return std::optional(keyOfSlice(*found));
}

Result<RangeIterator> U128Index::rangeScan(u128 start, std::optional<u128> end) {
  // The timer covers setting up the scan, not the caller's later steps through the iterator.
  const auto timer = metrics().start();
  const KeySlice start_slice = toKeySlice(start);
  std::optional<KeySlice> end_slice;
  if (end) end_slice = toKeySlice(*end);
  auto r = tree_->rangeScan(view(start_slice),
                            end_slice ? std::optional<std::string_view>(view(*end_slice))
                                      : std::nullopt);
  metrics().stop(IndexOperation::RangeScan, timer);
  return r;
}

// ---------------------------------------------------------------------------
// Index<std::string_view, void>

using BytesIndex = Index<std::string_view, void>;

Result<BytesIndex> BytesIndex::init(const IndexConfig& config,
                                    common::metrics::EngineMetrics& metrics) {
  auto opened = openTree(config);
  if (!opened) return std::unexpected(opened.error());
  return BytesIndex(std::move(opened->first), std::move(opened->second), metrics);
}

}  // namespace storage::bptree
