/*
 * Keeps two numbers, a next store id and a key time, in a small text file of two decimal lines.
 * save writes the text that format makes, and load reads it back through parse, which takes
 * nothing but that exact form and explains a refusal in why. A missing file is no error and gives
 * default floors. raise merges two sets of floors without lowering either value.
 */
#include "db/src/engine/id_floors.h"

#include <algorithm>

#include "db/src/common/file_io.h"
#include "db/src/storage/key_util.h"
#include "lib/utils/log.h"
#include "lib/utils/path.h"

namespace engine::id_floors {

namespace fio = ::common::file_io;
using utils::coding::u128;

namespace {

constexpr std::string_view kStoreLine = "next_store_id ";
constexpr std::string_view kKeyLine = "key_time ";
// Past every store id (ids are 16 bits) and every time part (96 bits).
constexpr u128 kStoreIdLimit = u128{1} << 16;
constexpr u128 kKeyTimeLimit = (u128{1} << 96) - 1;
// The longest file format() writes, with room to spare.
constexpr uint64_t kMaxFileSize = 128;

// The decimal value of the line `prefix` value LF at the start of `text`,
// at most `limit`; the rest of `text` stays in `text`.
bool takeLine(std::string_view& text, std::string_view prefix, u128 limit, u128& out) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  const size_t end = text.find('\n');
  // A value without its LF is refused, so a file cut short does not pass for a smaller number.
  if (end == std::string_view::npos || end == 0) return false;
  const std::string_view digits = text.substr(0, end);
  // Each value has one spelling: 0 passes, 07 does not.
  if (digits.size() > 1 && digits[0] == '0') return false;
  u128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit, so value stays below 2^96 before the next multiplication and cannot
    // overflow 128 bits. With the store limit of 65536, 65537 fails at its last digit.
    if (value > limit) return false;
  }
  text.remove_prefix(end + 1);
  out = value;
  return true;
}

}  // namespace

// Each field is raised on its own: 5 and 100 raised by 3 and 200 become 5 and 200.
void Floors::raise(const Floors& other) {
  next_store_id = std::max(next_store_id, other.next_store_id);
  key_time = std::max(key_time, other.key_time);
}

std::string format(const Floors& floors) {
  return std::string(kStoreLine) + std::to_string(floors.next_store_id) + "\n" +
         std::string(kKeyLine) + storage::key_util::toDecimal(floors.key_time) + "\n";
}

utils::Result<Floors> parse(std::string_view text, std::string& why) {
  u128 store = 0;
  u128 key = 0;
  if (!takeLine(text, kStoreLine, kStoreIdLimit, store)) {
    why = "its first line is not \"next_store_id\" and a store id";
    return utils::fail(utils::Error::InvalidFormat);
  }
  if (!takeLine(text, kKeyLine, kKeyTimeLimit, key)) {
    why = "its second line is not \"key_time\" and a 96-bit number";
    return utils::fail(utils::Error::InvalidFormat);
  }
  if (!text.empty()) {
    why = "it goes on after its two lines";
    return utils::fail(utils::Error::InvalidFormat);
  }
  // The limit lets 65536 through, one past the last 16-bit id, so the value needs the wider field.
  return Floors{.next_store_id = static_cast<uint32_t>(store), .key_time = key};
}

utils::Result<Floors> load(const std::string& dir, std::string& why) {
  const std::string path = utils::path::join(dir, kFileName);
  auto file = fio::File::open(path, fio::OpenMode::ReadOnly);
  if (!file && file.error() == utils::Error::FileNotFound) return Floors{};
  if (!file) {
    why = std::string("open failed: ") + utils::log::errorText(file.error());
    return utils::fail(file.error());
  }
  auto size = file->size();
  if (!size) {
    why = std::string("read failed: ") + utils::log::errorText(size.error());
    return utils::fail(size.error());
  }
  // Tested before the buffer is made, so an oversized file does not lead to a large allocation.
  if (*size > kMaxFileSize) {
    why = "it is larger than " + std::to_string(kMaxFileSize) + " bytes";
    return utils::fail(utils::Error::InvalidFormat);
  }
  std::string text(*size, '\0');
  if (auto read = file->readExact(
          std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()), 0);
      !read) {
    why = std::string("read failed: ") + utils::log::errorText(read.error());
    return utils::fail(read.error());
  }
  return parse(text, why);
}

utils::Result<void> save(const std::string& dir, const Floors& floors) {
  const char* step = "";
  auto saved = fio::replaceFile(utils::path::join(dir, kTmpFileName),
                                utils::path::join(dir, kFileName), format(floors), step);
  // The failure is logged and also returned, so the caller still decides what follows; step holds
  // replaceFile's word for the stage that failed.
  if (!saved) {
    utils::log::warn("engine", "saving %s: %s failed: %s", std::string(kFileName).c_str(), step,
                     utils::log::errorText(saved.error()));
  }
  return saved;
}

}  // namespace engine::id_floors
