#pragma once
// Full backups: one file holding copies of the server's data files (every
// value log, the primary index, the catalog's index and the open secondary
// indexes), each as a typed section protected by a CRC-32, and the restore
// of such a file into a directory.
//
// File "backup_<Unix ms>.orvane", all integers little-endian:
//
//   file header, 29 bytes:
//     magic u32 (0x42414442, "BDAB") | version u8 (1) | timestamp i64 |
//     component_count u32 | total_size u64 (whole file) | compressed u8 (0) |
//     3 zero bytes
//   then component_count sections, end to end:
//     what u8 | file_name_len u32 (n) | original_size u64 | compressed_size
//     u64 (= original_size) | checksum u32 (CRC-32, zlib's, of the data) |
//     compressed u8 (0) | file name (n bytes) | data (original_size bytes)
//
// The file name of a section is the path the writer read the file from; a
// restore puts the data at <target>/<last directory of that path>/<file
// name>, so /data/logs/0.vlog comes back as <target>/logs/0.vlog.
//
// The history the backup was taken in (see repl_wal.h) travels as a last
// Index section named <index folder>/kHistorySectionFile whose data is
// "history <16 hex digits>\n". No data file has that name (index files end
// in ".idx"), so a restore takes it for the history and writes no file for
// it; a build that does not know it restores it as a small file nothing
// reads. A backup without it is of a build that kept no history.
//
// A backup is consistent only when nothing changes the files while it is
// copied: the caller flushes the document store first and keeps writers
// out until createFullBackup returns.
//
// Thread-safety: a manager is used by one thread at a time.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/common/file_io.h"
#include "lib/utils/error.h"

namespace storage::backup {

// Section kind. Stored in backup files: values are frozen.
enum class What : uint8_t {
  ValueLog = 0,
  Index = 1,
  Config = 2,  // never written; refused by restore
};

inline constexpr uint32_t kBackupMagic = 0x42414442;  // "BDAB"
inline constexpr uint8_t kBackupVersion = 1;
inline constexpr size_t kFileHeaderSize = 29;
inline constexpr size_t kSectionHeaderSize = 26;
// A longer section name is taken as damage.
inline constexpr uint32_t kMaxSectionNameLen = 4096;
inline constexpr std::string_view kBackupPrefix = "backup_";
inline constexpr std::string_view kBackupSuffix = ".orvane";
// The file name of the section that carries the backup's history.
inline constexpr std::string_view kHistorySectionFile = "backup.history";
// A backup is written under its name plus this suffix and renamed once whole
// and synced, so a crash mid-backup never leaves a file under a backup's
// name that restore would refuse.
inline constexpr std::string_view kPartialSuffix = ".partial";

struct BackupHeader {
  int64_t timestamp = 0;
  uint64_t total_size = 0;
  uint32_t magic = kBackupMagic;
  uint32_t component_count = 0;
  uint8_t version = kBackupVersion;
  bool compressed = false;

  std::array<uint8_t, kFileHeaderSize> encode() const;
  static BackupHeader decode(std::span<const uint8_t, kFileHeaderSize> bytes);
};

// The fixed part of a section header; the name follows it in the file.
struct SectionHeader {
  uint64_t original_size = 0;
  uint64_t compressed_size = 0;
  uint32_t file_name_len = 0;
  uint32_t checksum = 0;
  What what = What::ValueLog;
  bool compressed = false;

