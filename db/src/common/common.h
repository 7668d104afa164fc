#pragma once
// Records shared by the storage engine's layers: the buffered write kept in
// the memtable (Entry), the value-log entry (VlogEntry) and the
// write-ahead-log record (LogRecord), with the record's encoding.
//
// The value-log entry's layout and its one codec are in
// db/src/storage/vlog.h.
//
// Write-ahead-log record, all integers little-endian, n = value length:
//   length u32 (= n + 45) | lsn u64 | key u128 | n u32 | value[n] |
//   timestamp i64 | kind u8 | checksum u64
// The checksum is Wyhash-64 (seed 0) over lsn | key | timestamp | kind |
// value (the two length fields are not covered). A record takes n + 49
// bytes.
//
// Thread-safety: plain values; no shared state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/utils/buffer.h"
#include "lib/utils/coding.h"
#include "lib/utils/error.h"

namespace common::common {

using Key = utils::coding::u128;

// Kind of a change. Written into write-ahead-log records: values are frozen.
enum class OpKind : uint8_t {
  Insert = 0,
  Update = 1,
  Delete = 2,
  Read = 3,  // never logged; the log reader refuses it
  Sequence = 4,
};

// True for the kinds a write-ahead-log record may carry.
bool isLoggableKind(uint8_t kind);

// One buffered write in the memtable. `value` is borrowed: a list that
// stores the entry keeps its own copy. For a delete, `value` holds the
// document as it was before the delete.
struct Entry {
  Key key = 0;
  uint64_t lsn = 0;
  std::string_view value;
  int64_t timestamp = 0;
  OpKind kind = OpKind::Insert;
};

// The value log that new keys are assigned to.
struct CurrentVlog {
  uint64_t offset = 0;
  uint16_t id = 0;
};

// One value-log entry in memory. `value` either borrows the caller's bytes
// (an entry built for writing) or points into bytes the entry owns (an
// entry read back, see storage::vlog::readEntry); moving the entry keeps it
// valid.
struct VlogEntry {
  Key key = 0;
  uint64_t lsn = 0;
  std::string_view value;
  int64_t timestamp = 0;
  bool tombstone = false;

  // Bytes behind `value` when the entry owns them; null when borrowed.
  std::unique_ptr<char[]> value_storage;

  // Encoded size: value length + 49.
  uint64_t size() const;
};

// One change as written to the write-ahead log. `value` is borrowed.
struct LogRecord {
  Key key = 0;
  uint64_t lsn = 0;
  std::string_view value;
  int64_t timestamp = 0;
  OpKind kind = OpKind::Insert;

  // Encoded size: value length + 49.
  uint64_t size() const { return value.size() + 49; }

  // The checksum over lsn | key | timestamp | kind | value; the one place
  // where record checksums are computed.
  uint64_t hash() const;

  // Appends the encoded record. Fails with RecordTooLarge when the value
  // does not fit the record's 32-bit length fields, OutOfMemory when the
  // buffer cannot take it; nothing is appended on failure.
  [[nodiscard]] utils::Result<void> serialize(utils::buffer::Buffer& out) const;

  // Decodes the record at the front of `bytes`. The value borrows from
  // `bytes`. Fails with RecordTooLarge when the length field is above the
  // largest accepted record, InvalidRecordLength when the record is cut
  // short, its length fields disagree or its kind is unknown, and
  // ChecksumMismatch when the checksum differs. Fewer than 4 bytes give
  // UnexpectedEof (the clean end of a file's records).
  [[nodiscard]] static utils::Result<LogRecord> deserialize(std::span<const uint8_t> bytes);
};

}  // namespace common::common
