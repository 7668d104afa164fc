#include "db/src/replication/repl_wal.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cinttypes>
#include <limits>

#include "db/src/common/common.h"
#include "db/src/storage/backup.h"
#include "lib/utils/coding.h"
#include "lib/utils/hash.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"
#include "lib/utils/path.h"
#include "lib/utils/random.h"
#include "lib/utils/sync.h"

namespace replication::repl_wal {

using ::common::file_io::File;
using ::common::file_io::OpenMode;
using utils::Error;
using utils::Result;
using utils::fail;

namespace {

constexpr std::string_view kScope = "repl_wal";

// Where a ShipWal packet holds its kind (replication.h), and the last kind
// of change a query node logs under a number: the kinds up to it are
// documents, stores, indexes and users.
constexpr size_t kShipKindAt = 25;
constexpr uint8_t kLastNumberedKind = static_cast<uint8_t>(::common::common::ShipKind::user_role);

// The one place a record's checksum is computed.
uint32_t packetChecksum(std::string_view packet) { return utils::hash::crc32(packet); }

const uint8_t* bytesOf(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Reads a whole file.
Result<std::string> readAll(const File& file) {
  auto size = file.size();
  if (!size) return fail(size.error());
  std::string bytes(static_cast<size_t>(*size), '\0');
  ORV_TRY(file.readExact({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()}, 0));
  return bytes;
}

}  // namespace

RecordScan scanRecords(std::string_view bytes) {
  RecordScan scan;
  uint64_t pos = 0;
  while (bytes.size() - pos >= kUncheckedHeaderSize) {
    const uint32_t field = utils::coding::decodeFixed<uint32_t>(bytesOf(bytes.substr(pos)));
    const bool checked = (field & kCheckedFlag) != 0;
    const uint64_t len = field & ~kCheckedFlag;
    const uint64_t header = checked ? kRecordHeaderSize : kUncheckedHeaderSize;
    if (bytes.size() - pos < header || bytes.size() - pos - header < len) break;  // torn
    const std::string_view packet = bytes.substr(pos + header, len);
    if (checked) {
      const uint32_t sum = utils::coding::decodeFixed<uint32_t>(bytesOf(bytes.substr(pos + 4)));
      if (sum != packetChecksum(packet)) {
        scan.damage = Error::ChecksumMismatch;
        break;
      }
    } else if (len < kMinPacketSize ||
               utils::coding::decodeFixed<uint32_t>(bytesOf(packet.substr(kPacketLengthOffset))) !=
                   len) {
      // Written before records were checked, so only its shape can tell:
      // a ShipWal packet repeats its length. Zeros never do.
      scan.damage = Error::InvalidRecordLength;
      break;
    }
    pos += header + len;
    scan.packets.push_back(packet);
    scan.ends.push_back(pos);
  }
  scan.end = pos;
  return scan;
}

std::optional<uint64_t> packetLsn(std::string_view packet) {
  // Offsets of the namespace length and the namespace (replication.h).
  constexpr size_t kNsLenOffset = 26, kNsOffset = 30;
  if (packet.size() < kNsOffset) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
  const uint64_t at = kNsOffset + uint64_t{utils::coding::decodeFixed<uint32_t>(p + kNsLenOffset)};
  if (packet.size() < at + sizeof(uint64_t)) return std::nullopt;
  return utils::coding::decodeFixed<uint64_t>(p + at);
}

std::optional<uint64_t> numberedLsn(std::string_view packet) {
  if (packet.size() <= kShipKindAt ||
      static_cast<uint8_t>(packet[kShipKindAt]) > kLastNumberedKind) {
    return std::nullopt;
  }
  auto lsn = packetLsn(packet);
  if (!lsn || *lsn == 0) return std::nullopt;
  return lsn;
}

std::string fileName(uint64_t seq) {
  std::string digits = std::to_string(seq);
  if (digits.size() < static_cast<size_t>(kReplSeqDigits)) {
    digits.insert(0, kReplSeqDigits - digits.size(), '0');
  }
  return digits + std::string(kReplExtension);
}

std::optional<uint64_t> fileNumber(std::string_view name) {
  if (name.size() <= kReplExtension.size() || !name.ends_with(kReplExtension)) return std::nullopt;
  uint64_t seq = 0;
  if (!::common::file_io::parseFileNumber(name.substr(0, name.size() - kReplExtension.size()),
                                          seq)) {
    return std::nullopt;
  }
  return seq;
}

Result<std::vector<uint64_t>> listFileNumbers(const std::string& dir) {
  auto entries = ::common::file_io::listDir(dir);
  if (!entries) return fail(entries.error());
  std::vector<uint64_t> out;
  for (const auto& e : *entries) {
    if (!e.regular_file) continue;
    if (auto seq = fileNumber(e.name)) out.push_back(*seq);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

constexpr std::string_view kRestoredLsnPrefix = "lsn ";
constexpr std::string_view kTakenUpLine = "taken up\n";
constexpr std::string_view kSendingSeqPrefix = "seq ";
constexpr std::string_view kHistoryPrefix = "history ";
constexpr std::string_view kApartText = "apart\n";
constexpr std::string_view kApartBranchedText = "apart branched\n";
constexpr std::string_view kEarlierPrefix = "earlier ";

// The number of a marker's "<prefix><decimal>\n"; InvalidFormat otherwise,
// also for a number above 64 bits (read modulo 2^64 it would name another
// position, 0 among them).
Result<uint64_t> parseMarkNumber(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix) || !text.ends_with('\n')) return fail(Error::InvalidFormat);
  text.remove_prefix(prefix.size());
  text.remove_suffix(1);
  // Digits only (no sign, no blanks), at most 20 of them, within 64 bits.
  if (text.size() > 20) return fail(Error::InvalidFormat);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return fail(Error::InvalidFormat);
  return n;
}

// Markers hold a few lines each (the branch points, a line per rollback):
// one larger than this is damaged, and is never read into memory.
inline constexpr uint64_t kMaxMarkBytes = 1 << 20;

// The text of marker `name` of `dir`; nothing when there is none. Fails
// with InvalidFormat for one past kMaxMarkBytes.
Result<std::optional<std::string>> readMark(const std::string& dir, std::string_view name) {
  auto file = File::open(utils::path::join(dir, name), OpenMode::ReadOnly);
  if (!file) {
    if (file.error() == Error::FileNotFound) return std::optional<std::string>();
    return fail(file.error());
  }
  ORV_ASSIGN_OR_RETURN(const uint64_t size, file->size());
  if (size > kMaxMarkBytes) return fail(Error::InvalidFormat);
  ORV_ASSIGN_OR_RETURN(std::string text, readAll(*file));
  return std::optional(std::move(text));
}

}  // namespace

Result<void> replaceFile(const std::string& dir, std::string_view name, std::string_view text) {
  const std::string path = utils::path::join(dir, name);
  const char* step = "";
  return ::common::file_io::replaceFile(path + ".tmp", path, text, step);
}

namespace {

// What goes beside the new marker of markRestored(): nothing when the
// file is to go.
Result<std::optional<std::string>> shippedForNewRestore(const std::string& dir) {
  auto mark = loadRestoreMark(dir);
  auto kept = readMark(dir, kRestoredShippedFileName);
  // Whether an earlier check is pending cannot be told: no position can.
  if (!mark || !kept) return std::optional<std::string>(kApartText);
  // No check pending (a file left by a removal cut short says nothing).
  if (!*mark) return std::optional<std::string>();
  // Already carried over: this restore is being marked again (a start cut
  // short before its stage went).
  if (*kept && (*kept)->starts_with(kEarlierPrefix)) return std::move(*kept);
  if ((*mark)->known) {
    return std::optional(std::string(kEarlierPrefix) + std::to_string((*mark)->lsn) + "\n" +
                         kept->value_or(std::string()));
  }
  // A marker without its end: this restore marked again after the file
  // went, or an earlier restore's start that never learnt its end.
  if (!*kept) return std::optional<std::string>();
  return std::optional<std::string>(kApartText);
}

}  // namespace

Result<void> markRestored(const std::string& dir) {
  ORV_ASSIGN_OR_RETURN(const auto shipped, shippedForNewRestore(dir));
  const std::string shipped_path = utils::path::join(dir, kRestoredShippedFileName);
  if (shipped) {
    // Kept before the marker says nothing of the earlier end any more.
    ORV_TRY(replaceFile(dir, kRestoredShippedFileName, *shipped));
  } else {
    // What an earlier restore left beside its marker says nothing of this one.
    auto removed = ::common::file_io::removeFile(shipped_path);
    if (!removed && removed.error() != Error::FileNotFound) return removed;
  }
  // Applied to data the restore replaced; durable with the marker below.
  auto removed = ::common::file_io::removeFile(utils::path::join(dir, kAppliedFileName));
  if (!removed && removed.error() != Error::FileNotFound) return removed;
  return replaceFile(dir, kRestoredFileName, {});
}

namespace {

constexpr std::string_view kBackupTimePrefix = "time ";

struct Branch {
  uint64_t lsn = 0;
  int64_t unix_ms = 0;
  // The history the rollback began; none on a line of an earlier build.
  std::optional<HistoryId> history;
};

// Serialises the readers and writers of the branch-point and history files
// (a backup asks for the history while the delivery thread judges a
// restore): a damaged file is set aside once, and a mark is never lost to
// a concurrent rewrite.
utils::sync::Mutex branch_files_mutex;

// What kBranchesFileName tells, oldest line first.
struct BranchRecord {
  // Branch points before the first line are not known (kLostBranchesLine).
  bool lost = false;
  // The history current when they were found lost, when known: it began
  // after every lost point, so only the lines kept can have left it.
  std::optional<HistoryId> lost_current;
  std::vector<Branch> lines;
};

// What kHistoryFileName holds.
struct HistoryFile {
  bool present = false;
  std::optional<HistoryId> id;  // none when missing or damaged
  bool rolled_back = false;
};

// "<number>" of a branch line, digits only.
Result<uint64_t> parseBranchNumber(std::string_view digits) {
  return parseMarkNumber(std::string(digits) + "\n", "");
}

// The text of kBranchesFileName; InvalidFormat for anything else.
Result<BranchRecord> parseBranches(std::string_view rest) {
  BranchRecord out;
  if (rest.starts_with(kLostBranchesLine)) {
    out.lost = true;
    rest.remove_prefix(kLostBranchesLine.size());
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return fail(Error::InvalidFormat);
    if (end > 0) {
      if (rest[0] != ' ') return fail(Error::InvalidFormat);
      out.lost_current = storage::backup::parseHistoryText(rest.substr(1, end));
      if (!out.lost_current) return fail(Error::InvalidFormat);
    }
    rest.remove_prefix(end + 1);
  }
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos || out.lines.size() >= kMaxBranches) {
      return fail(Error::InvalidFormat);
    }
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return fail(Error::InvalidFormat);
    const size_t second = line.find(' ', space + 1);
    Branch b;
    ORV_ASSIGN_OR_RETURN(b.lsn, parseBranchNumber(line.substr(0, space)));
    ORV_ASSIGN_OR_RETURN(const uint64_t ms,
                         parseBranchNumber(line.substr(space + 1, second - space - 1)));
    if (ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(Error::InvalidFormat);
    }
    b.unix_ms = static_cast<int64_t>(ms);
    if (second != std::string_view::npos) {
      b.history = storage::backup::parseHistoryText(std::string(line.substr(second + 1)) + "\n");
      if (!b.history) return fail(Error::InvalidFormat);
    }
    out.lines.push_back(b);
  }
  return out;
}

