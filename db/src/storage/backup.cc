#include "db/src/storage/backup.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "lib/utils/coding.h"
#include "lib/utils/hash.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"
#include "lib/utils/path.h"
#include "lib/utils/trusted_path.h"

namespace storage::backup {

namespace fio = ::common::file_io;
using utils::Error;
using utils::fail;
using utils::Result;
using utils::coding::decodeFixed;
using utils::coding::encodeFixed;

namespace {

constexpr std::string_view kScope = "backup";
// Sections are copied through a buffer of this size, so no file has to fit
// in memory whole.
constexpr size_t kCopyChunk = 1 << 20;
// How many following milliseconds a backup tries when its name is taken.
constexpr int kMaxNameAttempts = 1000;

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view kHistoryPrefix = "history ";
constexpr size_t kHistoryDigits = 16;

bool plainName(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos;
}

// Copies `size` bytes from `in` at `in_pos` to `out` at `out_pos` (when
// `out` is given) and returns their CRC-32. A source that ends early fails
// with UnexpectedEof.
Result<uint32_t> copyRange(const fio::File& in, uint64_t in_pos, uint64_t size, fio::File* out,
                           uint64_t out_pos, std::vector<uint8_t>& chunk) {
  // The buffer grows to the largest range copied, up to a chunk: most files
  // are far smaller than one.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, size));
  if (chunk.size() < want) chunk.resize(want);
  uint32_t crc = 0;
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    const std::span<uint8_t> part(chunk.data(), n);
    ORV_TRY(in.readExact(part, in_pos + done));
    crc = utils::hash::crc32(part, crc);
    if (out != nullptr) ORV_TRY(out->writeAll(part, out_pos + done));
    done += n;
  }
  return crc;
}

// Adds every ".vlog" file under `dir` (subfolders included) to `out`, as
// `prefix` + its relative path. Lists through the file layer, so the files
// a backup copies are the ones the engine's file system holds.
Result<void> collectValueLogsUnder(const std::string& dir, const std::string& prefix,
                                   std::vector<std::string>& out) {
  auto listing = fio::listDir(dir);
  if (!listing) return fail(listing.error());
  for (const fio::DirEntry& e : *listing) {
    const std::string path = utils::path::join(prefix, e.name);
    if (e.regular_file) {
      if (e.name.size() >= 5 && e.name.ends_with(".vlog")) out.push_back(path);
      continue;
    }
    // Anything else that lists is a folder; what does not is passed over.
    auto nested = collectValueLogsUnder(utils::path::join(dir, e.name), path, out);
    if (!nested && nested.error() != Error::FileNotFound && nested.error() != Error::IoError) {
      return nested;
    }
  }
  return {};
}

// Every ".vlog" file under `dir`, as dir + "/" + its relative path, sorted.
Result<std::vector<std::string>> collectValueLogs(const std::string& dir) {
  std::vector<std::string> out;
  ORV_TRY(collectValueLogsUnder(dir, dir, out));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string historyText(uint64_t history) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(kHistoryPrefix);
  for (int shift = 60; shift >= 0; shift -= 4) text.push_back(kDigits[(history >> shift) & 0xf]);
  text.push_back('\n');
  return text;
}

std::optional<uint64_t> parseHistoryText(std::string_view text) {
  if (text.size() != kHistoryPrefix.size() + kHistoryDigits + 1 ||
      !text.starts_with(kHistoryPrefix) || !text.ends_with('\n')) {
    return std::nullopt;
  }
  return utils::coding::parseHex<uint64_t>(text.substr(kHistoryPrefix.size(), kHistoryDigits));
}

// ---- headers ------------------------------------------------------------------

std::array<uint8_t, kFileHeaderSize> BackupHeader::encode() const {
  std::array<uint8_t, kFileHeaderSize> b{};
  encodeFixed<uint32_t>(&b[0], magic);
  b[4] = version;
  encodeFixed<int64_t>(&b[5], timestamp);
  encodeFixed<uint32_t>(&b[13], component_count);
  encodeFixed<uint64_t>(&b[17], total_size);
  b[25] = compressed ? 1 : 0;
  return b;
}

BackupHeader BackupHeader::decode(std::span<const uint8_t, kFileHeaderSize> b) {
  BackupHeader h;
  h.magic = decodeFixed<uint32_t>(&b[0]);
  h.version = b[4];
  h.timestamp = decodeFixed<int64_t>(&b[5]);
  h.component_count = decodeFixed<uint32_t>(&b[13]);
  h.total_size = decodeFixed<uint64_t>(&b[17]);
  h.compressed = b[25] != 0;
  return h;
}

std::array<uint8_t, kSectionHeaderSize> SectionHeader::encode() const {
  std::array<uint8_t, kSectionHeaderSize> b{};
  b[0] = static_cast<uint8_t>(what);
  encodeFixed<uint32_t>(&b[1], file_name_len);
  encodeFixed<uint64_t>(&b[5], original_size);
  encodeFixed<uint64_t>(&b[13], compressed_size);
  encodeFixed<uint32_t>(&b[21], checksum);
  b[25] = compressed ? 1 : 0;
  return b;
}

SectionHeader SectionHeader::decode(std::span<const uint8_t, kSectionHeaderSize> b) {
  SectionHeader h;
  h.what = static_cast<What>(b[0]);
  h.file_name_len = decodeFixed<uint32_t>(&b[1]);
  h.original_size = decodeFixed<uint64_t>(&b[5]);
  h.compressed_size = decodeFixed<uint64_t>(&b[13]);
  h.checksum = decodeFixed<uint32_t>(&b[21]);
  h.compressed = b[25] != 0;
  return h;
}

std::optional<std::string> restorePathFor(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view file = name.substr(slash + 1);
  const std::string_view dirs = name.substr(0, slash);
  const size_t prev = dirs.rfind('/');
  const std::string_view dir = prev == std::string_view::npos ? dirs : dirs.substr(prev + 1);
  if (!plainName(dir) || !plainName(file)) return std::nullopt;
  std::string out(dir);
  out += '/';
  out += file;
  return out;
}

// ---- writing ------------------------------------------------------------------

namespace {

// Checks `dir` as every folder of copies of data is checked, making the
// missing folders with `create_mode` (0: it must exist). A file system other
// than the operating system's (a test's simulated one) has no owners or
// links to judge: its folders are only made.
Result<void> checkedFolder(const std::string& dir, std::string_view purpose,
                           mode_t create_mode = 0) {
  if (&fio::fileSystem() != &fio::posixFileSystem()) {
    return create_mode == 0 ? Result<void>{} : fio::makePath(dir, create_mode);
  }
  return utils::trusted_path::checkFolder(
      dir, {.scope = kScope, .purpose = purpose, .create_mode = create_mode});
}

}  // namespace

Result<void> removeInterruptedBackups(const std::string& dir, int64_t before_ms) {
  // Nothing is removed from a folder another user controls.
  if (auto checked = checkedFolder(dir, "backup"); !checked) {
    return checked.error() == Error::FileNotFound ? Result<void>{} : checked;
  }
  auto listing = fio::listDir(dir);
  if (!listing) return listing.error() == Error::FileNotFound ? Result<void>{} : fail(listing.error());
  const std::string suffix = std::string(kBackupSuffix) + std::string(kPartialSuffix);
  for (const fio::DirEntry& e : *listing) {
    if (!e.regular_file || !e.name.starts_with(kBackupPrefix) || !e.name.ends_with(suffix)) {
      continue;
    }
    const std::string path = utils::path::join(dir, e.name);
    auto file = fio::File::open(path, fio::OpenMode::ReadOnly);
    if (!file) continue;  // gone meanwhile
    auto mtime = file->mtimeSeconds();
    (void)file->close();
    // One still being written by a live server is newer than this server.
    if (!mtime || *mtime * 1000 >= before_ms) continue;
    utils::log::warn(kScope, "Removing %s, left by a backup that was cut short", path.c_str());
    ORV_TRY(fio::removeFile(path));
  }
  return {};
}

Result<BackupManager> BackupManager::init(std::string backup_dir, Clock now) {
  // A backup holds every document and user key: its folders and files are
  // the owner's alone, and a folder another user controls is refused.
  ORV_TRY(checkedFolder(backup_dir, "backup", fio::kPrivateDirMode));
  if (!now) now = [] { return utils::time::nowMillis(); };
  return BackupManager(std::move(backup_dir), std::move(now));
}

Result<fio::File> BackupManager::createUniqueFile(int64_t& timestamp, std::string& path) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt, ++timestamp) {
    path = utils::path::join(backup_dir_, std::string(kBackupPrefix) + std::to_string(timestamp) +
                                          std::string(kBackupSuffix));
    if (auto taken = fio::File::open(path, fio::OpenMode::ReadOnly); taken) continue;
    auto file = fio::File::open(path + std::string(kPartialSuffix), fio::OpenMode::CreateNewPrivate);
    if (file || file.error() != Error::PathAlreadyExists) return file;
  }
  return fail(Error::PathAlreadyExists);
}

