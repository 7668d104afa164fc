#include "db/src/exim/store_scan.h"

#include <mutex>

#include "db/src/common/keygen.h"
#include "db/src/storage/query_helpers.h"

namespace exim {

using utils::Result;
using utils::fail;

namespace {
// Index entries taken per hold of the index leaf lock.
constexpr size_t kBatch = 256;
}  // namespace

StoreScan::StoreScan(storage::db::Db& db, uint16_t store_id,
                     const storage::query_engine::ParsedQuery* filter)
    : db_(db), store_id_(store_id), filter_(filter) {}

StoreScan::~StoreScan() {
  // The iterator pins index pages: release it under the leaf lock.
  std::lock_guard leaf(db_.primaryIndexMutex());
  it_.reset();
}

Result<void> StoreScan::refill() {
  batch_.clear();
  batch_pos_ = 0;
  std::lock_guard leaf(db_.primaryIndexMutex());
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
      auto* log = db_.vlog(static_cast<uint16_t>(
          ::common::keygen::KeyGen::extractMetadata(key).vlog_id));
      if (log == nullptr) {
        ++counts_.skipped_vlog;
        continue;
      }
      auto entry = log->get(offset);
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
    if (filter_ != nullptr && !storage::query_helpers::matchesAllPredicates(doc, *filter_)) {
      continue;
    }
    return std::make_pair(key, doc);
  }
}

}  // namespace exim