Result<void> saveBranches(const std::string& dir, const BranchRecord& record) {
  std::string text;
  if (record.lost) {
    text = kLostBranchesLine;
    text += record.lost_current ? " " + storage::backup::historyText(*record.lost_current)
                                : std::string("\n");
  }
  for (const Branch& b : record.lines) {
    text += std::to_string(b.lsn) + " " + std::to_string(b.unix_ms);
    // historyText ends the line itself.
    if (b.history) {
      text += ' ';
      text += storage::backup::historyText(*b.history);
    } else {
      text += '\n';
    }
  }
  return replaceFile(dir, kBranchesFileName, text);
}

Result<HistoryId> drawHistory() {
  HistoryId id = 0;
  ORV_TRY(utils::random::secureBytes({reinterpret_cast<uint8_t*>(&id), sizeof(id)}));
  return id;
}

Result<HistoryFile> loadHistoryFile(const std::string& dir) {
  ORV_ASSIGN_OR_RETURN(const auto text, readMark(dir, kHistoryFileName));
  HistoryFile out;
  if (!text) return out;
  out.present = true;
  std::string_view rest = *text;
  if (rest.ends_with(kRolledBackLine)) {
    out.rolled_back = true;
    rest.remove_suffix(kRolledBackLine.size());
  }
  out.id = storage::backup::parseHistoryText(rest);
  return out;
}