Result<BackupManager::SectionResult> BackupManager::writeDataSection(fio::File& out,
                                                                     const std::string& name,
                                                                     What what,
                                                                     std::string_view data,
                                                                     uint64_t position) {
  SectionHeader header;
  header.what = what;
  header.file_name_len = static_cast<uint32_t>(name.size());
  header.original_size = data.size();
  header.compressed_size = data.size();
  header.checksum = utils::hash::crc32(asBytes(data), 0);
  const uint64_t data_pos = position + kSectionHeaderSize + name.size();
  ORV_TRY(out.writeAll(header.encode(), position));
  ORV_TRY(out.writeAll(asBytes(name), position + kSectionHeaderSize));
  ORV_TRY(out.writeAll(asBytes(data), data_pos));
  return SectionResult{0, data_pos + data.size(), true};
}

Result<BackupManager::SectionResult> BackupManager::writeFileSection(fio::File& out,
                                                                     const std::string& source_path,
                                                                     What what, uint64_t position) {
  SectionResult skipped{0, position, false};
  auto in = fio::File::open(source_path, fio::OpenMode::ReadOnly);
  if (!in) {
    // A file that does not exist has nothing to back up; any other failure
    // would silently leave data out of the backup.
    if (in.error() == Error::FileNotFound) return skipped;
    utils::log::error(kScope, "cannot open '%s' for backup: %s", source_path.c_str(),
                      utils::log::errorText(in.error()));
    return fail(in.error());
  }
  auto size = in->size();
  if (!size) return fail(size.error());
  if (*size == 0) return skipped;

  SectionHeader header;
  header.what = what;
  header.file_name_len = static_cast<uint32_t>(source_path.size());
  header.original_size = *size;
  header.compressed_size = *size;
  const uint64_t data_pos = position + kSectionHeaderSize + source_path.size();
  // The data goes first: its checksum is known only once it is copied.
  std::vector<uint8_t> chunk;
  auto crc = copyRange(*in, 0, *size, &out, data_pos, chunk);
  if (!crc) {
    utils::log::error(kScope, "cannot copy '%s' into the backup: %s", source_path.c_str(),
                      utils::log::errorText(crc.error()));
    return fail(crc.error());
  }
  header.checksum = *crc;
  ORV_TRY(out.writeAll(header.encode(), position));
  ORV_TRY(out.writeAll(asBytes(source_path), position + kSectionHeaderSize));
  return SectionResult{what == What::ValueLog ? *size / 64 : 0, data_pos + *size, true};
}

