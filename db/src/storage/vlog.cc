#include "db/src/storage/vlog.h"

#include <cinttypes>
#include <algorithm>
#include <cstring>
#include <vector>

#include "db/src/storage/key_util.h"
#include "lib/utils/coding.h"
#include "lib/utils/hash.h"
#include "lib/utils/log.h"

namespace storage::vlog {

using ::common::file_io::File;
using ::common::file_io::OpenMode;
using ::common::metrics::Timer;
using ::common::metrics::VlogOperation;
using key_util::nameData;
using key_util::nameLen;
using utils::Error;
using utils::Result;
using utils::fail;
using utils::coding::decodeFixed;
using utils::coding::encodeFixed;
namespace k = ::common::constants;

namespace {

constexpr std::string_view kScope = "vlog";

}  // namespace

// ---- Header -----------------------------------------------------------------

double Header::deadRatio() const {
  if (total_bytes == 0) return 0.0;
  return static_cast<double>(dead_bytes) / static_cast<double>(total_bytes);
}

std::array<uint8_t, k::kVlogHeaderSize> Header::encode() const {
  std::array<uint8_t, k::kVlogHeaderSize> out{};
  uint8_t* p = out.data();
  encodeFixed<uint32_t>(p, magic);
  p[4] = version;
  encodeFixed<uint16_t>(p + 5, id);
  encodeFixed<uint64_t>(p + 7, count);
  encodeFixed<uint64_t>(p + 15, deleted);
  encodeFixed<int64_t>(p + 23, last_gc_ts);
  encodeFixed<uint64_t>(p + 31, total_bytes);
  encodeFixed<uint64_t>(p + 39, live_bytes);
  encodeFixed<uint64_t>(p + 47, dead_bytes);
  encodeFixed<uint64_t>(p + 55, lsn);
  return out;
}

Header Header::decode(std::span<const uint8_t, k::kVlogHeaderSize> bytes) {
  const uint8_t* p = bytes.data();
  Header h;
  h.magic = decodeFixed<uint32_t>(p);
  h.version = p[4];
  h.id = decodeFixed<uint16_t>(p + 5);
  h.count = decodeFixed<uint64_t>(p + 7);
  h.deleted = decodeFixed<uint64_t>(p + 15);
  h.last_gc_ts = decodeFixed<int64_t>(p + 23);
  h.total_bytes = decodeFixed<uint64_t>(p + 31);
  h.live_bytes = decodeFixed<uint64_t>(p + 39);
  h.dead_bytes = decodeFixed<uint64_t>(p + 47);
  h.lsn = decodeFixed<uint64_t>(p + 55);
  return h;
}

// ---- Entry codec ------------------------------------------------------------

namespace {
constexpr size_t kLsnAt = 16;
constexpr size_t kLengthAt = 24;
static_assert(kLengthAt + 8 == kEntryHeadSize);
// Within the tail that follows the value.
constexpr size_t kTombstoneInTail = 8;
constexpr size_t kChecksumInTail = 9;
static_assert(kChecksumInTail + 8 == kEntryTailSize);
}  // namespace

uint64_t entryChecksum(std::span<const uint8_t> covered) {
  return utils::hash::wyhash64(covered, 0);
}

bool isTornRetirement(std::span<const uint8_t> bytes) {
  auto size = entrySize(bytes, bytes.size());
  if (!size || *size != bytes.size()) return false;
  // The tail that a retirement rewrites: tombstone byte, then checksum.
  const size_t at = *size - (kEntryTailSize - kTombstoneInTail);
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  std::array<std::array<uint8_t, 9>, 2> forms;
  for (uint8_t t = 0; t < 2; ++t) {
    copy[at] = t;
    forms[t][0] = t;
    encodeFixed<uint64_t>(forms[t].data() + 1, entryChecksum({copy.data(), at + 1}));
  }
  const uint8_t* stored = bytes.data() + at;
  // A boundary after `split` bytes: the bytes before it from one form, the
  // rest from the other.
  for (size_t split = 1; split < 9; ++split) {
    for (int first = 0; first < 2; ++first) {
      const auto& a = forms[first];
      const auto& b = forms[1 - first];
      if (std::equal(a.begin(), a.begin() + split, stored) &&
          std::equal(b.begin() + split, b.end(), stored + split)) {
        return true;
      }
    }
  }
  return false;
}

Result<void> encodeEntry(const VlogEntry& entry, utils::buffer::Buffer& out) {
  if (out.remaining() < entry.size()) return fail(Error::OutOfMemory);
  const size_t start = out.pos();
  // Room was checked above, so none of these writes can fail half-way.
  ORV_TRY(out.writeInt<::common::common::Key>(entry.key));
  ORV_TRY(out.writeInt<uint64_t>(entry.lsn));
  ORV_TRY(out.writeInt<uint64_t>(entry.value.size()));
  ORV_TRY(out.writeAll(entry.value));
  ORV_TRY(out.writeInt<int64_t>(entry.timestamp));
  ORV_TRY(out.writeInt<uint8_t>(entry.tombstone ? 1 : 0));
  return out.writeInt<uint64_t>(entryChecksum({out.data() + start, out.pos() - start}));
}

std::string encodeEntry(const VlogEntry& entry) {
  utils::buffer::Buffer buf(entry.size());
  // A buffer of exactly size() bytes always takes the entry.
  [[maybe_unused]] auto ok = encodeEntry(entry, buf);
  return std::string(buf.writtenView());
}

std::optional<uint64_t> entrySize(std::span<const uint8_t> head, uint64_t avail) {
  if (head.size() < kEntryHeadSize || avail < k::kVlogEntryOverhead) return std::nullopt;
  const uint64_t value_len = decodeFixed<uint64_t>(head.data() + kLengthAt);
  if (value_len > avail - k::kVlogEntryOverhead) return std::nullopt;
  return value_len + k::kVlogEntryOverhead;
}

Result<EntryView> decodeEntry(std::span<const uint8_t> bytes) {
  auto size = entrySize(bytes, bytes.size());
  if (!size) return fail(Error::BufferTooSmall);
  const size_t covered = *size - 8;
  if (decodeFixed<uint64_t>(bytes.data() + covered) != entryChecksum(bytes.first(covered))) {
    return fail(Error::InvalidChecksum);
  }
  const uint64_t value_len = *size - k::kVlogEntryOverhead;
  const uint8_t* tail = bytes.data() + kEntryHeadSize + value_len;
  EntryView e;
  e.key = decodeFixed<::common::common::Key>(bytes.data());
  e.lsn = decodeFixed<uint64_t>(bytes.data() + kLsnAt);
  e.value = std::string_view(reinterpret_cast<const char*>(bytes.data() + kEntryHeadSize),
                             value_len);
  e.timestamp = decodeFixed<int64_t>(tail);
  e.tombstone = tail[kTombstoneInTail] != 0;
  e.size = *size;
  return e;
}

Result<VlogEntry> readEntry(std::span<const uint8_t> bytes) {
  auto view = decodeEntry(bytes);
  if (!view) return fail(view.error());
  VlogEntry e;
  e.key = view->key;
  e.lsn = view->lsn;
  e.timestamp = view->timestamp;
  e.tombstone = view->tombstone;
  if (!view->value.empty()) {
    e.value_storage = std::make_unique_for_overwrite<char[]>(view->value.size());
    std::memcpy(e.value_storage.get(), view->value.data(), view->value.size());
    e.value = std::string_view(e.value_storage.get(), view->value.size());
  }
  return e;
}

// ---- ValueLog ---------------------------------------------------------------

ValueLog::ValueLog(std::string path, uint64_t block_size, File file,
                   ::common::metrics::EngineMetrics& metrics)
    : path_(std::move(path)),
      metrics_(metrics),
      buffer_(block_size),
      file_(std::move(file)) {}

Result<std::unique_ptr<ValueLog>> ValueLog::init(const VLogConfig& config,
                                                 ::common::metrics::EngineMetrics& metrics) {
  auto file = File::open(config.file_name, OpenMode::ReadWrite);
  if (!file && file.error() == Error::FileNotFound) return create(config, metrics);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());

