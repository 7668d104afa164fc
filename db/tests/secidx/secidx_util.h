#pragma once
// Shared fixtures of the secondary-index, backup and garbage-collection
// tests: documents built field by field, a small store of value logs with
// a primary index written directly (without the document store), and a
// capture of the log lines.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "db/src/common/metrics.h"
#include "db/src/storage/index.h"
#include "db/src/storage/vlog.h"
#include "db/tests/db/db_test_util.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/utils/coding.h"

namespace secidx_test {

using u128 = utils::coding::u128;
using PrimaryIndex = storage::bptree::Index<u128, uint64_t>;

// The store the tests' documents and indexes belong to.
inline constexpr uint16_t kStore = 101;

// A document {"<name>": value} for the BSON kinds the tests need: int32,
// int64, double, string, bool; `path` may be dotted ("a.b"), which nests.
using FieldInit = std::variant<int32_t, int64_t, double, std::string, bool>;
std::string doc(std::string_view path, const FieldInit& value);
// A document with one int64 "n" and a filler string of `pad` bytes.
std::string paddedDoc(int64_t n, size_t pad);

// Value logs <id>.vlog under dir/logs and the primary index under
// dir/indexes/primary.idx, written directly.
class MiniStore {
 public:
  explicit MiniStore(std::string base);

  std::string vlogDir() const { return base_ + "/logs"; }
  std::string indexDir() const { return base_ + "/indexes"; }
  const std::string& base() const { return base_; }

  storage::vlog::ValueLog& vlog(uint16_t id);
  // The slot holding log `id` (opened when needed).
  std::unique_ptr<storage::vlog::ValueLog>& vlogSlot(uint16_t id);
  PrimaryIndex& primary() { return *primary_; }
  common::metrics::EngineMetrics& metrics() { return metrics_; }

  // Appends a live document and points the primary index at it.
  void put(u128 key, std::string_view value, uint64_t lsn);
  // Writes a new version: the old entry retired, the index moved on.
  void update(u128 key, std::string_view value, uint64_t lsn);
  // Retires the document's entry and removes its key from the index.
  void erase(u128 key);
  // Flushes every log and the index.
  void flush();
  // Closes everything (what a process exit would leave on disk).
  void close();
  // The live documents read back through the index, by key.
  std::map<u128, std::string> readAll();

 private:
  std::string base_;
  common::metrics::EngineMetrics metrics_;
  std::map<uint16_t, std::unique_ptr<storage::vlog::ValueLog>> vlogs_;
  std::unique_ptr<PrimaryIndex> primary_;
};

// Opens a primary index file in `dir` named "primary".
std::unique_ptr<PrimaryIndex> openPrimary(const std::string& dir,
                                          common::metrics::EngineMetrics& metrics);
// Opens a value log file.
std::unique_ptr<storage::vlog::ValueLog> openVlog(const std::string& path, uint16_t id,
                                                  common::metrics::EngineMetrics& metrics);

// Makes every later open of `h` open the secondary indexes the catalog
// records, as the engine does at start-up.
void loadIndexesAtOpen(storage::db::testing::StoreHarness& h);

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;

 private:
  orv_test::TempDir dir_;
  int fd_ = -1;
};

}  // namespace secidx_test
