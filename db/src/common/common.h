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

// Kind of a change shipped to a query node. The values travel in ShipWal
// packets and the replication log's files: frozen. 0 to 2 are the document
// changes, numbered as OpKind numbers them.
enum class ShipKind : uint8_t {
  insert = 0,
  update = 1,
  del = 2,
  create_user = 3,
  create_store = 4,
  create_index = 5,
  drop_user = 6,
  drop_store = 7,
  drop_index = 8,
  user_key = 9,   // the user's new "hash:salt" in `data`, its name in `store_ns`
  user_role = 10,  // the user's new role number as one byte in `data`
  // Sent at login after the command node's data was restored to an earlier
  // point, never kept in the replication log: `lsn` is where the restored
  // data ends, and the query node refuses it while it holds changes above
  // that (changes the command node no longer has). `data` (8 bytes,
  // little-endian) is the newest change of the restored data the command
  // node had handed to replication: a query node holding documents but
  // changes only below it refuses too. Other fields empty.
  position_check = 252,
  // Sent at every login, never kept in the replication log: `lsn` is the
  // highest LSN of a change the command node may have sent the query node
  // (the delivered ones, and the file about to go, whose answer may have
  // been lost). The query node refuses it while it holds a document change
  // numbered above that: one written on it, never sent. Other fields empty.
  pairing_check = 251,
  // Sent at login before the pairing or position check, never kept in the
  // replication log, all fields empty: a query node whose data was restored
  // from a backup (its restore marker) answers ok with what it knows of that
  // (repl_wal::RestoredReport, the Reply's data), any other ok with none,
  // and the command node judges the backup's history against its own branch
  // points. A query node that predates it refuses it as an unknown kind.
  history_check = 250,
  // Sent after a delivered file, never kept in the replication log: the
  // query node makes its write-ahead log durable for every change applied
  // before it. Fields as in the flush marker.
  log_sync = 253,
  flush_marker = 254,
};

// Bytes of a ShipWal packet beyond its namespace and data.
inline constexpr size_t kShipPacketFixedSize = 66;

// The message of a login refused because its key is the one that the
// user's last replicated key change replaced: the command node's
// replication login then takes the key of that change, without a guess.
inline constexpr std::string_view kKeyReplacedMessage = "key replaced by a replicated key change";

// The kind a document change of kind `kind` ships as.
// REQUIRES: kind is Insert, Update or Delete.
constexpr ShipKind shipKindOf(OpKind kind) {
  static_assert(static_cast<uint8_t>(ShipKind::insert) == static_cast<uint8_t>(OpKind::Insert) &&
                static_cast<uint8_t>(ShipKind::update) == static_cast<uint8_t>(OpKind::Update) &&
                static_cast<uint8_t>(ShipKind::del) == static_cast<uint8_t>(OpKind::Delete));
  return static_cast<ShipKind>(kind);
}

// True for the document changes (insert, update, delete).
constexpr bool isDocumentKind(ShipKind kind) {
  return kind == ShipKind::insert || kind == ShipKind::update || kind == ShipKind::del;
}

// One change handed from the engine to replication. Views, valid during the
// hand-off only: the receiver copies what it keeps.
struct ShipRecord {
  // Document key for document changes; the store id (low 16 bits) for
  // store and index creation; 0 otherwise.
  Key doc_id = 0;
  // Namespace, store, index or user name, by kind; empty for the marker.
  std::string_view store_ns;
  // Log sequence number of a document change; for other changes the
  // engine fills in the log's newest LSN when it hands them over.
  uint64_t lsn = 0;
  // The write's time stamp for document changes, the wall clock in Unix
  // milliseconds for schema changes, 0 for the marker.
  int64_t timestamp = 0;
  // The document, the store description, the index or user record (BSON).
  std::string_view data;
  ShipKind op_kind = ShipKind::insert;
};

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
