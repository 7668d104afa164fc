/*
 * Converts a checkpoint record to and from its JSON text and replaces the stored file in one step.
 * save checks the names, renders the record with toText, writes and syncs a temporary file, then
 * renames it over the real one; load reads a bounded amount and hands it to parse. The reader is
 * strict, so unknown, repeated or missing members are errors, while a missing file counts as a
 * checkpoint at zero.
 */
#include "db/src/durability/checkpoint.h"

#include <algorithm>
#include <vector>
#include <charconv>

#include "db/src/common/constants.h"
#include "db/src/common/file_io.h"
#include "lib/utils/json.h"
#include "lib/utils/path.h"

namespace durability::checkpoint {

using ::common::file_io::File;
using ::common::file_io::OpenMode;
using utils::Error;
using utils::Result;
using utils::fail;
namespace k = ::common::constants;

namespace {

constexpr std::string_view kFileSeq = "file_seq";
constexpr std::string_view kLastFlushedLsn = "last_flushed_lsn";
constexpr std::string_view kVlogEnds = "vlog_ends";

// A value-log file name as the checkpoint stores it: plain characters
// only, so it needs no escaping and can never name another directory.
bool checkpointVlogName(std::string_view name) {
  // The dot names pass the character test below but mean directories, so they are refused by hand.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

// A JSON integer literal that fits 64 bits unsigned.
Result<uint64_t> readUnsigned(const utils::json::Value& v) {
  if (!v.isNumber()) return fail(Error::InvalidNumber);
  const std::string& text = v.numberText();
  // Checking the literal's own characters keeps out forms that are valid JSON numbers but not
  // plain digits, such as -1, 1.0 and 1e3.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return fail(Error::InvalidNumber);
  }
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // 18446744073709551615 is the largest value accepted; one more is reported as Overflow rather
  // than wrapped.
  if (ec == std::errc::result_out_of_range) return fail(Error::Overflow);
  if (ec != std::errc() || end != text.data() + text.size()) return fail(Error::InvalidNumber);
  return out;
}

}  // namespace

std::string CheckpointRecord::toText() const {
  std::string out = "{\"file_seq\":";
  out += std::to_string(file_seq);
  out += ", \"last_flushed_lsn\":";
  out += std::to_string(last_flushed_lsn);
  // An engaged but empty map is written as "vlog_ends":{} and a disengaged one is left out, so
  // parse can restore the difference between no value logs and no ends known.
  if (vlog_ends) {
    out += ", \"vlog_ends\":{";
    bool first = true;
    for (const auto& [name, end] : *vlog_ends) {
      if (!first) out += ", ";
      first = false;
      out += '"';
      // The name goes in unescaped, which yields valid JSON only because save has already run
      // checkpointVlogName over every name.
      out += name;
      out += "\":";
      out += std::to_string(end);
    }
    out += '}';
  }
  out += '}';
  return out;
}

Result<CheckpointRecord> CheckpointRecord::parse(std::string_view text) {
  utils::json::ParseOptions options;
  // Without this, a repeated member would reach the loop below twice and the later value would
  // silently win.
  options.reject_duplicate_keys = true;
  auto doc = utils::json::parse(text, options);
  if (!doc) return fail(doc.error());
  if (!doc->isObject()) return fail(Error::InvalidJson);
  // These point into doc, so they may be used only while doc is alive.
  const utils::json::Value* seq = nullptr;
  const utils::json::Value* lsn = nullptr;
  const utils::json::Value* ends = nullptr;
  for (const auto& m : doc->members()) {
    if (m.key == kFileSeq) {
      seq = &m.value;
    } else if (m.key == kLastFlushedLsn) {
      lsn = &m.value;
    } else if (m.key == kVlogEnds) {
      ends = &m.value;
    } else {
      return fail(Error::UnknownField);
    }
  }
  if (seq == nullptr || lsn == nullptr) return fail(Error::MissingField);
  CheckpointRecord r;
  auto s = readUnsigned(*seq);
  if (!s) return fail(s.error());
  auto l = readUnsigned(*lsn);
  if (!l) return fail(l.error());
  r.file_seq = *s;
  r.last_flushed_lsn = *l;
  if (ends != nullptr) {
    if (!ends->isObject()) return fail(Error::InvalidFormat);
    // Engages the map before the loop, so that an empty object still reads as present.
    r.vlog_ends.emplace();
    for (const auto& m : ends->members()) {
      if (!checkpointVlogName(m.key)) return fail(Error::InvalidFormat);
      auto end = readUnsigned(m.value);
      if (!end) return fail(end.error());
      (*r.vlog_ends)[m.key] = *end;
    }
  }
  return r;
}

Result<void> CheckpointRecord::save(const std::string& dir) const {
  const std::string tmp = utils::path::join(dir, k::kCheckpointTmpFileName);
  const std::string final_path = utils::path::join(dir, k::kCheckpointFileName);
  if (tmp.size() > k::kCheckpointPathMax || final_path.size() > k::kCheckpointPathMax) {
    return fail(Error::NoSpaceLeft);
  }
  // Checked before the temporary file is opened: a bad name fails without touching the disk, and
  // no checkpoint is written that parse would refuse for its names.
  if (vlog_ends) {
    for (const auto& [name, end] : *vlog_ends) {
      if (!checkpointVlogName(name)) return fail(Error::InvalidFormat);
    }
  }
  const std::string text = toText();
  auto file = File::open(tmp, OpenMode::CreateTruncate);
  if (!file) return fail(file.error());
  ORV_TRY(file->writeAll(
      {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0));
  // The data must be durable before the rename. In the other order a crash could leave the final
  // name pointing at incomplete contents.
  ORV_TRY(file->sync());
  ORV_TRY(file->close());
  ORV_TRY(::common::file_io::renameFile(tmp, final_path));
  // Until the rename is durable a power cut brings the old checkpoint back.
  return ::common::file_io::syncDir(dir);
}

Result<CheckpointRecord> CheckpointRecord::load(const std::string& dir) {
  const std::string path = utils::path::join(dir, k::kCheckpointFileName);
  if (path.size() > k::kCheckpointPathMax) return CheckpointRecord{};
  auto file = File::open(path, OpenMode::ReadOnly);
  if (!file) {
    // Only a missing file means a fresh start. Other open errors are passed on, since treating
    // them as zero would hide an existing checkpoint.
    if (file.error() == Error::FileNotFound) return CheckpointRecord{};
    return fail(file.error());
  }
  // One byte more than allowed tells an oversized file from a full one.
  auto size = file->size();
  if (!size) return fail(size.error());
  // A 100-byte file gets a 101-byte buffer, and a huge one gets the limit plus one, so a damaged
  // file can't force a large allocation.
  std::vector<uint8_t> raw(std::min<uint64_t>(*size, k::kCheckpointMaxFileSize) + 1);
  auto n = file->read(raw, 0);
  if (!n) return fail(n.error());
  if (*n > k::kCheckpointMaxFileSize) return fail(Error::InvalidFormat);
  // Only the bytes actually read are parsed, not the spare one at the end of the buffer.
  return parse(std::string_view(reinterpret_cast<const char*>(raw.data()), *n));
}

}  // namespace durability::checkpoint
