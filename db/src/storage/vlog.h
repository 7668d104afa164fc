#pragma once
// One append-only value-log file: a 63-byte header with identity and
// statistics, then entries laid end to end. Entries are appended through a
// write buffer, found again by byte offset, read back with a checksum check,
// and retired by rewriting their tombstone byte (and checksum) in place; no
// other byte of an entry ever changes.
//
// Header, 63 bytes at offset 0, little-endian, no padding:
//   magic u32 (0x53535442, "BTSS") | version u8 (1) | id u16 | count u64 |
//   deleted u64 | last_gc_ts i64 | total_bytes u64 | live_bytes u64 |
//   dead_bytes u64 | lsn u64
// The header statistics are the store's: it changes them through header()
// and makes them durable with flush() or syncHeader().
//
// Entry, little-endian, L = value length, L + 49 bytes in all:
//   offset  0  key u128
//          16  lsn u64
//          24  L u64
//          32  value[L]
//      32 + L  timestamp i64
//      40 + L  tombstone u8 (0 live, 1 retired)
//      41 + L  checksum u64: Wyhash-64 (seed 0) of every byte before it
// Every reader of entries (the log itself, the start-up scan, export) goes
// through the entry codec below; the checksum is computed in one function
// and compared in one.
//
// Thread-safety: no lock of its own. Writers (post, put, del, flush,
// syncHeader) need exclusive access; get() may run concurrently with other
// get() calls while no writer runs, because reads are positional.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/src/common/common.h"
#include "db/src/common/constants.h"
#include "db/src/common/file_io.h"
#include "db/src/common/metrics.h"
#include "lib/utils/buffer.h"
#include "lib/utils/error.h"

namespace storage::vlog {

using ::common::common::VlogEntry;

struct Header {
  uint32_t magic = ::common::constants::kVlogMagic;
  uint8_t version = ::common::constants::kVlogVersion;
  uint16_t id = 0;
  uint64_t count = 0;
  uint64_t deleted = 0;
  int64_t last_gc_ts = 0;
  uint64_t total_bytes = 0;
  uint64_t live_bytes = 0;
  uint64_t dead_bytes = 0;
  uint64_t lsn = 0;

  // dead_bytes / total_bytes, 0 when total_bytes is 0.
  double deadRatio() const;

  std::array<uint8_t, ::common::constants::kVlogHeaderSize> encode() const;
  static Header decode(std::span<const uint8_t, ::common::constants::kVlogHeaderSize> bytes);

  bool operator==(const Header&) const = default;
};

// ---- Entry codec ---------------------------------------------------------------

// Bytes of an entry before its value: key, lsn and value length.
inline constexpr size_t kEntryHeadSize = 16 + 8 + 8;
// Bytes of an entry after its value: timestamp, tombstone, checksum.
inline constexpr size_t kEntryTailSize = 8 + 1 + 8;
static_assert(kEntryHeadSize + kEntryTailSize == ::common::constants::kVlogEntryOverhead);
// The checksum closes every entry; the tombstone byte comes right before it.
inline constexpr size_t kChecksumSize = 8;

// Appends the encoded entry, checksum last. Fails with OutOfMemory, nothing
// appended, when `out` cannot take all of it.
[[nodiscard]] utils::Result<void> encodeEntry(const VlogEntry& entry, utils::buffer::Buffer& out);
// The whole encoded entry.
std::string encodeEntry(const VlogEntry& entry);

// Size of the whole entry that starts with `head` (at least kEntryHeadSize
// bytes) when `avail` bytes of log follow its start; nullopt when the value
// length it declares would reach past them. That length comes from disk:
// callers treat nullopt as damage (or a torn tail) and never let the length
// steer a read or an allocation first.
std::optional<uint64_t> entrySize(std::span<const uint8_t> head, uint64_t avail);

// An entry decoded in place: `value` borrows the bytes it was decoded from.
struct EntryView {
  ::common::common::Key key = 0;
  uint64_t lsn = 0;
  std::string_view value;
  int64_t timestamp = 0;
  bool tombstone = false;
  // Bytes the entry takes: value length + 49.
  uint64_t size = 0;
};

// Decodes the entry at the front of `bytes` (bytes after it are ignored)
// and checks its checksum. Fails with BufferTooSmall when `bytes` holds
// less than the whole entry its length declares, InvalidChecksum when the
// stored checksum differs from the computed one.
[[nodiscard]] utils::Result<EntryView> decodeEntry(std::span<const uint8_t> bytes);
// As decodeEntry, with the value copied into the returned entry.
[[nodiscard]] utils::Result<VlogEntry> readEntry(std::span<const uint8_t> bytes);

// The checksum an entry whose first bytes are `covered` (everything before
// its checksum field) must carry. The codec's own; exposed for harnesses
// that repair checksums after damaging an entry on purpose.
uint64_t entryChecksum(std::span<const uint8_t> covered);

// True when `bytes` (exactly one whole entry, whose checksum failed) is a
// retirement cut short: the write that sets an entry's tombstone changes
// only its last 9 bytes (tombstone and checksum), and a power cut can leave
// those split at a sector or page boundary, the bytes before the boundary
// from one version and the rest from the other. Every other byte is intact
// then, so the entry is known and was being retired.
bool isTornRetirement(std::span<const uint8_t> bytes);

// The largest value an entry of a log whose write buffer holds
// `block_size` bytes can carry (post() needs the whole entry and one byte
// more in the buffer); 0 when no value fits.
uint64_t maxValueSize(uint64_t block_size);

struct VLogConfig {
  // Path of the file: directory, "/", file name.
  std::string file_name;
  // Capacity of the write buffer in bytes (`buffers.vlog`); an entry larger
  // than this cannot be appended.
  uint64_t block_size = 0;
  // Rotation size the store applies (`file_sizes.vlog`); carried, never
  // enforced here.
  uint64_t max_file_size = 0;
  // Id written into a new file's header; an existing file keeps its own.
  uint16_t id = 0;
};

class ValueLog {
 public:
  // Opens the file, creating it (0666, with a fresh header, synced) when it
  // does not exist or is empty; an existing file is synced, so all of it is
  // durable (syncedEnd()). A new file is written and synced as
  // file_name + ".tmp" and then renamed, so the name never stands for a
  // file without its header. Fails with the file system's errors,
  // InvalidMagicNumber or IncompatibleVersion for a foreign file. `metrics`
  // must outlive the log.
  [[nodiscard]] static utils::Result<std::unique_ptr<ValueLog>> init(
      const VLogConfig& config, ::common::metrics::EngineMetrics& metrics);

