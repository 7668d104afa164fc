#pragma once
// Constants of the engine's persisted formats and its tuning limits, kept in
// one place. Values that appear in files on disk are frozen: changing one
// makes existing files unreadable.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common::constants {

// ---- Value-log files ------------------------------------------------------
// Header: magic u32 | version u8 | id u16 | count u64 | deleted u64 |
// last_gc_ts i64 | total_bytes u64 | live_bytes u64 | dead_bytes u64 | lsn u64.
inline constexpr uint32_t kVlogMagic = 0x53535442;  // the bytes "BTSS"
inline constexpr uint8_t kVlogVersion = 1;
inline constexpr size_t kVlogHeaderSize = 4 + 1 + 2 + 8 * 7;
static_assert(kVlogHeaderSize == 63);
// Bytes an entry takes besides its value (layout in storage/vlog.h).
inline constexpr size_t kVlogEntryOverhead = 49;
inline constexpr std::string_view kVlogExtension = ".vlog";
// Appended to a value log's name while it is being created.
inline constexpr std::string_view kVlogTmpSuffix = ".tmp";
inline constexpr std::string_view kSystemVlogName = "system.vlog";

// ---- Write-ahead-log files ------------------------------------------------
// Header: startLSN u64 | lastLSN u64. Record: length u32 | lsn u64 |
// key u128 | value length u32 | value | timestamp i64 | kind u8 | checksum u64.
inline constexpr size_t kWalHeaderSize = 16;
inline constexpr size_t kWalRecordOverhead = 4 + 8 + 16 + 4 + 8 + 1 + 8;
static_assert(kWalRecordOverhead == 49);
// The length field counts everything after itself.
inline constexpr size_t kWalLengthFieldSize = 4;
// A length above this is taken as damage, not as a record to allocate for.
inline constexpr uint64_t kWalMaxRecordLength = 1'000'000'000;
// Buffer size of the unbuffered mode, which flushes after every append.
inline constexpr size_t kWalUnbufferedBufferSize = 4096;
inline constexpr std::string_view kWalExtension = ".wal";
// Sequence numbers in file names are zero-padded to at least this width.
inline constexpr int kWalSeqDigits = 6;

// ---- Checkpoint -----------------------------------------------------------
inline constexpr std::string_view kCheckpointFileName = "CHECKPOINT";
inline constexpr std::string_view kCheckpointTmpFileName = "CHECKPOINT.tmp";
// Paths are formatted into fixed buffers of this size; longer ones fail.
inline constexpr size_t kCheckpointPathMax = 4096;
// A checkpoint without value-log ends is at most 74 bytes; each of up to
// 65,537 value logs adds at most 36 ("65535.vlog" and a 20-digit end).
// Anything above this is refused.
inline constexpr size_t kCheckpointMaxFileSize = 4 << 20;

// ---- Memtable -------------------------------------------------------------
inline constexpr int kSkipListMaxLevel = 64;
// Accounted bytes per node on top of its value: the node, its entry and
// the bookkeeping a list keeps for it.
inline constexpr uint64_t kSkipListNodeOverhead = 153;

// ---- WAL archiver ---------------------------------------------------------
inline constexpr size_t kArchiverQueueCapacity = 64;
inline constexpr size_t kArchiverCopyChunk = 262'144;
inline constexpr int64_t kArchiverCleanupIntervalSeconds = 3600;
inline constexpr int64_t kSecondsPerDay = 86'400;

}  // namespace common::constants