  // Bytes of data that follow the name.
  uint64_t dataSize() const { return compressed ? compressed_size : original_size; }
  std::array<uint8_t, kSectionHeaderSize> encode() const;
  static SectionHeader decode(std::span<const uint8_t, kSectionHeaderSize> bytes);
};

// What a backup or a restore did.
struct BackupMetadata {
  std::string backup_path;
  int64_t timestamp = 0;
  uint64_t size_bytes = 0;
  // An estimate: the value-log bytes divided by 64.
  uint64_t entry_count = 0;
  uint16_t vlog_count = 0;
  // The history the backup was taken in; none for a backup that carries
  // none (or, written, when the caller gave none).
  std::optional<uint64_t> history;
};

// "history <16 lower-case hex digits>\n", the text that names a history in
// a backup's history section and in the replication folder's files.
std::string historyText(uint64_t history);
// The history historyText() wrote; none for any other text.
std::optional<uint64_t> parseHistoryText(std::string_view text);

// The path inside a restore target for a section name:
// "<last directory>/<file name>". Nothing when the name has no directory
// part or either part is empty, ".", "..", or holds a NUL byte: such a
// name could put data outside the target, so restore refuses it.
std::optional<std::string> restorePathFor(std::string_view section_name);

// Removes the files "backup_*.orvane.partial" in `dir` last changed before
// `before_ms` (Unix ms): what backups cut short by a crash left. Each is
// logged by name; a folder that does not exist holds none.
[[nodiscard]] utils::Result<void> removeInterruptedBackups(const std::string& dir,
                                                           int64_t before_ms);

class BackupManager {
 public:
  // Wall clock in Unix milliseconds.
  using Clock = std::function<int64_t()>;

  // A manager writing into `backup_dir`, created (with missing parents,
  // 0700) when it does not exist. `now` defaults to the system clock.
  [[nodiscard]] static utils::Result<BackupManager> init(std::string backup_dir, Clock now = {});

  // Writes a new backup file (0600) of every ".vlog" file under `vlog_dir`
  // (subdirectories included, in path order), `index_dir`/primary.idx,
  // `index_dir`/system.catalog.idx and each of `secondary_index_paths`.
  // Missing and empty files get no section. `history`, when given, goes
  // in its own last section (see above). The file name carries the
  // current time; when a backup of that millisecond exists, the next free
  // millisecond is taken, so an earlier backup is never overwritten. The
  // file and its directory are synced before this returns. On failure the
  // partial file is removed and the error returned (the file system's,
  // UnexpectedEof for a source that shrank while it was copied).
  [[nodiscard]] utils::Result<BackupMetadata> createFullBackup(
      const std::string& vlog_dir, const std::string& index_dir,
      std::span<const std::string> secondary_index_paths,
      std::optional<uint64_t> history = std::nullopt);

  struct SectionResult {
    // Entry estimate (size / 64 for a value log, else 0).
    uint64_t entries = 0;
    // Where the next section starts.
    uint64_t next_position = 0;
    // False when the source was missing or empty (nothing written).
    bool written = false;
  };
  // Appends the section of `source_path` (also its section name) at
  // `position` of `out`. Fails with the file system's errors.
  [[nodiscard]] utils::Result<SectionResult> writeFileSection(::common::file_io::File& out,
                                                              const std::string& source_path,
                                                              What what, uint64_t position);
  // Appends a section named `name` holding `data` at `position` of `out`.
  [[nodiscard]] static utils::Result<SectionResult> writeDataSection(
      ::common::file_io::File& out, const std::string& name, What what, std::string_view data,
      uint64_t position);

  // Checks the whole backup file first, then writes its sections into
  // `target_dir` (created with missing parents), each file synced. Fails,
  // with nothing written, with InvalidBackupFile (wrong magic, a file whose
  // length differs from its header, a section that runs past the end, a
  // compressed or Config section, a section name that would leave the
  // target), IncompatibleBackupVersion, ChecksumMismatch, or the file
  // system's errors. The result carries the header's timestamp and size,
  // and the history of its history section (none without one, or when that
  // cannot be read: the stricter reading).
  [[nodiscard]] utils::Result<BackupMetadata> restoreFromBackup(const std::string& backup_path,
                                                                const std::string& target_dir);

 private:
  BackupManager(std::string backup_dir, Clock now)
      : backup_dir_(std::move(backup_dir)), now_(std::move(now)) {}

  // Creates a new backup's partial file, for a final `path` not taken yet;
  // the timestamp moves on while names are taken.
  [[nodiscard]] utils::Result<::common::file_io::File> createUniqueFile(int64_t& timestamp,
                                                                        std::string& path);

  std::string backup_dir_;
  Clock now_;
};

}  // namespace storage::backup