Result<void> saveHistory(const std::string& dir, HistoryId history, bool rolled_back) {
  std::string text = storage::backup::historyText(history);
  if (rolled_back) text += kRolledBackLine;
  return replaceFile(dir, kHistoryFileName, text);
}

// Renames the branch-point file of `dir`, which cannot be read whole, to
// the first free kDamagedBranchesPrefix name: never written over, and
// kept for a person to look at.
Result<void> setAsideBranches(const std::string& dir, Error why) {
  ORV_ASSIGN_OR_RETURN(const auto entries, ::common::file_io::listDir(dir));
  uint64_t taken = 0;
  for (const auto& e : entries) {
    if (!e.name.starts_with(kDamagedBranchesPrefix)) continue;
    uint64_t n = 0;
    if (::common::file_io::parseFileNumber(
            std::string_view(e.name).substr(kDamagedBranchesPrefix.size()), n)) {
      taken = std::max(taken, n);
    }
  }
  // A planted name at the last number would wrap the next one onto a file
  // set aside before: nothing is set aside over another.
  if (taken == std::numeric_limits<uint64_t>::max()) return fail(Error::InvalidFormat);
  const std::string aside = std::string(kDamagedBranchesPrefix) + std::to_string(taken + 1);
  ORV_TRY(::common::file_io::renameFile(utils::path::join(dir, kBranchesFileName),
                                        utils::path::join(dir, aside)));
  ORV_TRY(::common::file_io::syncDir(dir));
  utils::log::warn(kScope, "%.*s in %s cannot be read (%s): set aside as %s; its branch points "
                   "count as lost, so a restore of a backup of any history but the current one "
                   "is held apart",
                   static_cast<int>(kBranchesFileName.size()), kBranchesFileName.data(),
                   dir.c_str(), utils::log::errorText(why), aside.c_str());
  return {};
}

// The branch points of `dir`. The file is written only by a rollback, so
// its absence says there was none, unless the history file says there was
// (then it was lost). One that cannot be read whole is set aside (the
// history file marked first) and its points count as lost. An earlier
// build's file with points gets the mark too, so that its later loss is
// told. Fails with the file system's error when the mark or the setting
// aside cannot be done. REQUIRES: branch_files_mutex.
Result<BranchRecord> loadBranchRecord(const std::string& dir) {
  ORV_ASSIGN_OR_RETURN(const HistoryFile history, loadHistoryFile(dir));
  auto text = readMark(dir, kBranchesFileName);
  Result<BranchRecord> parsed = fail(Error::InvalidFormat);
  if (text && !*text) {
    BranchRecord none;
    none.lost = history.rolled_back;
    if (none.lost) none.lost_current = history.id;
    return none;
  }
  if (text) parsed = parseBranches(**text);
  if (!parsed) {
    const Error why = text ? parsed.error() : text.error();
    // Only what the file is (its bytes, its kind) makes it damaged; a read
    // that failed for the moment (an I/O error, no descriptor or memory
    // left) changes nothing and is answered as the failure it is.
    if (!text && why != Error::InvalidFormat && why != Error::IsDir &&
        why != Error::NotRegularFile && why != Error::UnsafePath) {
      return fail(why);
    }
    // Only a rollback writes the file: the node had one, whose point is
    // lost. Said durably before the file goes, so no power cut between the
    // two leaves neither.
    std::optional<HistoryId> current = history.id;
    if (!history.rolled_back) {
      if (!current) {
        ORV_ASSIGN_OR_RETURN(current, drawHistory());
      }
      ORV_TRY(saveHistory(dir, *current, /*rolled_back=*/true));
    }
    ORV_TRY(setAsideBranches(dir, why));
    BranchRecord lost;
    lost.lost = true;
    lost.lost_current = current;
    return lost;
  }
  if ((parsed->lost || !parsed->lines.empty()) && history.id && !history.rolled_back) {
    ORV_TRY(saveHistory(dir, *history.id, /*rolled_back=*/true));
  }
  return parsed;
}

}  // namespace

namespace {

// currentHistory(). REQUIRES: branch_files_mutex.
Result<HistoryId> currentHistoryLocked(const std::string& dir) {
  // First: it may set a damaged file aside and mark the history file.
  auto record = loadBranchRecord(dir);
  ORV_ASSIGN_OR_RETURN(const HistoryFile kept, loadHistoryFile(dir));
  // Damaged: a new identity, which no branch point names, makes the
  // backups taken from now on count as older than every rollback.
  if (kept.id) return *kept.id;
  ORV_ASSIGN_OR_RETURN(const HistoryId history, drawHistory());
  bool rolled_back = kept.rolled_back;
  if (record) {
    rolled_back = rolled_back || record->lost || !record->lines.empty();
    // Kept by a build that drew no identity: the latest rollback began the
    // history the data is in now.
    if (!kept.present && !record->lines.empty() && !record->lines.back().history) {
      record->lines.back().history = history;
      ORV_TRY(saveBranches(dir, *record));
    }
  }
  ORV_TRY(saveHistory(dir, history, rolled_back));
  return history;
}

}  // namespace

