#include "db/src/durability/write_ahead_log.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "db/src/common/constants.h"
#include "db/src/durability/checkpoint.h"
#include "db/src/durability/wal_files.h"
#include "lib/utils/coding.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"
#include "lib/utils/path.h"

namespace durability::write_ahead_log {

using ::common::file_io::File;
using ::common::file_io::OpenMode;
using ::common::metrics::Timer;
using ::common::metrics::WalOperation;
using utils::Error;
using utils::Result;
using utils::fail;
using utils::coding::decodeFixed;
using utils::coding::encodeFixed;
namespace k = ::common::constants;

namespace {

constexpr std::string_view kScope = "wal";

// These two lines go to standard error only, never to the log file: they
// are written while the storage itself is in trouble.
void printStderr(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string line;
  line.reserve(a.size() + b.size() + c.size());
  line.append(a).append(b).append(c);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Where and why a walk over a file's records stopped.
struct Scan {
  uint64_t end = k::kWalHeaderSize;  // offset after the last valid record (of the first bad one)
  uint64_t max_lsn = 0;
  size_t records = 0;
  std::optional<Error> damage;  // unset at a clean end
};

// Walks the records of a whole file image from offset 16, calling
// `on_record` for each valid one, and stops at the first damaged one. Fewer
// than 4 bytes after the last record are a torn length field: a clean end.
template <typename F>
Scan scanRecords(std::span<const uint8_t> file, F&& on_record) {
  Scan scan;
  uint64_t off = k::kWalHeaderSize;
  while (off < file.size()) {
    auto rec = ::common::common::LogRecord::deserialize(file.subspan(off));
    if (!rec) {
      if (rec.error() != Error::UnexpectedEof) scan.damage = rec.error();
      break;
    }
    on_record(*rec);
    scan.max_lsn = std::max(scan.max_lsn, rec->lsn);
    ++scan.records;
    off += rec->size();
  }
  scan.end = off;
  return scan;
}

// Reads a whole file into memory.
Result<std::vector<uint8_t>> readWhole(const File& f) {
  auto size = f.size();
  if (!size) return fail(size.error());
  std::vector<uint8_t> bytes(*size);
  auto got = f.read(bytes, 0);
  if (!got) return fail(got.error());
  bytes.resize(*got);
  return bytes;
}

}  // namespace

WriteAheadLog::WriteAheadLog(const WalConfig& config, ::common::metrics::EngineMetrics* metrics)
    : dir_path_(config.dir_path),
      metrics_(metrics),
      buffer_(config.skip_buffers ? k::kWalUnbufferedBufferSize : config.max_buffer_size),
      max_buffer_size_(config.skip_buffers ? k::kWalUnbufferedBufferSize
                                           : config.max_buffer_size),
      max_file_size_(config.max_file_size),
      now_ms_(config.now_ms),
      flush_interval_in_ms_(config.flush_interval_in_ms),
      keep_covered_files_(config.log_archive_enabled),
      sealed_{utils::buffer::Buffer(max_buffer_size_)},
      skip_buffers_(config.skip_buffers) {
  last_sync_time_ = nowMs();
}

Result<std::unique_ptr<WriteAheadLog>> WriteAheadLog::init(
    const WalConfig& config, ::common::metrics::EngineMetrics* metrics) {
  ORV_TRY(::common::file_io::makePath(config.dir_path));
  std::unique_ptr<WriteAheadLog> wal(new WriteAheadLog(config, metrics));
  if (config.log_archive_enabled && !config.skip_buffers) {
    wal->log_archiver_ = std::make_unique<log_archiver::LogArchiver>(log_archiver::LogArchiverConfig{
        config.dir_path, config.log_archive_dest_path, config.retain_logs_days});
    wal->log_archiver_->startTasks();
  }
  ORV_TRY(wal->openNewest());
  return wal;
}

Result<void> WriteAheadLog::openNewest() {
  auto listing = ::common::file_io::listDir(dir_path_);
  if (!listing) return fail(listing.error());
  std::vector<uint64_t> seqs;
  for (const auto& e : *listing) {
    uint64_t seq;
    if (e.regular_file && wal_files::fileNumber(e.name, seq)) seqs.push_back(seq);
  }
  std::sort(seqs.begin(), seqs.end(), std::greater<>());

  auto cp = checkpoint::CheckpointRecord::load(dir_path_);
  if (!cp) return fail(cp.error());
  uint64_t max_lsn = cp->last_flushed_lsn;
  if (seqs.empty()) {
    lsn_ = max_lsn;
    return {};
  }

  current_seq_ = seqs.front();
  bool torn_header = false;
  if (auto f = File::open(getFilePath(current_seq_), OpenMode::ReadWrite); f) {
    current_file_ = std::move(*f);
  }

  // LSNs grow with file numbers, so the newest file that still holds a
  // record carries the largest LSN recorded; headers cover files that were
  // rotated before any record reached them.
  for (size_t i = 0; i < seqs.size(); ++i) {
    const bool newest = i == 0;
    File older;
    const File* file = &current_file_;
    if (!newest || !current_file_.isOpen()) {
      auto f = File::open(getFilePath(seqs[i]), OpenMode::ReadOnly);
      if (!f) continue;
      older = std::move(*f);
      file = &older;
    }
    auto bytes = readWhole(*file);
    if (!bytes) return fail(bytes.error());
    if (bytes->size() < k::kWalHeaderSize) {
      // Created, but cut off before its header was written whole.
      if (newest) torn_header = true;
      continue;
    }
    const uint64_t start = decodeFixed<uint64_t>(bytes->data());
    const uint64_t last = decodeFixed<uint64_t>(bytes->data() + 8);
    max_lsn = std::max({max_lsn, start, last});
    Scan scan = scanRecords(*bytes, [](const LogRecord&) {});
    max_lsn = std::max(max_lsn, scan.max_lsn);

    if (newest && current_file_.isOpen()) {
      header_.startLSN = start;
      file_size_ = scan.end;
      if (scan.end < bytes->size()) {
        // A torn or damaged tail: cut it off so that new records follow the
        // last valid one and stay reachable for replay.
        if (scan.damage) printStderr("Replay Failed: ", utils::errorName(*scan.damage), "\n");
        ORV_TRY(current_file_.truncate(scan.end));
        ORV_TRY(current_file_.sync());
      }
    }
    if (scan.records > 0) break;
  }
  lsn_ = max_lsn;
  header_.lastLSN = max_lsn;

  if (current_file_.isOpen() && torn_header) {
    header_.startLSN = max_lsn;
    ORV_TRY(current_file_.truncate(0));
    ORV_TRY(writeHeader());
    ORV_TRY(current_file_.sync());
    file_size_ = k::kWalHeaderSize;
  }
  if (current_file_.isOpen()) file_starts_.emplace_back(current_seq_, header_.startLSN.load());
  return {};
}

WriteAheadLog::~WriteAheadLog() { (void)deinit(); }

Result<void> WriteAheadLog::deinit() {
  ORV_TRY(flush());
  utils::sync::MutexLock write_lock(write_mutex_);
  utils::sync::MutexLock sync_lock(sync_mutex_);
  return current_file_.close();
}

void WriteAheadLog::closeCurrent() {
  utils::sync::MutexLock write_lock(write_mutex_);
  utils::sync::MutexLock sync_lock(sync_mutex_);
  (void)current_file_.close();
}

int64_t WriteAheadLog::nowMs() const {
  return now_ms_ ? now_ms_() : utils::time::monotonicMillis();
}

std::string WriteAheadLog::getFilePath(uint64_t seq) const {
  return utils::path::join(dir_path_, wal_files::fileName(seq));
}

uint64_t WriteAheadLog::incrementLSN() {
  if (lsn_lock_ != nullptr) lsn_lock_->assertHeld();
  // Callers hold the WAL lock, so a plain read-add-store suffices.
  const uint64_t next = lsn_.load() + 1;
  lsn_.store(next);
  return next;
}

void WriteAheadLog::raiseLSN(uint64_t lsn) {
  if (lsn_.load() < lsn) lsn_.store(lsn);
}

void WriteAheadLog::noteLogged(uint64_t lsn) {
  // A query node logs its command node's LSNs, not numbers it drew: the
  // counter follows them, so every file header (and with it the choice of
  // the checkpoint's file) stays in the numbering its records carry.
  raiseLSN(lsn);
  header_.lastLSN = lsn_.load();
}

void WriteAheadLog::raiseFlushedLSN(uint64_t lsn) {
  if (flushed_lsn_.load() < lsn) flushed_lsn_.store(lsn);
}

Result<void> WriteAheadLog::append(const LogRecord& record) { return appendRecord(record, true); }

Result<void> WriteAheadLog::appendDeferred(const LogRecord& record) {
  return appendRecord(record, false);
}

Result<void> WriteAheadLog::syncIfDue() {
  auto written = writeIfDue();
  if (!written) return fail(written.error());
  if (*written) return syncWritten(**written);
  return {};
}

std::optional<Error> WriteAheadLog::syncFailure() const {
  if (failed_.load(std::memory_order_acquire)) return Error::LogRefusesWrites;
  return std::nullopt;
}

bool WriteAheadLog::syncDue() const {
  return skip_buffers_ || nowMs() - last_sync_time_ >= flush_interval_in_ms_;
}

Result<std::optional<uint64_t>> WriteAheadLog::writeIfDue() {
  if (auto e = syncFailure()) return fail(*e);
  if (syncDue()) ORV_TRY(seal());
  const uint64_t issued = issued_;
  if (issued <= sync_requested_) return std::nullopt;
  // Counted as synced from here: the caller's sync covers these records,
  // so the next group does not sync them again.
  sync_requested_ = issued;
  noteSyncHandedOn();
  return issued;
}

Result<uint64_t> WriteAheadLog::sealForSync() {
  if (auto e = syncFailure()) return fail(*e);
  ORV_TRY(seal());
  sync_requested_ = std::max(sync_requested_, issued_);
  noteSyncHandedOn();
  return issued_;
}

bool WriteAheadLog::allDurable() const {
  return buffer_.pos() == 0 && synced_.load() >= issued_;
}

void WriteAheadLog::notePending() {
  if (pending_since_ms_.load(std::memory_order_relaxed) != 0) return;
  // Never 0, which means "nothing pending", whatever the test clock says.
  pending_since_ms_.store(std::max<int64_t>(nowMs(), 1), std::memory_order_release);
  if (pending_hook_) pending_hook_();
}

void WriteAheadLog::noteSyncHandedOn() {
  pending_writes_ = 0;
  last_sync_time_ = nowMs();
  // Records still buffered (a group that sealed a full buffer without a
  // sync being due) keep the time of the oldest pending one.
  if (buffer_.pos() == 0 && sync_requested_ >= issued_) {
    pending_since_ms_.store(0, std::memory_order_release);
  }
}

uint64_t WriteAheadLog::bufferedBytes() const {
  utils::sync::MutexLock lock(write_mutex_);
  return buffer_.pos() + (sealed_.no != 0 ? sealed_.bytes.pos() : 0);
}

Result<void> WriteAheadLog::seal() {
  if (buffer_.pos() == 0) return {};
  // The first file is made under the WAL lock, by a plain write.
  if (!current_file_.isOpen()) return flushBuffer();
  utils::sync::MutexLock lock(write_mutex_);
  // Back-pressure: at most one buffer waits for its write.
  ORV_TRY(writeSealedLocked());
  std::swap(buffer_, sealed_.bytes);
  sealed_.offset = file_size_ - sealed_.bytes.pos();
  sealed_.no = ++issued_;
  ++flush_epoch_;
  return {};
}

Result<void> WriteAheadLog::writeSealedLocked() {
  if (sealed_.no == 0) return {};
  std::optional<Timer> timer;
  if (metrics_ != nullptr) timer.emplace();
  auto w = current_file_.writeAll(sealed_.bytes.written(), sealed_.offset);
  if (metrics_ != nullptr) metrics_->wal.stop(WalOperation::Flush, *timer);
  // The bytes stay sealed for a retry.
  if (!w) return writeFailed(w.error(), sealed_.offset);
  countBytesWritten(sealed_.bytes.pos());
  written_.store(sealed_.no);
  sealed_.no = 0;
  sealed_.bytes.reset();
  return {};
}

void WriteAheadLog::countBytesWritten(uint64_t n) {
  if (metrics_ != nullptr) ::common::metrics::add(metrics_->wal.total_bytes_written, n);
}

utils::Result<void> WriteAheadLog::writeFailed(Error error, uint64_t offset) {
  // None of the bytes stays in the file: records taken back after the
  // failure must leave no whole copy there for the next start to replay.
  (void)current_file_.truncate(offset);
  return fail(error == Error::NoSpaceLeft ? Error::NoSpaceLeft : Error::WriteFailed);
}

Result<void> WriteAheadLog::writeThrough(uint64_t write_no) {
  utils::sync::MutexLock lock(write_mutex_);
  if (written_.load() < write_no) ORV_TRY(writeSealedLocked());
  return {};
}

Result<void> WriteAheadLog::syncWritten(uint64_t write_no) {
  ORV_TRY(writeThrough(write_no));
  utils::sync::MutexLock lock(sync_mutex_);
  if (auto e = syncFailure()) return fail(*e);
  if (synced_.load() >= write_no) return {};
  // Every write numbered up to here has finished, so this fsync covers it.
  const uint64_t upto = written_.load();
  if (current_file_.isOpen()) {
    Timer timer;
    auto s = current_file_.sync();
    if (metrics_ != nullptr) metrics_->wal.stop(WalOperation::Fsync, timer);
    if (!s) {
      // After a failed fsync the kernel may have dropped the dirty pages, so
      // a retry could report success for data that never reached the disk.
      failed_.store(true, std::memory_order_release);
      return s;
    }
  }
  synced_.store(upto);
  return {};
}

WriteAheadLog::Mark WriteAheadLog::mark() const {
  return Mark{buffer_.pos(), file_size_, pending_writes_, header_.lastLSN.load(), flush_epoch_,
              issued_};
}

bool WriteAheadLog::takeBack(const Mark& m) {
  if (flush_epoch_ == m.flush_epoch) {
    if (buffer_.pos() < m.buffered) return false;
    buffer_.truncate(m.buffered);
  } else {
    // Sealed once since the mark, and not written: the records since the
    // mark are the sealed buffer's tail and whatever is buffered now.
    utils::sync::MutexLock lock(write_mutex_);
    if (flush_epoch_ != m.flush_epoch + 1 || issued_ != m.issued + 1 || sealed_.no != issued_ ||
        sealed_.bytes.pos() < m.buffered) {
      return false;
    }
    sealed_.bytes.truncate(m.buffered);
    buffer_.reset();
  }
  file_size_ = m.file_size;
  pending_writes_ = m.pending_writes;
  header_.lastLSN = m.last_lsn;
  // Records from before the mark may still wait for their write: the
  // flusher is told, so they reach the file once it can be written again.
  if (m.buffered > 0) notePending();
  return true;
}

void WriteAheadLog::failFor() { failed_.store(true, std::memory_order_release); }

Result<void> WriteAheadLog::appendRecord(const LogRecord& record, bool sync_due) {
  std::optional<Timer> timer;
  if (metrics_ != nullptr) timer.emplace();
  auto done = [&](Result<void> r) {
    if (metrics_ != nullptr) metrics_->wal.stop(WalOperation::Append, *timer);
    return r;
  };

  if (auto e = syncFailure()) return done(fail(*e));
  const uint64_t size = record.size();
  if (record.value.size() > k::kWalMaxRecordLength - (k::kWalRecordOverhead - k::kWalLengthFieldSize)) {
    return done(fail(Error::RecordTooLarge));
  }
  // A record the buffer cannot hold is written straight to the file: a
  // query node must log whatever its command node accepted, whatever the
  // sizes of their buffers.
  if (size > max_buffer_size_) return done(appendDirect(record, sync_due));

  if (buffer_.pos() + size >= max_buffer_size_) {
    // A group's own sync (writeIfDue) writes and syncs a buffer sealed here.
    if (auto f = sync_due ? flush() : seal(); !f) return done(f);
  }
  if (file_size_ >= max_file_size_) {
    if (auto f = flush(); !f) return done(f);
    if (auto r = rotate(); !r) return done(r);
  }

  const size_t start = buffer_.pos();
  if (auto s = record.serialize(buffer_); !s) return done(s);
  const uint64_t prev_last = header_.lastLSN.load();
  file_size_ += size;
  ++pending_writes_;
  noteLogged(record.lsn);

  // Checked after buffering, so the flush that the interval triggers takes
  // this record along: with an interval of 0 the record is durable when the
  // append returns.
  if (!sync_due || !syncDue()) {
    notePending();
  } else {
    if (auto f = flush(); !f) {
      if (buffer_.pos() == start + size) {
        // The write failed and the record is still buffered: take it back,
        // since the caller will treat the change as not made.
        buffer_.truncate(start);
        file_size_ -= size;
        --pending_writes_;
        header_.lastLSN = prev_last;
      }
      return done(f);
    }
  }
  return done({});
}

Result<void> WriteAheadLog::appendDirect(const LogRecord& record, bool sync_due) {
  // What is buffered is older: it reaches the file first.
  ORV_TRY(flushBuffer());
  if (file_size_ >= max_file_size_) ORV_TRY(rotate());
  if (!current_file_.isOpen()) ORV_TRY(rotate());
  utils::buffer::Buffer bytes(record.size());
  ORV_TRY(record.serialize(bytes));
  {
    utils::sync::MutexLock lock(write_mutex_);
    // A partial record would sit in the middle of the file once later
    // records follow it, and end the replay there.
    if (auto w = current_file_.writeAll(bytes.written(), file_size_); !w) {
      return writeFailed(w.error(), file_size_);
    }
    // Counted as one more buffer written, so syncs and groups cover it.
    written_.store(++issued_);
    countBytesWritten(bytes.pos());
  }
  ++flush_epoch_;
  file_size_ += bytes.pos();
  ++pending_writes_;
  noteLogged(record.lsn);
  if (!sync_due || !syncDue()) {
    notePending();
    return {};
  }
  return sync();
}

Result<void> WriteAheadLog::flush() {
  if (auto e = syncFailure()) return fail(*e);
  ORV_TRY(flushBuffer());
  return sync();
}

Result<void> WriteAheadLog::flushBuffer() {
  std::optional<Timer> timer;
  if (metrics_ != nullptr) timer.emplace();
  auto done = [&](Result<void> r) {
    if (metrics_ != nullptr) metrics_->wal.stop(WalOperation::Flush, *timer);
    return r;
  };
  if (!current_file_.isOpen()) {
    // Nothing is sealed without a file.
    if (buffer_.pos() == 0) return done({});
    if (auto r = rotate(); !r) return done(r);
  }
  utils::sync::MutexLock lock(write_mutex_);
  // A sealed buffer holds older records: it goes first.
  if (auto w = writeSealedLocked(); !w) return done(w);
  if (buffer_.pos() == 0) return done({});
  if (auto w = current_file_.writeAll(buffer_.written(), file_size_ - buffer_.pos()); !w) {
    return done(writeFailed(w.error(), file_size_ - buffer_.pos()));
  }
  countBytesWritten(buffer_.pos());
  buffer_.reset();
  ++flush_epoch_;
  written_.store(++issued_);
  return done({});
}

Result<void> WriteAheadLog::sync() {
  if (auto e = syncFailure()) return fail(*e);
  const uint64_t issued = issued_;
  if (issued <= synced_.load()) return {};
  ORV_TRY(syncWritten(issued));
  sync_requested_ = std::max(sync_requested_, issued);
  noteSyncHandedOn();
  return {};
}

Result<void> WriteAheadLog::writeHeader() {
  std::array<uint8_t, k::kWalHeaderSize> raw;
  encodeFixed<uint64_t>(raw.data(), header_.startLSN.load());
  encodeFixed<uint64_t>(raw.data() + 8, header_.lastLSN.load());
  return current_file_.writeAll(raw, 0);
}

Result<void> WriteAheadLog::rotate() {
  // Records still buffered belong to the file being closed; without a
  // current file they go to the new one.
  if (current_file_.isOpen()) ORV_TRY(flushBuffer());
  ORV_TRY(sync());
  if (current_file_.isOpen()) {
    if (auto w = writeHeader(); !w) {
      closeCurrent();
      printStderr("Failed to write WAL header during rotation: ", utils::errorName(w.error()),
                  "\n");
      return fail(Error::FailedToWriteHeader);
    }
    closeCurrent();
    if (log_archiver_) log_archiver_->enqueue(wal_files::fileName(current_seq_), current_seq_);
  }
  ++flush_epoch_;
  ++current_seq_;
  auto f = File::open(getFilePath(current_seq_), OpenMode::CreateReadWrite);
  if (!f) return fail(f.error());
  // Records synced into the new file are lost with it unless its name is
  // durable too.
  ORV_TRY(::common::file_io::syncDir(dir_path_));
  {
    utils::sync::MutexLock write_lock(write_mutex_);
    utils::sync::MutexLock sync_lock(sync_mutex_);
    current_file_ = std::move(*f);
  }
  header_.startLSN = header_.lastLSN.load();
  if (auto w = writeHeader(); !w) {
    closeCurrent();
    printStderr("Failed to write WAL header during rotation: ", utils::errorName(w.error()), "\n");
    return fail(Error::FailedToWriteHeader);
  }
  file_size_ = k::kWalHeaderSize + buffer_.pos();
  file_starts_.emplace_back(current_seq_, header_.startLSN.load());
  return {};
}

Result<void> WriteAheadLog::checkpoint() {
  ORV_TRY(flush());
  const uint64_t flushed = flushed_lsn_.load();
  uint64_t seq = 0;
  if (current_file_.isOpen()) {
    // The newest file starting at or below the flushed LSN holds the first
    // record above it; without one, the oldest file known (replaying more
    // than needed is harmless: recovery passes over flushed records).
    seq = file_starts_.empty() ? current_seq_ : file_starts_.front().first;
    for (const auto& [file, start] : file_starts_) {
      if (start <= flushed) seq = file;
    }
    std::erase_if(file_starts_, [seq](const auto& f) { return f.first < seq; });
  }
  checkpoint::CheckpointRecord record{seq, flushed};
  if (vlog_ends_source_) record.vlog_ends = vlog_ends_source_();
  ORV_TRY(record.save(dir_path_));
  if (!keep_covered_files_) removeFilesBelow(seq);
  return rotate();
}

void WriteAheadLog::removeFilesBelow(uint64_t seq) const {
  if (seq == 0) return;
  auto listing = ::common::file_io::listDir(dir_path_);
  if (!listing) {
    utils::log::warn(kScope, "cannot list %s to remove covered log files: %s", dir_path_.c_str(),
                     utils::log::errorText(listing.error()));
    return;
  }
  for (const auto& e : *listing) {
    uint64_t file;
    if (!e.regular_file || !wal_files::fileNumber(e.name, file) || file >= seq) continue;
    // A removal the next power cut undoes only brings back a file that
    // recovery passes over and the next checkpoint removes again.
    if (auto r = ::common::file_io::removeFile(utils::path::join(dir_path_, e.name));
        !r && r.error() != Error::FileNotFound) {
      utils::log::warn(kScope, "cannot remove covered log file %s/%s: %s", dir_path_.c_str(),
                       e.name.c_str(), utils::log::errorText(r.error()));
    }
  }
}

Result<ReplayedFile> WriteAheadLog::replayFile(uint64_t seq) const {
  auto f = File::open(getFilePath(seq), OpenMode::ReadOnly);
  if (!f) return fail(f.error());
  ReplayedFile out;
  auto bytes = readWhole(*f);
  if (!bytes) return fail(bytes.error());
  out.bytes = std::move(*bytes);
  if (out.bytes.size() < k::kWalHeaderSize) return fail(Error::UnexpectedEof);
  out.startLSN = decodeFixed<uint64_t>(out.bytes.data());
  out.lastLSN = decodeFixed<uint64_t>(out.bytes.data() + 8);
  Scan scan = scanRecords(out.bytes, [&](const LogRecord& r) { out.records.push_back(r); });
  if (scan.damage) {
    printStderr("Replay Failed: ", utils::errorName(*scan.damage), "\n");
    out.damage = scan.damage;
    out.damage_offset = scan.end;
  }
  ORV_TRY(f->close());
  return out;
}

}  // namespace durability::write_ahead_log