  std::unique_ptr<ValueLog> log(
      new ValueLog(config.file_name, config.block_size, std::move(*file), metrics));
  if (*size == 0) {
    // Left empty by a power cut in the creation of an older version, which
    // created the file under its own name: nothing else is in it.
    log->header_.id = config.id;
    ORV_TRY(log->syncHeader());
    log->offset_ = k::kVlogHeaderSize;
    log->synced_end_ = k::kVlogHeaderSize;
    return log;
  }
  std::array<uint8_t, k::kVlogHeaderSize> raw{};
  auto got = log->file_.read(raw, 0);
  if (!got) return fail(got.error());
  Header h = Header::decode(raw);
  if (*got < 4 || h.magic != k::kVlogMagic) return fail(Error::InvalidMagicNumber);
  if (*got < 5 || h.version != k::kVlogVersion) return fail(Error::IncompatibleVersion);
  if (*got < k::kVlogHeaderSize) return fail(Error::InvalidMagicNumber);
  log->header_ = h;
  log->offset_ = *size;
  // Bytes an earlier process wrote without a sync may still be only in the
  // page cache; from here on the whole file counts as durable.
  ORV_TRY(log->syncFile());
  return log;
}

Result<std::unique_ptr<ValueLog>> ValueLog::create(const VLogConfig& config,
                                                   ::common::metrics::EngineMetrics& metrics) {
  // The header is synced under a temporary name first: a file system may
  // make a new name durable before its contents (with the next journal
  // commit), and a power cut then would leave an empty log under the real
  // name, which start-up could not tell from a log that lost its header.
  const std::string tmp = config.file_name + std::string(k::kVlogTmpSuffix);
  auto file = File::open(tmp, OpenMode::CreateTruncate);
  if (!file) return fail(file.error());
  std::unique_ptr<ValueLog> log(
      new ValueLog(config.file_name, config.block_size, std::move(*file), metrics));
  log->header_.id = config.id;
  ORV_TRY(log->syncHeader());
  ORV_TRY(::common::file_io::renameFile(tmp, config.file_name));
  // The indexes will point into this file: its name must outlive a power
  // cut as its entries do.
  ORV_TRY(::common::file_io::syncDir(::common::file_io::parentDir(config.file_name)));
  log->offset_ = k::kVlogHeaderSize;
  log->synced_end_ = k::kVlogHeaderSize;
  return log;
}