Result<HistoryId> currentHistory(const std::string& dir) {
  utils::sync::MutexLock lock(branch_files_mutex);
  return currentHistoryLocked(dir);
}

Result<void> checkBranchRecord(const std::string& dir) {
  utils::sync::MutexLock lock(branch_files_mutex);
  ORV_ASSIGN_OR_RETURN(const BranchRecord record, loadBranchRecord(dir));
  ORV_ASSIGN_OR_RETURN(const HistoryFile kept, loadHistoryFile(dir));
  if (kept.present || record.lines.empty()) return {};
  // Rollbacks of a build that kept no history file: one is drawn now, so
  // that it can say the node rolled back.
  ORV_TRY(currentHistoryLocked(dir));
  return {};
}

Result<void> saveRestoredBackup(const std::string& dir, const RestoredBackup& backup) {
  if (backup.unix_ms && *backup.unix_ms >= 0) {
    std::string text = std::string(kBackupTimePrefix) + std::to_string(*backup.unix_ms) + "\n";
    if (backup.history) text += storage::backup::historyText(*backup.history);
    return replaceFile(dir, kRestoredBackupFileName, text);
  }
  auto removed = ::common::file_io::removeFile(utils::path::join(dir, kRestoredBackupFileName));
  if (!removed && removed.error() != Error::FileNotFound) return removed;
  return ::common::file_io::syncDir(dir);
}

Result<RestoredBackup> loadRestoredBackup(const std::string& dir) {
  ORV_ASSIGN_OR_RETURN(const auto text, readMark(dir, kRestoredBackupFileName));
  RestoredBackup out;
  if (!text) return out;
  const size_t first_end = text->find('\n');
  if (first_end == std::string::npos) return out;
  auto ms = parseMarkNumber(std::string_view(*text).substr(0, first_end + 1), kBackupTimePrefix);
  if (ms && *ms <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out.unix_ms = static_cast<int64_t>(*ms);
  }
  out.history = storage::backup::parseHistoryText(std::string_view(*text).substr(first_end + 1));
  return out;
}

Result<BranchCrossing> crossingOf(const std::string& dir, std::optional<HistoryId> history,
                                  uint64_t end) {
  utils::sync::MutexLock lock(branch_files_mutex);
  ORV_ASSIGN_OR_RETURN(const BranchRecord record, loadBranchRecord(dir));
  ORV_ASSIGN_OR_RETURN(const HistoryFile current, loadHistoryFile(dir));
  BranchCrossing out;
  // Taken since the latest rollback: no later one can have left it.
  if (history && current.id && *history == *current.id) return out;
  // The rollbacks after the one that began the backup's history; all of
  // them for a history no line names (the stricter reading).
  size_t after = 0;
  bool named = history && history == record.lost_current;
  if (history) {
    for (size_t i = 0; i < record.lines.size(); ++i) {
      if (record.lines[i].history == history) {
        after = i + 1;
        named = true;
      }
    }
  }
  for (size_t i = after; i < record.lines.size(); ++i) {
    if (end <= record.lines[i].lsn) continue;
    out.crosses = true;
    out.point = std::min(out.point.value_or(record.lines[i].lsn), record.lines[i].lsn);
  }
  // Named by no line kept: it may be of a history a lost point left.
  if (record.lost && !named) out.crosses = true;
  return out;
}

Result<bool> crossesBranch(const std::string& dir, uint64_t end) {
  ORV_ASSIGN_OR_RETURN(const auto backup, loadRestoredBackup(dir));
  ORV_ASSIGN_OR_RETURN(const BranchCrossing crossing, crossingOf(dir, backup.history, end));
  return crossing.crosses;
}

Result<HistoryId> recordBranch(const std::string& dir, uint64_t end, int64_t unix_ms) {
  utils::sync::MutexLock lock(branch_files_mutex);
  // A file that cannot be read is set aside first, never written over.
  ORV_ASSIGN_OR_RETURN(BranchRecord record, loadBranchRecord(dir));
  ORV_ASSIGN_OR_RETURN(const HistoryId history, drawHistory());
  record.lines.push_back({end, unix_ms, history});
  while (record.lines.size() > kMaxBranches) {
    record.lines[1].lsn = std::min(record.lines[0].lsn, record.lines[1].lsn);
    record.lines.erase(record.lines.begin());
  }
  // The line first: a start cut short before the new identity is kept
  // records the rollback again, under another one, and no backup was taken
  // under this one.
  ORV_TRY(saveBranches(dir, record));
  ORV_TRY(saveHistory(dir, history, /*rolled_back=*/true));
  return history;
}

