#pragma once
// A document store in a temporary directory, driven the way the engine
// drives it: every change takes the next log sequence number, is appended
// to the write-ahead log and then handed to the store.

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/src/common/common.h"
#include "db/src/common/config.h"
#include "db/src/common/metrics.h"
#include "db/src/durability/write_ahead_log.h"
#include "db/src/storage/db.h"
#include "lib/utils/error.h"

namespace storage::db::testing {

using u128 = utils::coding::u128;
using ::common::common::Entry;
using ::common::common::LogRecord;
using ::common::common::OpKind;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-db-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Settings small enough that flushes happen after a few documents.
inline ::common::config::Config smallConfig(const std::string& base) {
  ::common::config::Config c;
  c.base_dir = base;
  c.paths.vlog = base + "/logs";
  c.paths.wal = base + "/wals";
  c.paths.index = base + "/indexes";
  c.buffers.memtable = 16 * 1024;
  c.buffers.vlog = 64 * 1024;
  c.buffers.wal = 64 * 1024;
  c.durability.flush_interval_in_ms = 0;
  c.file_sizes.vlog = uint64_t{1} << 30;
  c.file_sizes.wal = 1 << 20;
  c.index.primary.pool_size = 64;
  c.index.secondary.pool_size = 64;
  return c;
}

// A document key: store id, document type 4, value-log id, then `n`.
inline u128 docKey(uint16_t store_id, uint64_t n, uint8_t vlog_id = 0) {
  return u128{store_id} << 112 | u128{4} << 104 | u128{vlog_id} << 96 | n;
}

class StoreHarness {
 public:
  explicit StoreHarness(::common::config::Config config) : config_(std::move(config)) {}
  ~StoreHarness() { db_.reset(); }

  [[nodiscard]] utils::Result<void> open() {
    durability::write_ahead_log::WalConfig w;
    w.dir_path = config_.paths.wal;
    w.max_file_size = config_.file_sizes.wal;
    w.max_buffer_size = config_.buffers.wal;
    w.flush_interval_in_ms = config_.durability.flush_interval_in_ms;
    w.log_archive_enabled = config_.durability.log_archive.enabled;
    w.log_archive_dest_path = config_.durability.log_archive.dest_path;
    auto wal = durability::write_ahead_log::WriteAheadLog::init(w, &metrics_);
    if (!wal) return utils::fail(wal.error());
    auto db = Db::open(config_, std::move(*wal), metrics_, options_);
    if (!db) return utils::fail(db.error());
    db_ = std::move(*db);
    return {};
  }
  // Closes without flushing the memtable, as a crash would leave it.
  void close() { db_.reset(); }
  [[nodiscard]] utils::Result<void> reopen() {
    close();
    return open();
  }

  [[nodiscard]] utils::Result<uint64_t> insert(u128 key, std::string_view value) {
    auto lsn = appendLog(key, value, OpKind::Insert);
    if (!lsn) return lsn;
    ORV_TRY(db_->post(Entry{key, *lsn, value, 1, OpKind::Insert}));
    return lsn;
  }
  [[nodiscard]] utils::Result<uint64_t> update(u128 key, std::string_view value) {
    auto lsn = appendLog(key, value, OpKind::Update);
    if (!lsn) return lsn;
    ORV_TRY(db_->put(*lsn, key, value, 2));
    return lsn;
  }
  [[nodiscard]] utils::Result<uint64_t> remove(u128 key) {
    auto lsn = appendLog(key, {}, OpKind::Delete);
    if (!lsn) return lsn;
    ORV_TRY(db_->del(*lsn, key, 3));
    return lsn;
  }
  [[nodiscard]] utils::Result<uint64_t> logSequence(std::string_view name, int64_t value) {
    std::string payload(4 + name.size() + 8, '\0');
    const uint32_t n = static_cast<uint32_t>(name.size());
    std::memcpy(payload.data(), &n, 4);
    std::memcpy(payload.data() + 4, name.data(), name.size());
    std::memcpy(payload.data() + 4 + name.size(), &value, 8);
    return appendLog(0, payload, OpKind::Sequence);
  }

  Db& db() { return *db_; }
  bool isOpen() const { return db_ != nullptr; }
  ::common::config::Config& config() { return config_; }
  // Options for every later open (start-up hooks such as loading the
  // secondary indexes recorded in the catalog).
  DbOptions& options() { return options_; }
  ::common::metrics::EngineMetrics& metrics() { return metrics_; }

 private:
  // Appends a record under the next log sequence number.
  utils::Result<uint64_t> appendLog(u128 key, std::string_view value, OpKind kind) {
    auto& wal = db_->wal();
    const uint64_t lsn = wal.incrementLSN();
    ORV_TRY(wal.append(LogRecord{key, lsn, value, 1, kind}));
    return lsn;
  }

  ::common::config::Config config_;
  ::common::metrics::EngineMetrics metrics_;
  DbOptions options_;
  std::unique_ptr<Db> db_;
};

}  // namespace storage::db::testing