Result<BackupMetadata> BackupManager::createFullBackup(
    const std::string& vlog_dir, const std::string& index_dir,
    std::span<const std::string> secondary_index_paths, std::optional<uint64_t> history) {
  auto vlogs = collectValueLogs(vlog_dir);
  if (!vlogs) return fail(vlogs.error());

  BackupMetadata meta;
  meta.timestamp = now_();
  auto out = createUniqueFile(meta.timestamp, meta.backup_path);
  if (!out) return fail(out.error());
  const std::string partial_path = meta.backup_path + std::string(kPartialSuffix);

  auto write = [&]() -> Result<BackupHeader> {
    BackupHeader header;
    header.timestamp = meta.timestamp;
    ORV_TRY(out->writeAll(header.encode(), 0));
    uint64_t position = kFileHeaderSize;
    auto section = [&](const std::string& path, What what) -> Result<void> {
      auto r = writeFileSection(*out, path, what, position);
      if (!r) return fail(r.error());
      if (r->written) ++header.component_count;
      meta.entry_count += r->entries;
      position = r->next_position;
      return {};
    };
    for (const std::string& path : *vlogs) ORV_TRY(section(path, What::ValueLog));
    ORV_TRY(section(utils::path::join(index_dir, "primary.idx"), What::Index));
    ORV_TRY(section(utils::path::join(index_dir, "system.catalog.idx"), What::Index));
    for (const std::string& path : secondary_index_paths) ORV_TRY(section(path, What::Index));
    if (history) {
      ORV_ASSIGN_OR_RETURN(const SectionResult r,
                           writeDataSection(*out,
                                            utils::path::join(index_dir,
                                                              std::string(kHistorySectionFile)),
                                            What::Index, historyText(*history), position));
      ++header.component_count;
      position = r.next_position;
    }
    header.total_size = position;
    ORV_TRY(out->writeAll(header.encode(), 0));
    // The caller records the backup once this returns, so it must already
    // be on disk, name included.
    ORV_TRY(out->sync());
    ORV_TRY(out->close());
    ORV_TRY(fio::renameFile(partial_path, meta.backup_path));
    ORV_TRY(fio::syncDir(backup_dir_));
    return header;
  };
  auto header = write();
  if (!header) {
    utils::log::error(kScope, "backup '%s' failed: %s", meta.backup_path.c_str(),
                      utils::log::errorText(header.error()));
    *out = fio::File();  // closes it
    // A partial file that stays is no backup: the header's error is the
    // one to report.
    (void)fio::removeFile(partial_path);
    (void)fio::removeFile(meta.backup_path);
    return fail(header.error());
  }
  meta.size_bytes = header->total_size;
  meta.vlog_count = static_cast<uint16_t>(vlogs->size());
  meta.history = history;
  return meta;
}