std::string RestoredReport::encode() const {
  std::string out(kSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  utils::coding::encodeFixed<uint64_t>(p, lsn);
  p[8] = static_cast<uint8_t>((taken_up ? 1 : 0) | (history ? 2 : 0));
  utils::coding::encodeFixed<uint64_t>(p + 9, history.value_or(0));
  return out;
}

std::optional<RestoredReport> RestoredReport::decode(std::string_view data) {
  if (data.size() < kSize) return std::nullopt;
  const auto* p = bytesOf(data);
  RestoredReport out;
  out.lsn = utils::coding::decodeFixed<uint64_t>(p);
  out.taken_up = (p[8] & 1) != 0;
  if ((p[8] & 2) != 0) out.history = utils::coding::decodeFixed<uint64_t>(p + 9);
  return out;
}

Result<void> saveRestoreMark(const std::string& dir, uint64_t lsn, bool taken_up) {
  std::string text = std::string(kRestoredLsnPrefix) + std::to_string(lsn) + "\n";
  if (taken_up) text += kTakenUpLine;
  return replaceFile(dir, kRestoredFileName, text);
}

Result<std::optional<RestoreMark>> loadRestoreMark(const std::string& dir) {
  ORV_ASSIGN_OR_RETURN(const auto text, readMark(dir, kRestoredFileName));
  if (!text) return std::optional<RestoreMark>();
  RestoreMark mark;
  if (text->empty()) return std::optional(mark);
  std::string_view lines = *text;
  if (lines.ends_with(kTakenUpLine) && lines.size() > kTakenUpLine.size()) {
    lines.remove_suffix(kTakenUpLine.size());
    mark.taken_up = true;
  }
  ORV_ASSIGN_OR_RETURN(mark.lsn, parseMarkNumber(lines, kRestoredLsnPrefix));
  mark.known = true;
  return std::optional(mark);
}

Result<std::optional<uint64_t>> loadSendingMark(const std::string& dir) {
  ORV_ASSIGN_OR_RETURN(const auto text, readMark(dir, kSendingFileName));
  if (!text) return std::optional<uint64_t>();
  ORV_ASSIGN_OR_RETURN(const uint64_t seq, parseMarkNumber(*text, kSendingSeqPrefix));
  return std::optional(seq);
}

Result<void> saveSendingMark(const std::string& dir, uint64_t seq) {
  const std::string text = std::string(kSendingSeqPrefix) + std::to_string(seq) + "\n";
  return replaceFile(dir, kSendingFileName, text);
}

Result<std::optional<uint64_t>> loadAppliedMark(const std::string& dir) {
  ORV_ASSIGN_OR_RETURN(const auto text, readMark(dir, kAppliedFileName));
  if (!text) return std::optional<uint64_t>();
  ORV_ASSIGN_OR_RETURN(const uint64_t lsn, parseMarkNumber(*text, kRestoredLsnPrefix));
  return std::optional(lsn);
}

Result<void> saveAppliedMark(const std::string& dir, uint64_t lsn) {
  ORV_TRY(::common::file_io::makePath(dir));
  return replaceFile(dir, kAppliedFileName,
                     std::string(kRestoredLsnPrefix) + std::to_string(lsn) + "\n");
}

Result<void> recordRestoredPosition(const std::string& dir, uint64_t lsn) {
  ORV_ASSIGN_OR_RETURN(const auto mark, loadRestoreMark(dir));
  if (!mark || mark->known) return {};
  return saveRestoreMark(dir, lsn);
}

Result<void> clearRestoreMark(const std::string& dir) {
  ORV_TRY(::common::file_io::removeFile(utils::path::join(dir, kRestoredFileName)));
  // Left behind it would do no harm: a new restore writes it again before
  // it counts.
  auto removed = ::common::file_io::removeFile(utils::path::join(dir, kRestoredShippedFileName));
  if (!removed && removed.error() != Error::FileNotFound) return removed;
  return ::common::file_io::syncDir(dir);
}

Result<void> saveRestoredShipped(const std::string& dir, std::optional<uint64_t> lsn) {
  const std::string text =
      lsn ? std::string(kRestoredLsnPrefix) + std::to_string(*lsn) + "\n" : std::string();
  return replaceFile(dir, kRestoredShippedFileName, text);
}

Result<void> saveRestoredHistory(const std::string& dir, const ShippedHistory& history) {
  return replaceFile(dir, kRestoredShippedFileName, history.text());
}

Result<RestoredShipped> loadRestoredShipped(const std::string& dir) {
  ORV_ASSIGN_OR_RETURN(const auto text, readMark(dir, kRestoredShippedFileName));
  RestoredShipped shipped;
  if (!text) return shipped;
  shipped.present = true;
  std::string_view rest = *text;
  if (rest.starts_with(kEarlierPrefix)) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return fail(Error::InvalidFormat);
    ORV_ASSIGN_OR_RETURN(shipped.earlier,
                         parseMarkNumber(rest.substr(0, end + 1), kEarlierPrefix));
    rest.remove_prefix(end + 1);
    // Carried over once only: a second carry resolves the first.
    if (rest.starts_with(kEarlierPrefix)) return fail(Error::InvalidFormat);
  }
  if (rest.empty()) return shipped;
  if (rest == kApartText || rest == kApartBranchedText) {
    shipped.apart = true;
    shipped.branched = rest == kApartBranchedText;
    return shipped;
  }
  if (rest.starts_with(kHistoryPrefix)) {
    ORV_ASSIGN_OR_RETURN(shipped.history, ShippedHistory::parse(rest));
    return shipped;
  }
  ORV_ASSIGN_OR_RETURN(shipped.lsn, parseMarkNumber(rest, kRestoredLsnPrefix));
  return shipped;
}

uint64_t RestoredShipped::neededAt(uint64_t end) const {
  if (apart || earlier) return kNoPosition;
  if (history) return history->newestUpTo(end);
  return lsn.value_or(end);
}

std::string RestoredShipped::text() const {
  std::string out;
  if (earlier) out = std::string(kEarlierPrefix) + std::to_string(*earlier) + "\n";
  if (apart) return out + std::string(branched ? kApartBranchedText : kApartText);
  if (history) return out + history->text();
  if (lsn) return out + std::string(kRestoredLsnPrefix) + std::to_string(*lsn) + "\n";
  return out;
}

Result<void> saveRestoredState(const std::string& dir, const RestoredShipped& shipped) {
  return replaceFile(dir, kRestoredShippedFileName, shipped.text());
}

RestoredShipped resolveCarried(const RestoredShipped& carried, uint64_t end) {
  if (!carried.earlier) return carried;
  RestoredShipped resolved;
  resolved.present = true;
  if (carried.apart || end > *carried.earlier) {
    resolved.apart = true;
  } else if (carried.history) {
    resolved.history = carried.history;
  } else if (carried.lsn && *carried.lsn <= end) {
    // The newest change up to the earlier end, so also up to this one.
    resolved.lsn = carried.lsn;
  }
  // Otherwise not known: the restored end counts.
  return resolved;
}

