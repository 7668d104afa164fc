#pragma once
// Names of write-ahead-log files: the sequence number in decimal,
// zero-padded to at least six digits, followed by ".wal" (7 -> "000007.wal",
// 1234567 -> "1234567.wal"). Shared by the log and its archiver.

#include <cstdint>
#include <string>
#include <string_view>

#include "db/src/common/constants.h"
#include "db/src/common/file_io.h"

namespace durability::wal_files {

// The file name of log file `seq`.
inline std::string fileName(uint64_t seq) {
  std::string digits = std::to_string(seq);
  const size_t width = ::common::constants::kWalSeqDigits;
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits + std::string(::common::constants::kWalExtension);
}

// The number of a log file name, or false when the name is not one: it must
// end in ".wal" after a non-empty decimal number that fits 64 bits (an
// underscore between two digits is skipped, so "1_0.wal" is 10).
inline bool fileNumber(std::string_view name, uint64_t& seq) {
  constexpr std::string_view ext = ::common::constants::kWalExtension;
  if (name.size() <= ext.size() || !name.ends_with(ext)) return false;
  return ::common::file_io::parseFileNumber(name.substr(0, name.size() - ext.size()), seq);
}

}  // namespace durability::wal_files