// ---- restoring ----------------------------------------------------------------

namespace {

struct PlannedSection {
  std::string relative_path;
  uint64_t data_pos = 0;
  uint64_t size = 0;
  uint32_t checksum = 0;
  What what = What::ValueLog;
};

struct Plan {
  std::vector<PlannedSection> sections;
  std::optional<uint64_t> history;
};

// Longest history section read: its text is far shorter.
constexpr uint64_t kMaxHistorySection = 64;

// Whether the section named `relative_path` carries the backup's history.
bool isHistorySection(What what, std::string_view relative_path) {
  const size_t slash = relative_path.rfind('/');
  return what == What::Index && slash != std::string_view::npos &&
         relative_path.substr(slash + 1) == kHistorySectionFile;
}

Result<void> refuse(const std::string& path, const char* why, Error e) {
  utils::log::error(kScope, "restore of '%s' refused: %s", path.c_str(), why);
  return fail(e);
}

// Reads every section header and checks every checksum of the backup file.
Result<Plan> planRestore(const fio::File& in, const std::string& path,
                        const BackupHeader& header) {
  Plan plan;
  std::vector<uint8_t> chunk;
  const uint64_t end = header.total_size;
  uint64_t pos = kFileHeaderSize;
  for (uint32_t i = 0; i < header.component_count; ++i) {
    std::array<uint8_t, kSectionHeaderSize> raw;
    if (end - pos < kSectionHeaderSize) {
      ORV_TRY(refuse(path, "a section header runs past the end", Error::InvalidBackupFile));
    }
    ORV_TRY(in.readExact(raw, pos));
    const SectionHeader sh = SectionHeader::decode(raw);
    pos += kSectionHeaderSize;
    if (sh.file_name_len > kMaxSectionNameLen || end - pos < sh.file_name_len) {
      ORV_TRY(refuse(path, "a section name runs past the end", Error::InvalidBackupFile));
    }
    std::string name(sh.file_name_len, '\0');
    ORV_TRY(in.readExact({reinterpret_cast<uint8_t*>(name.data()), name.size()}, pos));
    pos += sh.file_name_len;
    if (sh.compressed || (sh.what != What::ValueLog && sh.what != What::Index)) {
      ORV_TRY(
          refuse(path, "a section of a kind this server does not write", Error::InvalidBackupFile));
    }
    auto relative = restorePathFor(name);
    if (!relative) {
      ORV_TRY(refuse(path, "a section name would leave the target directory",
                     Error::InvalidBackupFile));
    }
    const uint64_t size = sh.dataSize();
    if (end - pos < size) {
      ORV_TRY(refuse(path, "a section's data runs past the end", Error::InvalidBackupFile));
    }
    auto crc = copyRange(in, pos, size, nullptr, 0, chunk);
    if (!crc) return fail(crc.error());
    if (*crc != sh.checksum) {
      utils::log::error(kScope, "restore of '%s' refused: section %u ('%s') fails its checksum",
                        path.c_str(), i, relative->c_str());
      return fail(Error::ChecksumMismatch);
    }
    if (isHistorySection(sh.what, *relative)) {
      // Unreadable, the backup counts as one of no known history.
      if (size <= kMaxHistorySection) {
        std::string text(size, '\0');
        ORV_TRY(in.readExact({reinterpret_cast<uint8_t*>(text.data()), text.size()}, pos));
        plan.history = parseHistoryText(text);
      }
    } else {
      plan.sections.push_back({std::move(*relative), pos, size, sh.checksum, sh.what});
    }
    pos += size;
  }
  if (pos != end) ORV_TRY(refuse(path, "bytes after the last section", Error::InvalidBackupFile));
  return plan;
}

}  // namespace

