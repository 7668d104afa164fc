/*
 * Turns a map of named values into the text of the sequences file and back, and builds the log
 * payload for a single value. Saving runs from the map through formatFile() into a temporary file
 * that replaces the old one; loading reads the whole file into memory before parseFile() fills the
 * map line by line. Both parseFile() and raise() test names with isValidName(), so a name they let
 * in cannot split a line. raise() only moves a value up, while parsing lets the last line win,
 * even with a lower value.
 */
#include "db/src/engine/sequences.h"

#include <charconv>
#include <cstring>

#include "db/src/common/file_io.h"
#include "lib/utils/coding.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"

namespace engine::sequences {

namespace {

namespace fio = ::common::file_io;

constexpr char kTab = '\t';
constexpr char kLf = '\n';

// A signed decimal number that is the whole of `text`: an optional sign,
// then at least one digit, nothing else.
bool parseValue(std::string_view text, int64_t& out) {
  // std::from_chars takes a "-" but no "+", so the plus is dropped by hand; the second test keeps
  // "+-5" from passing as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return false;
  }
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // Both halves are needed: `ec` catches a number outside 64 bits, and `ptr` catches trailing
  // bytes, as in "12x", where from_chars succeeds after "12".
  return ec == std::errc() && ptr == end;
}

// dir + "/" + name, or nothing when that exceeds kPathMax.
bool buildPath(const std::string& dir, std::string_view name, std::string& out) {
  if (dir.size() + 1 + name.size() > kPathMax) return false;
  out = utils::path::join(dir, name);
  return true;
}

}  // namespace

size_t roomOf(const SequenceMap& map) {
  size_t room = 0;
  for (const auto& entry : map) room += roomOf(entry.first);
  return room;
}

bool isValidName(std::string_view name) {
  return name.size() <= kMaxNameLength && name.find(kTab) == std::string_view::npos &&
         name.find(kLf) == std::string_view::npos;
}

std::string encodeRecord(std::string_view name, int64_t value) {
  // A 2-byte name gives 12 + 2 = 14 bytes: the length at 0, the name at 4, the value at 6.
  std::string out(kRecordOverhead + name.size(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  utils::coding::encodeFixed<uint32_t>(p, static_cast<uint32_t>(name.size()));
  std::memcpy(p + 4, name.data(), name.size());
  utils::coding::encodeFixed<int64_t>(p + 4 + name.size(), value);
  return out;
}

std::string formatFile(const SequenceMap& map) {
  std::string out;
  // The longest 64-bit value takes 20 characters, so to_chars cannot run out of room and `ec`
  // needs no test.
  char digits[24];
  for (const auto& [name, value] : map) {
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
    const size_t digit_count = static_cast<size_t>(end - digits);
    if (name.size() + 1 + digit_count + 1 > kLineMax) continue;
    out.append(name);
    out.push_back(kTab);
    out.append(digits, digit_count);
    out.push_back(kLf);
  }
  return out;
}

utils::Result<void> parseFile(std::string_view content, SequenceMap& map, std::string& why) {
  size_t line_number = 0;
  while (!content.empty()) {
    ++line_number;
    const size_t lf = content.find(kLf);
    if (lf == std::string_view::npos) {
      why = "line " + std::to_string(line_number) + " has no LF (the file is cut short)";
      return utils::fail(utils::Error::InvalidFormat);
    }
    const std::string_view line = content.substr(0, lf);
    content.remove_prefix(lf + 1);
    const size_t tab = line.find(kTab);
    const std::string_view name = line.substr(0, tab);
    int64_t value = 0;
    // The missing TAB is tested first because `tab + 1` would wrap to 0 and parse the whole line
    // as a value. A second TAB lands in the value and fails there.
    if (tab == std::string_view::npos || !isValidName(name) ||
        !parseValue(line.substr(tab + 1), value)) {
      why = "line " + std::to_string(line_number) +
            " is not a name of at most " + std::to_string(kMaxNameLength) +
            " bytes, a TAB and a 64-bit decimal number";
      return utils::fail(utils::Error::InvalidFormat);
    }
    auto it = map.find(name);
    if (it != map.end()) {
      it->second = value;
    } else {
      map.emplace(std::string(name), value);
    }
  }
  // Counts room, not file bytes: the 4-byte line of "a" at 1 counts as 1 + 22 = 23. Checked after
  // the loop, so a repeated name counts once.
  if (roomOf(map) > kMaxFileSize) {
    why = "its sequences need more than the " + std::to_string(kMaxFileSize) +
          " bytes the file may take";
    return utils::fail(utils::Error::InvalidFormat);
  }
  return {};
}

bool raise(SequenceMap& map, std::string_view name, int64_t value) {
  if (!isValidName(name)) return false;
  auto it = map.find(name);
  if (it == map.end()) {
    map.emplace(std::string(name), value);
    return true;
  }
  if (it->second >= value) return false;
  it->second = value;
  return true;
}

utils::Result<void> writeFile(const std::string& dir, const SequenceMap& map) {
  if (map.empty()) return {};
  std::string tmp_path;
  std::string final_path;
  // Both paths are checked before anything is written. The temporary name is the longer, at 18
  // bytes, so `dir` may have at most 4096 - 1 - 18 = 4077.
  if (!buildPath(dir, kTmpFileName, tmp_path) || !buildPath(dir, kFileName, final_path)) {
    return utils::fail(utils::Error::NoSpaceLeft);
  }
  const char* step = "";
  if (auto replaced = fio::replaceFile(tmp_path, final_path, formatFile(map), step); !replaced) {
    utils::log::warn("engine", "flushSequences: %s failed: %s", step,
                     utils::log::errorText(replaced.error()));
    return utils::fail(replaced.error());
  }
  return {};
}

utils::Result<bool> loadFile(const std::string& dir, SequenceMap& map, std::string& why) {
  std::string path;
  if (!buildPath(dir, kFileName, path)) {
    why = "its path is longer than " + std::to_string(kPathMax) + " bytes";
    return utils::fail(utils::Error::NoSpaceLeft);
  }
  auto file = fio::File::open(path, fio::OpenMode::ReadOnly);
  // Only a missing file counts as "none"; other open errors go on into the lambda, to be reported
  // like a failed read.
  if (!file && file.error() == utils::Error::FileNotFound) return false;
  utils::Result<std::string> content = [&]() -> utils::Result<std::string> {
    if (!file) return utils::fail(file.error());
    auto size = file->size();
    if (!size) return utils::fail(size.error());
    // Tested before the buffer is allocated, so an oversized file costs no memory.
    if (*size > kMaxFileSize) {
      why = "it is larger than " + std::to_string(kMaxFileSize) + " bytes";
      return utils::fail(utils::Error::ValueTooLarge);
    }
    std::string bytes(*size, '\0');
    ORV_TRY(file->readExact(std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()), 0));
    return bytes;
  }();
  if (!content) {
    // Keeps the more exact reason the size check has set.
    if (why.empty()) why = std::string("read failed: ") + utils::log::errorText(content.error());
    return utils::fail(content.error());
  }
  ORV_TRY(parseFile(*content, map, why));
  return true;
}

}  // namespace engine::sequences
