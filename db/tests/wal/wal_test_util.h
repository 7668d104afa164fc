#pragma once
// Shared pieces of the write-ahead-log tests: a log configuration over a
// temporary directory with a clock the test controls, and record helpers.

#include <cstdint>
#include <memory>
#include <string>

#include "db/src/durability/write_ahead_log.h"
#include "db/tests/wal/temp_dir.h"

namespace orv_test {

using common::common::Key;
using common::common::LogRecord;
using common::common::OpKind;
using durability::write_ahead_log::WalConfig;
using durability::write_ahead_log::WriteAheadLog;

// The value a test writes under `lsn`, so that a reader can check any record
// it finds without remembering what was written.
inline std::string valueFor(uint64_t lsn, size_t size) {
  std::string v(size, '\0');
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<char>((lsn * 31 + i * 7) & 0xff);
  return v;
}

inline Key keyFor(uint64_t lsn) { return (static_cast<Key>(lsn) << 64) | (lsn * 0x9e3779b9ull); }

inline LogRecord record(uint64_t lsn, std::string_view value, OpKind kind = OpKind::Insert) {
  LogRecord r;
  r.key = keyFor(lsn);
  r.lsn = lsn;
  r.value = value;
  r.timestamp = static_cast<int64_t>(lsn) * 1000;
  r.kind = kind;
  return r;
}

struct WalFixture {
  TempDir dir;
  int64_t now = 1'000'000;
  common::metrics::EngineMetrics metrics;

  WalConfig config(uint64_t max_file_size = 1 << 20, uint64_t max_buffer_size = 64 << 10,
                   int64_t interval_ms = 1000) const {
    WalConfig c;
    c.dir_path = dir.path() + "/wals";
    c.max_file_size = max_file_size;
    c.max_buffer_size = max_buffer_size;
    c.flush_interval_in_ms = interval_ms;
    c.now_ms = [this] { return now; };
    return c;
  }

  std::unique_ptr<WriteAheadLog> open(const WalConfig& c) {
    auto wal = WriteAheadLog::init(c, &metrics);
    return wal ? std::move(*wal) : nullptr;
  }

  std::string walFile(uint64_t seq) const {
    std::string digits = std::to_string(seq);
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    return dir.path() + "/wals/" + digits + ".wal";
  }

  // Takes the next LSN and appends a record of `size` value bytes under it.
  utils::Result<uint64_t> appendNext(WriteAheadLog& wal, size_t size) {
    const uint64_t lsn = wal.incrementLSN();
    const std::string v = valueFor(lsn, size);
    ORV_TRY(wal.append(record(lsn, v)));
    return lsn;
  }

  uint64_t fsyncs() const { return metrics.wal.total_fsyncs.load(); }
};

}  // namespace orv_test