Result<BackupMetadata> BackupManager::restoreFromBackup(const std::string& backup_path,
                                                        const std::string& target_dir) {
  // A backup that another user could have put in place is no backup of
  // ours, and restored files must not land where they choose.
  ORV_TRY(checkedFolder(fio::parentDir(backup_path), "backup"));
  auto in = fio::File::open(backup_path, fio::OpenMode::ReadOnly);
  if (!in) return fail(in.error());
  std::array<uint8_t, kFileHeaderSize> raw;
  auto got = in->read(raw, 0);
  if (!got) return fail(got.error());
  if (*got < kFileHeaderSize) {
    ORV_TRY(refuse(backup_path, "shorter than its header", Error::InvalidBackupFile));
  }
  const BackupHeader header = BackupHeader::decode(raw);
  if (header.magic != kBackupMagic) {
    ORV_TRY(refuse(backup_path, "not a backup file", Error::InvalidBackupFile));
  }
  if (header.version != kBackupVersion) {
    ORV_TRY(refuse(backup_path, "unknown version", Error::IncompatibleBackupVersion));
  }
  auto size = in->size();
  if (!size) return fail(size.error());
  if (*size != header.total_size || header.total_size < kFileHeaderSize) {
    ORV_TRY(refuse(backup_path, "its length differs from its header", Error::InvalidBackupFile));
  }
  auto plan = planRestore(*in, backup_path, header);
  if (!plan) return fail(plan.error());

  BackupMetadata meta;
  meta.backup_path = backup_path;
  meta.timestamp = header.timestamp;
  meta.size_bytes = header.total_size;
  meta.history = plan->history;
  // Nothing is made before the backup is known whole.
  ORV_TRY(checkedFolder(target_dir, "restore", fio::kDataDirMode));
  std::vector<uint8_t> chunk;
  std::vector<std::string> dirs;
  for (const PlannedSection& s : plan->sections) {
    const std::string dir =
        utils::path::join(target_dir, s.relative_path.substr(0, s.relative_path.find('/')));
    ORV_TRY(fio::makePath(dir));
    const std::string file_path = utils::path::join(target_dir, s.relative_path);
    auto out = fio::File::open(file_path, fio::OpenMode::CreateTruncate);
    if (!out) return fail(out.error());
    auto crc = copyRange(*in, s.data_pos, s.size, &*out, 0, chunk);
    if (!crc) return fail(crc.error());
    // The backup file changed since it was checked.
    if (*crc != s.checksum) return fail(Error::ChecksumMismatch);
    ORV_TRY(out->sync());
    ORV_TRY(out->close());
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    if (s.what == What::ValueLog) {
      meta.entry_count += s.size / 64;
      ++meta.vlog_count;
    }
  }
  for (const std::string& dir : dirs) ORV_TRY(fio::syncDir(dir));
  ORV_TRY(fio::syncDir(target_dir));
  utils::log::info(kScope, "restored %zu files from '%s' into '%s'", plan->sections.size(),
                   backup_path.c_str(), target_dir.c_str());
  return meta;
}

}  // namespace storage::backup
