#pragma once
// Named sequences: the rules for their names, the payload of the
// write-ahead-log record that logs one increment, and the file
// "_sequences.dat" that holds every sequence's value as of a flush.
//
// File format: text, one line per sequence, no header, lines in no
// particular order:
//   name bytes | TAB (0x09) | value in decimal ("-" when negative, no "+",
//   no leading zeros) | LF (0x0A)
// A line longer than kLineMax bytes is left out of the file. The file is
// replaced as a whole: written as "_sequences.dat.tmp", synced, renamed over
// "_sequences.dat", and the directory synced.
//
// Record payload (little-endian):
//   name length u32 | name bytes | value i64
//
// Thread-safety: the functions keep no state; callers serialise access to a
// SequenceMap and to the files of one directory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/utils/error.h"

namespace engine::sequences {

inline constexpr std::string_view kFileName = "_sequences.dat";
inline constexpr std::string_view kTmpFileName = "_sequences.dat.tmp";
// Longest line of the file, both separators included.
inline constexpr size_t kLineMax = 512;
// Longest path (directory, "/" and file name) the file is read or written at.
inline constexpr size_t kPathMax = 4096;
// Largest file the reader accepts.
inline constexpr size_t kMaxFileSize = 1'000'000;
// The record payload is built in a buffer of this size, so names are
// limited to what it holds next to the length and the value.
inline constexpr size_t kRecordBufferSize = 268;
inline constexpr size_t kRecordOverhead = 4 + 8;
inline constexpr size_t kMaxNameLength = kRecordBufferSize - kRecordOverhead;
static_assert(kMaxNameLength == 256);

// Hashing that lets the map be searched with a string_view.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Sequence name -> current value. Names compare byte for byte.
using SequenceMap = std::unordered_map<std::string, int64_t, NameHash, std::equal_to<>>;

// True when `name` fits the record buffer and holds neither TAB nor LF (the
// file's separators, which would split it on the way back).
bool isValidName(std::string_view name);

// The payload of the sequence record for `name` at `value`.
// REQUIRES: isValidName(name).
std::string encodeRecord(std::string_view name, int64_t value);

// The file's content for `map`. A sequence whose line would exceed kLineMax
// bytes is left out.
std::string formatFile(const SequenceMap& map);

// Reads file content into `map`: for every LF-separated piece that holds a
// TAB, the bytes before the first TAB are the name and the bytes after it,
// to the end of the piece, must be a signed decimal 64-bit number (any other
// byte, a CR included, makes the piece invalid). Invalid and empty pieces
// are passed over; a later line for a name replaces an earlier one.
void parseFile(std::string_view content, SequenceMap& map);

// Replaces the file in `dir` with formatFile(map). An empty map writes
// nothing and leaves an existing file alone. Failures are logged at warn in
// scope engine ("flushSequences: create tmp failed: ", "flushSequences:
// write failed: ", "flushSequences: rename failed: " + the error) and
// returned; the old file is then unchanged (the temporary file may stay).
// A path longer than kPathMax fails with NoSpaceLeft without a line.
[[nodiscard]] utils::Result<void> writeFile(const std::string& dir, const SequenceMap& map);

// Reads the file in `dir` into `map`; returns true when a file was read. A
// missing file leaves `map` as it is; a file that cannot be read or is
// larger than kMaxFileSize logs "loadSequences: read failed: " + the error
// (warn, scope engine) and is passed over. Never fails.
bool loadFile(const std::string& dir, SequenceMap& map);

}  // namespace engine::sequences
