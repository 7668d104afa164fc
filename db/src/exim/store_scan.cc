#include "db/src/exim/store_scan.h"

#include <fcntl.h>
#include <unistd.h>


#include "db/src/common/constants.h"
#include "db/src/common/keygen.h"
#include "db/src/storage/key_util.h"
#include "lib/bson/document.h"
#include "lib/utils/coding.h"
#include "lib/utils/log.h"
#include "db/src/query/query_helpers.h"

namespace exim {

using utils::Result;
using utils::fail;

namespace {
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

StoreScan::StoreScan(storage::db::Db& db, const ReadStep& read, uint16_t store_id,
                     const query::query_engine::ParsedQuery* filter, std::string* why)
    : db_(db), read_(read), store_id_(store_id), why_(why) {
  if (filter != nullptr) match_.emplace(*filter);
  const auto range = ::common::keygen::KeyGen::storeKeyRange(store_id_);
  from_ = range.min;
  to_ = range.max;
}

bool StoreScan::keep(Key key, std::string_view doc) {
  // Stored before the write paths refused such documents: no writer can
  // render it whole, nor can the filter tell whether it matches, so the
  // walk stops rather than cut it or pass it over.
  if (auto fault = bson::document::findFault(doc, bson::document::Names::any)) {
    const std::string why = "document " + storage::key_util::toHex(key) +
                            " is not well-formed BSON: " + fault->what + " (byte " +
                            std::to_string(fault->offset) +
                            "); nothing was written (update or delete that document first)";
    utils::log::warn(kScanScope, "export refused: %s", why.c_str());
    if (why_ != nullptr) *why_ = why;
    failed_ = fault->error;
    return false;
  }
  if (match_ && !match_->matches(doc)) return true;
  batch_.emplace_back(key, doc);
  batch_bytes_ += doc.size();
  return batch_bytes_ < kStepBytes;
}

Result<void> StoreScan::refill() {
  batch_.clear();
  batch_bytes_ = 0;
  batch_pos_ = 0;
  while (batch_.empty() && from_) {
    // Between two steps a value log may have been written to, an entry
    // retired in place: no window outlives its step.
    windows_.clear();
    // The key at which the step stopped for the bytes it holds.
    std::optional<Key> full;
    auto fresh = [&](const ::common::common::Entry& e) {
      ++counts_.cells;
      if (keep(e.key, e.value)) return true;
      full = e.key;
      return false;
    };
    auto stored = [&](Key key, uint64_t offset) -> Result<bool> {
      ++counts_.cells;
      const auto vlog_id =
          static_cast<uint16_t>(::common::keygen::KeyGen::extractMetadata(key).vlog_id);
      // The flush task may append to a value log meanwhile: reads hold the
      // leaf latch shared, as every reader of the value logs does.
      utils::sync::ReaderLock leaf(db_.leafLatch());
      auto* log = db_.vlog(vlog_id);
      if (log == nullptr) {
        ++counts_.skipped_vlog;
        return true;
      }
      auto entry = readEntry(vlog_id, *log, offset);
      if (!entry) {
        ++counts_.skipped_get;
        return true;
      }
      if (entry->tombstone) {
        ++counts_.skipped_tomb;
        return true;
      }
      if (keep(key, entry->value)) return true;
      full = key;
      return false;
    };
    auto next = read_(store_id_, *from_, to_, fresh, stored);
    if (!next) return fail(next.error());
    if (failed_) return fail(*failed_);
    from_ = *next;
    if (full) from_ = *full < to_ ? std::optional<Key>(*full + 1) : std::nullopt;
  }
  return {};
}

Result<std::optional<std::pair<Key, std::string_view>>> StoreScan::next() {
  if (batch_pos_ == batch_.size()) {
    ORV_TRY(refill());
    if (batch_.empty()) return std::nullopt;
  }
  const auto& [key, doc] = batch_[batch_pos_++];
  return std::make_pair(key, std::string_view(doc));
}

}  // namespace exim
