#pragma once
// The rotating log file. One AppLogger per process receives finished log
// lines (see lib/utils/log.h, which formats them) and appends them to the
// live file; when the file reaches its size limit it is renamed to
// path + ".1", older files move up one number, the file numbered
// `max_files` is deleted, and a new empty live file is started.
//
// Every write reaches the file before write() returns (nothing stays
// buffered between calls), so a crash loses no line that was logged.
// Failures of the file system are not reported: a logger must never make
// its caller fail. A failed write is lost; a failed open or re-creation
// leaves the logger without a file, and it discards lines until the process
// restarts.
//
// Thread-safety: write() and deinit() may be called from any thread; they
// serialise on a spin lock, so lines of different threads never interleave
// and appear in the order in which they took the lock. setup() must run
// before any other thread uses the logger.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace utils::app_logger {

// Severity of a line; a line is written when its number is at most the
// configured minimum. The numbers are configuration values: frozen.
enum class Level : uint8_t {
  error = 0,
  warning = 1,
  info = 2,
  debug = 3,
};

// The five-character word of a level in a line: "ERROR", " WARN", " INFO",
// "DEBUG".
std::string_view levelWord(Level level);

// "err"/"error" -> error, "warn"/"warning" -> warning, "debug" -> debug,
// anything else (including "info", "" and other spellings or cases) -> info.
Level parseLevel(std::string_view text);

// Busy-waiting lock on one atomic bool. The holder does one file write (and,
// rarely, a rotation), so waits are short.
class SpinLock {
 public:
  void lock();
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

class AppLogger {
 public:
  // Largest path kept; a longer one is cut to this many bytes.
  static constexpr size_t kMaxPath = 512;
  // Bytes gathered before one file write.
  static constexpr size_t kBufferSize = 65536;
  // Longest name of a rotated file; a name that does not fit is skipped,
  // together with its delete or rename.
  static constexpr size_t kMaxRotatedName = 520;
  // Mode of a log file it creates (the umask may narrow it, never widen it).
  static constexpr mode_t kFileMode = 0640;

  AppLogger() = default;
  ~AppLogger();
  AppLogger(const AppLogger&) = delete;
  AppLogger& operator=(const AppLogger&) = delete;

  // Opens (or creates, kFileMode) the live file at `path` without
  // truncating it, never through a link; an existing file wider than
  // kFileMode is narrowed to it. New lines go after its current end. The file
  // rotates once it holds max_size_mb * 1,048,576 bytes or more; max_files
  // rotated files are kept. Without a file (open and create both failed)
  // the logger discards lines. A logger already set up closes its file
  // first. REQUIRES: no other thread uses the logger meanwhile.
  void setup(std::string_view path, uint32_t max_size_mb, uint32_t max_files);

  // Appends `bytes` (normally one whole line) to the live file and rotates
  // when the size limit is reached. Discards the bytes when there is no file.
  void write(std::span<const uint8_t> bytes);
  void write(std::string_view bytes);

  // Closes the file; later writes are discarded until setup() runs again.
  void deinit();

  // True while a live file is open (test and diagnostics use).
  bool hasFile();

 private:
  void flushLocked();
  void rotateLocked();
  void writeFileLocked(const uint8_t* data, size_t n);
  void closeLocked();

  SpinLock spin_;
  int fd_ = -1;                 // guarded by spin_
  uint64_t write_offset_ = 0;   // guarded by spin_
  uint64_t max_size_ = 0;       // set by setup()
  uint32_t max_files_ = 0;      // set by setup()
  size_t buf_pos_ = 0;          // guarded by spin_
  std::string path_;            // set by setup()
  alignas(64) uint8_t buf_[kBufferSize];  // guarded by spin_
};

}  // namespace utils::app_logger