Result<void> ValueLog::syncFile() {
  ORV_TRY(file_.sync());
  synced_end_.store(fileEnd(), std::memory_order_release);
  return {};
}

ValueLog::~ValueLog() {
  if (file_.isOpen()) (void)deinit();
}

Result<void> ValueLog::writeBuffered() {
  if (buffer_.pos() == 0) return {};
  ORV_TRY(file_.writeAll(buffer_.written(), fileEnd()));
  ::common::metrics::add(metrics_.vlog.total_bytes_written, buffer_.pos());
  return {};
}

Result<void> ValueLog::deinit() {
  if (!file_.isOpen()) return {};
  if (buffer_.pos() > 0) {
    ORV_TRY(writeBuffered());
    buffer_.reset();
    ORV_TRY(syncFile());
  }
  return file_.close();
}

uint64_t maxValueSize(uint64_t block_size) {
  return block_size > k::kVlogEntryOverhead ? block_size - k::kVlogEntryOverhead - 1 : 0;
}

Result<uint64_t> ValueLog::post(const VlogEntry& entry) {
  Timer timer;
  const uint64_t size = entry.size();
  if (buffer_.pos() + size >= buffer_.capacity()) ORV_TRY(spill());
  const uint64_t at = offset_;
  if (auto w = encodeEntry(entry, buffer_); !w) {
    utils::log::error(kScope, "Failed to write entry to buffer: %.*s", nameLen(w.error()),
                      nameData(w.error()));
    return fail(w.error());
  }
  offset_ += size;
  metrics_.vlog.stop(VlogOperation::Write, timer);
  return at;
}

Result<VlogEntry> ValueLog::get(uint64_t offset) {
  Timer timer;
  const uint64_t file_end = fileEnd();
  if (offset < k::kVlogHeaderSize || offset >= offset_) return fail(Error::UnexpectedEof);

  Result<VlogEntry> entry;
  if (offset >= file_end) {
    // Not flushed yet: the entry lies whole inside the write buffer.
    auto bytes = buffer_.written().subspan(offset - file_end);
    if (bytes.size() < kEntryHeadSize) return fail(Error::UnexpectedEof);
    entry = readEntry(bytes);
    if (!entry && entry.error() == Error::BufferTooSmall) return fail(Error::InvalidChecksum);
  } else {
    std::array<uint8_t, kEntryHeadSize> head;
    ORV_TRY(file_.readExact(head, offset));
    // A length that reaches past the end of the log is damage, and must not
    // drive an allocation.
    auto size = entrySize(head, file_end - offset);
    if (!size) return fail(Error::InvalidChecksum);
    std::vector<uint8_t> raw(*size);
    ORV_TRY(file_.readExact(raw, offset));
    entry = readEntry(raw);
  }
  if (!entry) return fail(entry.error());
  metrics_.vlog.stop(VlogOperation::Read, timer);
  return entry;
}