std::string ShippedHistory::text() const {
  std::string out = std::string(kHistoryPrefix) + std::to_string(delivered_) + "\n";
  for (const auto& [first, last] : runs_) {
    out += std::to_string(first) + " " + std::to_string(last) + "\n";
  }
  return out;
}

Result<ShippedHistory> ShippedHistory::parse(std::string_view text) {
  ShippedHistory history;
  size_t end = text.find('\n');
  if (end == std::string_view::npos) return fail(Error::InvalidFormat);
  ORV_ASSIGN_OR_RETURN(history.delivered_,
                       parseMarkNumber(text.substr(0, end + 1), kHistoryPrefix));
  text.remove_prefix(end + 1);
  while (!text.empty()) {
    end = text.find('\n');
    const size_t space = text.find(' ');
    if (end == std::string_view::npos || space > end) return fail(Error::InvalidFormat);
    // Each half read as a marker's number: "<digits>\n".
    const std::string first_line = std::string(text.substr(0, space)) + "\n";
    ORV_ASSIGN_OR_RETURN(const uint64_t first, parseMarkNumber(first_line, {}));
    ORV_ASSIGN_OR_RETURN(const uint64_t last, parseMarkNumber(text.substr(space + 1, end - space), {}));
    // Ascending, apart from the run before (not touching it).
    const bool ordered = history.runs_.empty() || (first > history.runs_.back().second &&
                                                   first - history.runs_.back().second > 1);
    if (first > last || !ordered || history.runs_.size() == kMaxRuns) {
      return fail(Error::InvalidFormat);
    }
    history.runs_.emplace_back(first, last);
    text.remove_prefix(end + 1);
  }
  return history;
}

void ShippedHistory::add(uint64_t lsn) {
  // Files hold their changes nearly in LSN order: most go at the end.
  auto at = std::upper_bound(runs_.begin(), runs_.end(), lsn,
                             [](uint64_t n, const auto& run) { return n < run.first; });
  if (at != runs_.begin()) {
    auto before = std::prev(at);
    if (lsn <= before->second) return;
    if (lsn == before->second + 1) {
      before->second = lsn;
      if (at != runs_.end() && at->first == lsn + 1) {
        before->second = at->second;
        runs_.erase(at);
      }
      return;
    }
  }
  if (at != runs_.end() && at->first == lsn + 1) {
    at->first = lsn;
    return;
  }
  runs_.insert(at, {lsn, lsn});
  if (runs_.size() <= kMaxRuns) return;
  // Joined pairwise: the numbers between two runs count as handed over.
  size_t kept = 0;
  for (size_t i = 0; i < runs_.size(); i += 2) {
    runs_[kept] = runs_[i];
    if (i + 1 < runs_.size()) runs_[kept].second = runs_[i + 1].second;
    ++kept;
  }
  runs_.resize(kept);
}

uint64_t ShippedHistory::newestUpTo(uint64_t end) const {
  uint64_t newest = delivered_ <= end ? delivered_ : 0;
  auto at = std::upper_bound(runs_.begin(), runs_.end(), end,
                             [](uint64_t n, const auto& run) { return n < run.first; });
  if (at != runs_.begin()) newest = std::max(newest, std::min(std::prev(at)->second, end));
  return newest;
}

Result<ShippedHistory> loadShippedHistory(const std::string& dir) {
  ShippedHistory history;
  ORV_ASSIGN_OR_RETURN(const auto cp, durability::checkpoint::CheckpointRecord::load(dir));
  history.setDelivered(cp.last_flushed_lsn);
  ORV_ASSIGN_OR_RETURN(const auto seqs, listFileNumbers(dir));
  for (uint64_t seq : seqs) {
    auto file = File::open(utils::path::join(dir, fileName(seq)), OpenMode::ReadOnly);
    if (!file) {
      if (file.error() == Error::FileNotFound) continue;
      return fail(file.error());
    }
    ORV_ASSIGN_OR_RETURN(const std::string bytes, readAll(*file));
    const RecordScan scan = scanRecords(bytes);
    // Changes past damage cannot be told: the history is not known.
    if (scan.damage) return fail(*scan.damage);
    for (std::string_view packet : scan.packets) {
      if (auto lsn = numberedLsn(packet)) history.add(*lsn);
    }
  }
  return history;
}

Result<void> dropLogFiles(const std::string& dir) {
  ORV_ASSIGN_OR_RETURN(const auto seqs, listFileNumbers(dir));
  for (uint64_t seq : seqs) {
    ORV_TRY(::common::file_io::removeFile(utils::path::join(dir, fileName(seq))));
  }
  for (std::string_view name : {std::string_view("CHECKPOINT"), kSendingFileName}) {
    auto removed = ::common::file_io::removeFile(utils::path::join(dir, name));
    if (!removed && removed.error() != Error::FileNotFound) return removed;
  }
  return ::common::file_io::syncDir(dir);
}

ReplWal::ReplWal(ReplWalConfig config)
    : config_(std::move(config)), buffer_(config_.buffer_size) {
  if (!config_.now) config_.now = utils::time::monotonicMillis;
}

