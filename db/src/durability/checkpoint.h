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
// The write-ahead log's checkpoint also records the durable end of every
// value log: the length of the file that a sync before the checkpoint
// covered, by file name, in a third member:
//
//   {"file_seq":4, "last_flushed_lsn":1523, "vlog_ends":{"0.vlog":8123, "system.vlog":511}}
//
// Whatever a value log holds past its durable end was written after the
// checkpoint, so the log files it names hold every record of it. A
// checkpoint without the member (written before value-log ends were kept,
// or by the replication log) reads with no ends known.
//
// A save goes through "CHECKPOINT.tmp", which is fsynced and then renamed
// over "CHECKPOINT", so a crash leaves either the old or the new checkpoint,
// never a torn one.
//
// Thread-safety: no state; callers serialise saves into one directory.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace durability::checkpoint {

// Durable ends of value logs by file name ("0.vlog", "system.vlog").
using VlogEnds = std::map<std::string, uint64_t, std::less<>>;

struct CheckpointRecord {
  uint64_t file_seq = 0;
  uint64_t last_flushed_lsn = 0;
  // Absent when the checkpoint records no value-log ends.
  std::optional<VlogEnds> vlog_ends = std::nullopt;

  // The file's text, e.g. {"file_seq":0, "last_flushed_lsn":0}.
  std::string toText() const;

  // Parses a checkpoint's text as one JSON object holding the two members,
  // and optionally "vlog_ends" (an object of file names to ends), in any
  // order, with any JSON white space. Fails with MissingField,
  // DuplicateField, UnknownField, InvalidNumber (a value that is not a
  // non-negative integer), Overflow (above 64 bits), InvalidFormat (an
  // unusable value-log name or a "vlog_ends" that is not an object) or
  // the JSON reader's syntax errors.
  [[nodiscard]] static utils::Result<CheckpointRecord> parse(std::string_view text);

  // Writes the record to `dir`/CHECKPOINT through `dir`/CHECKPOINT.tmp.
  // Fails with NoSpaceLeft when a path exceeds 4,096 bytes, or the file
  // system's error; after a failure the previous checkpoint is unchanged.
  [[nodiscard]] utils::Result<void> save(const std::string& dir) const;

  // Reads `dir`/CHECKPOINT; a missing file (or a path too long to name one)
  // yields {0, 0}. A file above kCheckpointMaxFileSize bytes fails with
  // InvalidFormat; a malformed one with the errors of parse(); a read
  // failure with the file system's error.
  [[nodiscard]] static utils::Result<CheckpointRecord> load(const std::string& dir);

  bool operator==(const CheckpointRecord&) const = default;
};

}  // namespace durability::checkpoint