  // Writes what is buffered and syncs, ignoring errors (deinit() reports
  // them); the header is not rewritten.
  ~ValueLog();
  ValueLog(const ValueLog&) = delete;
  ValueLog& operator=(const ValueLog&) = delete;

  // Writes what is buffered, syncs and closes the file; the header is not
  // rewritten (call flush() first for that). On failure the file stays open
  // and the buffer keeps its bytes.
  [[nodiscard]] utils::Result<void> deinit();

  // Appends the entry to the write buffer and returns its offset. A buffer
  // that cannot take the entry is written out first, without a sync (its
  // failure is returned before anything is buffered). An entry larger than the whole buffer is
  // refused with OutOfMemory (logged).
  [[nodiscard]] utils::Result<uint64_t> post(const VlogEntry& entry);

  // Reads the entry at `offset` (from the file, or from the write buffer
  // when it has not been flushed yet); the result owns its value. Fails
  // with InvalidChecksum for a damaged entry (a length that reaches past
  // the end of the log counts as damage and is refused before anything is
  // allocated), BufferTooSmall when the entry changed between the two
  // reads, UnexpectedEof when `offset` lies beyond the log, or a read error.
  [[nodiscard]] utils::Result<VlogEntry> get(uint64_t offset);

  // Retires the entry at `offset`: sets its tombstone, rewrites its
  // tombstone byte and checksum in place and syncs. Returns its size (value
  // length + 49). The header is not touched; the caller adjusts the
  // statistics. Failures are logged with the offset.
  [[nodiscard]] utils::Result<uint64_t> del(uint64_t offset);
  // As del() without the sync: the retirement is durable with the next
  // sync of the file (flush(), syncHeader()), so that many retirements
  // share one.
  [[nodiscard]] utils::Result<uint64_t> retire(uint64_t offset);

  // Writes `old_entry` exactly as given (normally with tombstone set) back
  // at `old_offset`, syncs, then appends `new_entry` and returns its offset.
  [[nodiscard]] utils::Result<uint64_t> put(uint64_t old_offset, const VlogEntry& old_entry,
                                            const VlogEntry& new_entry);

  // Writes the buffered entries, then the header, made durable by one sync.
  // When the write fails the buffer keeps its bytes, so a later flush
  // rewrites them at the same place; when only the sync fails they are in
  // the file, and the next sync covers them.
  [[nodiscard]] utils::Result<void> flush();

  // Writes the 63-byte header at offset 0 and syncs.
  [[nodiscard]] utils::Result<void> syncHeader();

  Header& header() { return header_; }
  const Header& header() const { return header_; }
  // Logical end of the log: the offset the next appended entry receives.
  uint64_t offset() const { return offset_; }
  // Length of the file that the last sync covered: every byte before it is
  // durable. It only grows, and always falls between two entries. May be
  // read without the writers' exclusion (a checkpoint reads it).
  uint64_t syncedEnd() const { return synced_end_.load(std::memory_order_acquire); }
  // Bytes waiting in the write buffer.
  uint64_t buffered() const { return buffer_.pos(); }
  const std::string& path() const { return path_; }

 private:
  ValueLog(std::string path, uint64_t block_size, ::common::file_io::File file,
           ::common::metrics::EngineMetrics& metrics);
  // Creates a missing file (see init()).
  [[nodiscard]] static utils::Result<std::unique_ptr<ValueLog>> create(
      const VLogConfig& config, ::common::metrics::EngineMetrics& metrics);

  // Offset where the write buffer begins; everything before it is in the file.
  uint64_t fileEnd() const { return offset_ - buffer_.pos(); }
  // Writes the buffered bytes to the file (no sync).
  [[nodiscard]] utils::Result<void> writeBuffered();
  // Makes room in a full buffer: its bytes go to the file unsynced and the
  // header stays as it is. Nothing relies on entries being durable before
  // the writer's own flush() (the store's flush, a collection's switch-over,
  // the catalog's write), whose one sync covers these writes too; a sync per
  // buffer only cost a device round trip each.
  [[nodiscard]] utils::Result<void> spill();
  // Rewrites bytes of an entry in place (in the buffer, or in the file,
  // then synced when `sync`); failures are logged as tombstone failures.
  [[nodiscard]] utils::Result<void> rewriteEntry(uint64_t offset, std::string_view bytes,
                                                 bool sync);
  // del() and retire().
  [[nodiscard]] utils::Result<uint64_t> retireEntry(uint64_t offset, bool sync);
  // Syncs the file; everything written to it so far is durable then.
  [[nodiscard]] utils::Result<void> syncFile();

  std::string path_;
  uint64_t offset_ = 0;
  std::atomic<uint64_t> synced_end_{0};
  ::common::metrics::EngineMetrics& metrics_;
  utils::buffer::Buffer buffer_;
  Header header_;
  ::common::file_io::File file_;
};

}  // namespace storage::vlog