Result<std::unique_ptr<ReplWal>> ReplWal::open(ReplWalConfig config) {
  ORV_TRY(::common::file_io::makePath(config.dir_path));
  std::unique_ptr<ReplWal> wal(new ReplWal(std::move(config)));
  wal->last_rotate_time_ = wal->now();
  // New records must go to a file numbered above the last one delivered:
  // a file at or below the checkpoint counts as delivered and would be
  // deleted unsent. So the writer starts past the checkpoint even when the
  // delivered files are gone, and reopens the highest file only when it
  // was not delivered yet.
  auto cp = wal->loadCheckpoint();
  if (!cp) {
    utils::log::warn(kScope, "open: cannot read the checkpoint: %s",
                     utils::log::errorText(cp.error()));
  }
  const uint64_t delivered = cp ? cp->file_seq : 0;
  wal->current_seq_.store(delivered + 1, std::memory_order_release);
  // A folder that cannot be listed is taken as empty.
  auto seqs = listFileNumbers(wal->config_.dir_path);
  if (seqs && !seqs->empty() && seqs->back() > delivered) {
    wal->current_seq_.store(seqs->back(), std::memory_order_release);
    // A file that cannot be reopened now is opened again by the first
    // append, which fails loudly if the trouble persists.
    if (auto opened = wal->openForAppend(seqs->back()); !opened) {
      utils::log::warn(kScope, "open: cannot reopen %s: %s", fileName(seqs->back()).c_str(),
                       utils::log::errorText(opened.error()));
    }
  }
  return wal;
}

ReplWal::~ReplWal() {
  (void)flush();  // logged inside
}

std::string ReplWal::getFilePath(uint64_t seq) const {
  return utils::path::join(config_.dir_path, fileName(seq));
}

Result<void> ReplWal::openForAppend(uint64_t seq) {
  auto file = File::open(getFilePath(seq), OpenMode::ReadWrite);
  if (!file && file.error() == Error::FileNotFound) {
    file = File::open(getFilePath(seq), OpenMode::CreateReadWrite);
    // Records synced into a new file are lost with it unless its name is
    // durable too.
    if (file) ORV_TRY(::common::file_io::syncDir(config_.dir_path));
  }
  if (!file) return fail(file.error());
  ORV_ASSIGN_OR_RETURN(const std::string bytes, readAll(*file));
  const RecordScan scan = scanRecords(bytes);
  if (scan.end != bytes.size()) {
    // What a crash or power cut left: the changes those bytes held are
    // still in the write-ahead log, which hands them over again (resume).
    utils::log::warn(kScope,
                     "open: %s ends in a %s record at offset %" PRIu64 " (%s); cutting %" PRIu64
                     " bytes, whose changes the engine appends again",
                     fileName(seq).c_str(), scan.damage ? "damaged" : "torn", scan.end,
                     scan.damage ? utils::log::errorText(*scan.damage) : "cut short",
                     static_cast<uint64_t>(bytes.size()) - scan.end);
    ORV_TRY(file->truncate(scan.end));
    ORV_TRY(file->sync());
  }
  current_file_ = std::move(*file);
  file_size_ = scan.end;
  record_count_ = 0;
  unsynced_ = false;
  last_rotate_time_ = now();
  return {};
}

Result<void> ReplWal::openNewFile() { return openForAppend(currentSeq()); }

Result<void> ReplWal::append(std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacketSize) return fail(Error::OutOfMemory);
  if (!current_file_.isOpen()) ORV_TRY(openNewFile());
  uint8_t header[kRecordHeaderSize];
  utils::coding::encodeFixed<uint32_t>(header,
                                       static_cast<uint32_t>(packet.size()) | kCheckedFlag);
  utils::coding::encodeFixed<uint32_t>(
      header + 4,
      packetChecksum({reinterpret_cast<const char*>(packet.data()), packet.size()}));
  const size_t record_size = kRecordHeaderSize + packet.size();
  if (buffer_.remaining() < record_size) ORV_TRY(flush());
  if (buffer_.remaining() < record_size) {
    // Larger than the whole buffer: written through, so no change is lost
    // for being large.
    ORV_TRY(writeDirect(header, packet));
  } else {
    const size_t mark = buffer_.pos();
    auto written = buffer_.write(header);
    if (written) written = buffer_.write(packet);
    if (!written) {
      buffer_.truncate(mark);
      return fail(written.error());
    }
  }
  file_size_ += record_size;
  ++record_count_;
  return {};
}

Result<void> ReplWal::writeDirect(std::span<const uint8_t> header,
                                  std::span<const uint8_t> packet) {
  assert(buffer_.pos() == 0);
  auto written = current_file_.writeAll(header, file_size_);
  if (written) written = current_file_.writeAll(packet, file_size_ + header.size());
  if (!written) {
    utils::log::error(kScope, "flush: write failed: %s", utils::log::errorText(written.error()));
    // A partial record past file_size_ would be read as a torn record in
    // the middle of the file once later records follow it.
    if (auto cut = current_file_.truncate(file_size_); !cut) {
      utils::log::error(kScope, "flush: truncate after a failed write failed: %s",
                        utils::log::errorText(cut.error()));
    }
    return fail(written.error());
  }
  unsynced_ = true;
  return {};
}

Result<void> ReplWal::flush() {
  if (!current_file_.isOpen() || (buffer_.pos() == 0 && !unsynced_)) return {};
  if (buffer_.pos() > 0) {
    const uint64_t offset = file_size_ - buffer_.pos();
    if (auto w = current_file_.writeAll(buffer_.written(), offset); !w) {
      utils::log::error(kScope, "flush: write failed: %s", utils::log::errorText(w.error()));
      return fail(w.error());
    }
  }
  if (auto s = current_file_.sync(); !s) {
    utils::log::error(kScope, "flush: sync failed: %s", utils::log::errorText(s.error()));
    return fail(s.error());
  }
  buffer_.reset();
  unsynced_ = false;
  return {};
}

bool ReplWal::shouldRotate() const {
  if (!current_file_.isOpen()) return false;
  if (file_size_ >= config_.max_file_size) return true;
  if (file_size_ == 0) return false;
  const int64_t elapsed = std::max<int64_t>(0, now() - last_rotate_time_);
  return static_cast<uint64_t>(elapsed) >= config_.sync_interval_ms;
}

uint64_t ReplWal::rotate() {
  assert(buffer_.pos() == 0);
  const uint64_t closed = currentSeq();
  if (current_file_.isOpen()) (void)current_file_.close();
  current_seq_.store(closed + 1, std::memory_order_release);
  file_size_ = 0;
  record_count_ = 0;
  unsynced_ = false;
  last_rotate_time_ = now();
  return closed;
}

