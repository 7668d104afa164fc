#include "db/src/exim/store_scan.h"

#include <fcntl.h>
#include <unistd.h>


#include "db/src/common/constants.h"
#include "db/src/common/keygen.h"
#include "lib/utils/coding.h"
#include "db/src/query/query_helpers.h"

namespace exim {

using utils::Result;
using utils::fail;

namespace {
// Index entries taken per hold of the index leaf lock.
constexpr size_t kBatch = 256;
constexpr size_t kWindow = 1 << 20;
namespace k = ::common::constants;
}  // namespace

utils::Result<::common::common::VlogEntry> StoreScan::readEntry(uint16_t id,
                                                               storage::vlog::ValueLog& log,
                                                               uint64_t offset) {
  // Entries in the write buffer are not in the file yet.
  const uint64_t file_end = log.offset() - log.buffered();
  if (offset < k::kVlogHeaderSize || offset + k::kVlogEntryOverhead > file_end) {
    return log.get(offset);
  }
  auto [it, fresh] = windows_.try_emplace(id);
  Window& w = it->second;
  if (fresh) {
    const int fd = ::open(log.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return log.get(offset);
    w.fd = Fd(fd);
  }
  auto load = [&](uint64_t at, uint64_t n) -> bool {
    w.bytes.resize(n);
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(w.fd.get(), w.bytes.data() + done, n - done,
                                  static_cast<off_t>(at + done));
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    w.bytes.resize(done);
    w.start = at;
    return done == n;
  };
  auto covers = [&](uint64_t at, uint64_t n) {
    return at >= w.start && at + n <= w.start + w.bytes.size();
  };
  if (!covers(offset, storage::vlog::kEntryHeadSize) &&
      !load(offset, std::min<uint64_t>(kWindow, file_end - offset))) {
    return utils::fail(utils::Error::UnexpectedEof);
  }
  const auto* head = reinterpret_cast<const uint8_t*>(w.bytes.data() + (offset - w.start));
  // The length comes from disk: it must stay inside the file.
  const auto size = storage::vlog::entrySize({head, storage::vlog::kEntryHeadSize},
                                             file_end - offset);
  if (!size) return utils::fail(utils::Error::ChecksumMismatch);
  const uint64_t want = std::max<uint64_t>(*size, std::min<uint64_t>(kWindow, file_end - offset));
  if (!covers(offset, *size) && !load(offset, want)) {
    return utils::fail(utils::Error::UnexpectedEof);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(w.bytes.data() + (offset - w.start));
  return storage::vlog::readEntry(std::span<const uint8_t>(bytes, *size));
}

StoreScan::StoreScan(storage::db::Db& db, uint16_t store_id,
                     const query::query_engine::ParsedQuery* filter)
    : db_(db), store_id_(store_id) {
  if (filter != nullptr) match_.emplace(*filter);
  db_.assertReadLock();
}

StoreScan::~StoreScan() {
  // The iterator pins index pages: release it under the leaf latch.
  utils::sync::ReaderLock leaf(db_.leafLatch());
  it_.reset();
}

Result<void> StoreScan::refill() {
  batch_.clear();
  batch_pos_ = 0;
  utils::sync::ReaderLock leaf(db_.leafLatch());
  if (!it_) {
    const auto range = ::common::keygen::KeyGen::storeKeyRange(store_id_);
    auto it = db_.primaryIndex().rangeScan(range.min, range.max);
    if (!it) return fail(it.error());
    it_.emplace(std::move(*it));
  }
  while (batch_.size() < kBatch) {
    auto cell = it_->next();
    if (!cell) return fail(cell.error());
    if (!*cell) {
      index_done_ = true;
      break;
    }
    ++counts_.cells;
    auto entry = storage::db::PrimaryIndex::decodeCell(**cell);
    if (!entry ||
        ::common::keygen::KeyGen::extractMetadata(entry->first).store_id != store_id_) {
      ++counts_.skipped_key;
      continue;
    }
    batch_.push_back(*entry);
  }
  return {};
}

Result<std::optional<std::pair<Key, std::string_view>>> StoreScan::next() {
  while (true) {
    if (batch_pos_ == batch_.size()) {
      if (index_done_) return std::nullopt;
      ORV_TRY(refill());
      continue;
    }
    const auto [key, offset] = batch_[batch_pos_++];
    std::string_view doc;
    // A version written after the export's flush waits in the memtable.
    if (const auto* e = db_.memtable().newest(key)) {
      if (e->kind == ::common::common::OpKind::Delete || e->value.empty()) {
        ++counts_.skipped_tomb;
        continue;
      }
      doc_.assign(e->value);
      doc = doc_;
    } else {
      const auto vlog_id =
          static_cast<uint16_t>(::common::keygen::KeyGen::extractMetadata(key).vlog_id);
      // The flush task may append to a value log meanwhile: reads hold the
      // leaf latch shared, as every reader of the value logs does.
      utils::sync::ReaderLock leaf(db_.leafLatch());
      auto* log = db_.vlog(vlog_id);
      if (log == nullptr) {
        ++counts_.skipped_vlog;
        continue;
      }
      auto entry = readEntry(vlog_id, *log, offset);
      if (!entry) {
        ++counts_.skipped_get;
        continue;
      }
      if (entry->tombstone) {
        ++counts_.skipped_tomb;
        continue;
      }
      entry_ = std::move(*entry);
      doc = entry_->value;
    }
    if (match_ && !match_->matches(doc)) {
      continue;
    }
    return std::make_pair(key, doc);
  }
}

}  // namespace exim
