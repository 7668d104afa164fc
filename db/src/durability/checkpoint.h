#pragma once
// The checkpoint: how far memtable flushes have made the write-ahead log's
// contents durable elsewhere. Stored as the file "CHECKPOINT" in the log's
// directory, as ASCII text with no white space but the one space shown:
//
//   {"file_seq":4, "last_flushed_lsn":1523}
//
// `file_seq` is the log file that was current when the checkpoint was taken
// (0 when there was none): recovery replays it and every later file.
// `last_flushed_lsn` is the log's flushed LSN: recovery keeps only records
// above it. A missing file means {0, 0}.
//
// A save goes through "CHECKPOINT.tmp", which is fsynced and then renamed
// over "CHECKPOINT", so a crash leaves either the old or the new checkpoint,
// never a torn one.
//
// Thread-safety: no state; callers serialise saves into one directory.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace durability::checkpoint {

struct CheckpointRecord {
  uint64_t file_seq = 0;
  uint64_t last_flushed_lsn = 0;

  // The file's text, e.g. {"file_seq":0, "last_flushed_lsn":0}.
  std::string toText() const;

  // Parses a checkpoint's text as one JSON object holding exactly the two
  // members, in either order, with any JSON white space. Fails with
  // MissingField, DuplicateField, UnknownField, InvalidNumber (a value that
  // is not a non-negative integer), Overflow (above 64 bits) or the JSON
  // reader's syntax errors.
  [[nodiscard]] static utils::Result<CheckpointRecord> parse(std::string_view text);

  // Writes the record to `dir`/CHECKPOINT through `dir`/CHECKPOINT.tmp.
  // Fails with NoSpaceLeft when a path exceeds 4,096 bytes, or the file
  // system's error; after a failure the previous checkpoint is unchanged.
  [[nodiscard]] utils::Result<void> save(const std::string& dir) const;

  // Reads `dir`/CHECKPOINT; a missing file (or a path too long to name one)
  // yields {0, 0}. A file above 100 bytes fails with InvalidFormat; a
  // malformed one with the errors of parse(); a read failure with the file
  // system's error.
  [[nodiscard]] static utils::Result<CheckpointRecord> load(const std::string& dir);

  bool operator==(const CheckpointRecord&) const = default;
};

}  // namespace durability::checkpoint
