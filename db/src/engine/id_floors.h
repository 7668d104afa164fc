#pragma once
// The identity floors: what one server has handed out of its two kinds of
// identity, kept in the file "_id_floors.dat" in `base_dir` so that no
// restart, clock step or restore hands one out again.
//   - next_store_id: every store id below it has been handed out. Store ids
//     are never reused: a dropped store's documents, log records and
//     backups, and a query node behind, may still carry its id. The file is
//     rewritten before a new store's record reaches the log.
//   - key_time: the time part (low 96 bits, keygen.h) of every document key
//     handed out before the last checkpoint of the log is at or below it,
//     and so is that of every key whose delete a flush drained (on a query
//     node, keys its command node made).
//     Keys handed out since are in the log, whose replay raises the key
//     clock past them, and the keys the stores hold are found at start-up
//     with one seek per store, document type and value log; this floor
//     covers the keys that were deleted since.
// The file stays through a restore (as the sequences file does), so the
// floors never go back; a data folder without it (one written by an earlier
// build) starts from what its stores hold.
//
// File format: text, two lines, in this order, values in decimal without
// leading zeros:
//   "next_store_id " value LF
//   "key_time " value LF
// Replaced as a whole (file_io::replaceFile through "_id_floors.dat.tmp").
//
// Thread-safety: the functions keep no state; callers serialise the writes
// of one directory.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utils/coding.h"
#include "lib/utils/error.h"

namespace engine::id_floors {

inline constexpr std::string_view kFileName = "_id_floors.dat";
inline constexpr std::string_view kTmpFileName = "_id_floors.dat.tmp";

struct Floors {
  uint32_t next_store_id = 0;
  utils::coding::u128 key_time = 0;

  // Each floor the greater of the two.
  void raise(const Floors& other);
  bool operator==(const Floors&) const = default;
};

// The file's content for `floors`.
std::string format(const Floors& floors);
// Parses the file's content; InvalidFormat, with `why` saying what is
// wrong, for anything format() does not write (a store id above 65,536, a
// time part above 96 bits).
[[nodiscard]] utils::Result<Floors> parse(std::string_view text, std::string& why);

// The floors the file in `dir` holds; all 0 when there is none. Fails with
// the file system's errors or parse()'s, `why` saying what went wrong.
[[nodiscard]] utils::Result<Floors> load(const std::string& dir, std::string& why);
// Replaces the file in `dir` durably; a failure leaves the old file whole
// (and is logged).
[[nodiscard]] utils::Result<void> save(const std::string& dir, const Floors& floors);

}  // namespace engine::id_floors