Result<RecordScan> ReplWal::readRecords(uint64_t seq, std::string& bytes) const {
  auto file = File::open(getFilePath(seq), OpenMode::ReadOnly);
  if (!file) {
    utils::log::error(kScope, "readFile: failed to open seq=%" PRIu64 ": %s", seq,
                      utils::log::errorText(file.error()));
    return fail(file.error());
  }
  ORV_ASSIGN_OR_RETURN(bytes, readAll(*file));
  RecordScan scan = scanRecords(bytes);
  if (scan.damage) {
    utils::log::warn(kScope, "readFile: %s holds a damaged record at offset %" PRIu64
                     " (%s); the %" PRIu64 " bytes from there are not read",
                     fileName(seq).c_str(), scan.end, utils::log::errorText(*scan.damage),
                     static_cast<uint64_t>(bytes.size()) - scan.end);
  }
  return scan;
}

Result<std::vector<std::string>> ReplWal::readFile(uint64_t seq) const {
  std::string bytes;
  ORV_ASSIGN_OR_RETURN(const RecordScan scan, readRecords(seq, bytes));
  return std::vector<std::string>(scan.packets.begin(), scan.packets.end());
}

void ReplWal::deleteFile(uint64_t seq) const {
  if (auto r = ::common::file_io::removeFile(getFilePath(seq)); !r) {
    utils::log::warn(kScope, "deleteFile: failed to delete seq=%" PRIu64 ": %s", seq,
                     utils::log::errorText(r.error()));
  }
}

Result<void> ReplWal::checkpoint(uint64_t confirmed_seq, uint64_t delivered_lsn) const {
  return durability::checkpoint::CheckpointRecord{.file_seq = confirmed_seq,
                                                  .last_flushed_lsn = delivered_lsn}
      .save(config_.dir_path);
}

Result<uint64_t> ReplWal::resume(uint64_t wal_lsn) {
  ORV_ASSIGN_OR_RETURN(const auto cp, loadCheckpoint());
  auto seqs = listFileNumbers(config_.dir_path);
  std::vector<uint64_t> undelivered;
  if (seqs) {
    for (uint64_t seq : *seqs) {
      if (seq > cp.file_seq) undelivered.push_back(seq);
    }
  }
  auto cp_file = File::open(utils::path::join(config_.dir_path, "CHECKPOINT"), OpenMode::ReadOnly);
  const bool fresh = undelivered.empty() && !cp_file && cp_file.error() == Error::FileNotFound;
  if (fresh) {
    ORV_TRY(checkpoint(0, wal_lsn));
    return wal_lsn;
  }
  if (current_file_.isOpen() && buffer_.pos() == 0) {
    // Records follow LSN order, so the lost ones are a tail of the file.
    std::string bytes;
    ORV_ASSIGN_OR_RETURN(const RecordScan scan, readRecords(currentSeq(), bytes));
    uint64_t end = 0;
    for (size_t i = 0; i < scan.packets.size(); ++i) {
      const auto lsn = packetLsn(scan.packets[i]);
      if (!lsn || *lsn > wal_lsn) break;
      end = scan.ends[i];
    }
    if (end < file_size_) {
      utils::log::warn(kScope, "resume: %s holds changes past LSN %" PRIu64
                       " that the command node lost; cutting %" PRIu64 " bytes",
                       fileName(currentSeq()).c_str(), wal_lsn, file_size_ - end);
      ORV_TRY(current_file_.truncate(end));
      ORV_TRY(current_file_.sync());
      file_size_ = end;
    }
  }
  // LSNs grow from file to file: the newest file holding a record has the
  // highest.
  uint64_t held = cp.last_flushed_lsn;
  for (auto it = undelivered.rbegin(); it != undelivered.rend(); ++it) {
    ORV_ASSIGN_OR_RETURN(auto packets, readFile(*it));
    if (packets.empty()) continue;
    for (const std::string& p : packets) held = std::max(held, packetLsn(p).value_or(0));
    break;
  }
  return std::min(held, wal_lsn);
}

Result<void> ReplWal::raiseStart(uint64_t lsn) {
  ORV_ASSIGN_OR_RETURN(const auto cp, loadCheckpoint());
  if (cp.file_seq != 0 || cp.last_flushed_lsn >= lsn) return {};
  ORV_ASSIGN_OR_RETURN(const auto seqs, listFileNumbers(config_.dir_path));
  // Changes waiting in a file may be ones the query node lacks.
  if (!seqs.empty() || hasCurrentFile()) return {};
  return checkpoint(0, lsn);
}

Result<void> ReplWal::keepRejected(std::string_view text) const {
  const std::string path = utils::path::join(config_.dir_path, kRejectedFileName);
  ORV_ASSIGN_OR_RETURN(File file, File::open(path, OpenMode::CreateReadWrite));
  ORV_ASSIGN_OR_RETURN(uint64_t size, file.size());
  // Nothing reads the file back, so a writer that keeps sending documents
  // the query node cannot store must not fill the disk with it: the
  // newest lines stay, the oldest go with the file before last.
  if (size > 0 && size + text.size() > kMaxRejectedFileSize) {
    ORV_TRY(file.close());
    ORV_TRY(::common::file_io::renameFile(
        path, utils::path::join(config_.dir_path, kRejectedOldFileName)));
    ORV_ASSIGN_OR_RETURN(file, File::open(path, OpenMode::CreateReadWrite));
    size = 0;
  }
  ORV_TRY(file.writeAll({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, size));
  ORV_TRY(file.sync());
  // A new file's name is durable only once the folder is synced.
  if (size == 0) ORV_TRY(::common::file_io::syncDir(config_.dir_path));
  return file.close();
}

Result<durability::checkpoint::CheckpointRecord> ReplWal::loadCheckpoint() const {
  return durability::checkpoint::CheckpointRecord::load(config_.dir_path);
}

}  // namespace replication::repl_wal