Result<void> ValueLog::rewriteEntry(uint64_t offset, std::string_view bytes, bool sync) {
  const uint64_t file_end = fileEnd();
  if (offset >= file_end) {
    // Still buffered: the next flush writes the new bytes.
    std::memcpy(buffer_.data() + (offset - file_end), bytes.data(), bytes.size());
    return {};
  }
  auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size());
  if (auto w = file_.writeAll(span, offset); !w) {
    utils::log::error(kScope, "Failed to write tombstone for old entry at offset %" PRIu64 ": %.*s",
                      offset, nameLen(w.error()), nameData(w.error()));
    return w;
  }
  ::common::metrics::add(metrics_.vlog.total_bytes_written, bytes.size());
  if (!sync) return {};
  if (auto s = syncFile(); !s) {
    utils::log::error(kScope,
                      "Failed to sync file after writing tombstone for old entry at offset %" PRIu64
                      ": %.*s",
                      offset, nameLen(s.error()), nameData(s.error()));
    return s;
  }
  return {};
}

Result<uint64_t> ValueLog::retireEntry(uint64_t offset, bool sync) {
  Timer timer;
  auto entry = get(offset);
  if (!entry) {
    utils::log::error(kScope, "Failed to read old entry at offset %" PRIu64 ": %.*s", offset,
                      nameLen(entry.error()), nameData(entry.error()));
    return fail(entry.error());
  }
  entry->tombstone = true;
  // Only the tombstone byte and the checksum change, so only they are
  // written (a whole entry lies either in the file or in the buffer).
  const std::string bytes = encodeEntry(*entry);
  constexpr size_t kChanged = kEntryTailSize - kTombstoneInTail;
  const uint64_t at = offset + bytes.size() - kChanged;
  const std::string_view changed = std::string_view(bytes).substr(bytes.size() - kChanged);
  auto done = rewriteEntry(at, changed, sync);
  metrics_.vlog.stop(VlogOperation::Write, timer);
  if (!done) return fail(done.error());
  return entry->size();
}

Result<uint64_t> ValueLog::del(uint64_t offset) { return retireEntry(offset, true); }

Result<uint64_t> ValueLog::retire(uint64_t offset) { return retireEntry(offset, false); }

Result<uint64_t> ValueLog::put(uint64_t old_offset, const VlogEntry& old_entry,
                               const VlogEntry& new_entry) {
  Timer timer;
  const uint64_t end = old_offset + old_entry.size();
  // The old bytes must lie inside the log, or the rewrite would overwrite
  // whatever follows (or extend the file with garbage).
  if (old_offset < k::kVlogHeaderSize || end > offset_ || end < old_offset) {
    return fail(Error::InvalidData);
  }
  ORV_TRY(rewriteEntry(old_offset, encodeEntry(old_entry), true));
  auto at = post(new_entry);
  if (!at) return fail(at.error());
  metrics_.vlog.stop(VlogOperation::Write, timer);
  return *at;
}

Result<void> ValueLog::flush() {
  Timer timer;
  if (auto w = writeBuffered(); !w) {
    utils::log::error(kScope, "Failed to write buffers to file: %.*s", nameLen(w.error()),
                      nameData(w.error()));
    return w;
  }
  // Everything buffered is in the file now: the sync below covers it.
  buffer_.reset();
  if (auto s = syncHeader(); !s) {
    utils::log::error(kScope, "Failed to sync header after flush: %.*s", nameLen(s.error()),
                      nameData(s.error()));
    return s;
  }
  metrics_.vlog.stop(VlogOperation::Flush, timer);
  return {};
}

Result<void> ValueLog::spill() {
  Timer timer;
  if (auto w = writeBuffered(); !w) {
    utils::log::error(kScope, "Failed to write buffers to file: %.*s", nameLen(w.error()),
                      nameData(w.error()));
    return w;
  }
  buffer_.reset();
  metrics_.vlog.stop(VlogOperation::Flush, timer);
  return {};
}

Result<void> ValueLog::syncHeader() {
  auto raw = header_.encode();
  ORV_TRY(file_.writeAll(raw, 0));
  return syncFile();
}

}  // namespace storage::vlog
