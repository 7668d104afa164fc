#pragma once
// Named sequences: the rules for their names, the payload of the
// write-ahead-log record that logs one increment, and the file
// "_sequences.dat" that holds every sequence's value as of a checkpoint.
//
// File format: text, one line per sequence, no header, lines in no
// particular order:
//   name bytes | TAB (0x09) | value in decimal ("-" when negative, no "+",
//   no leading zeros) | LF (0x0A)
// The file is replaced as a whole: written as "_sequences.dat.tmp",
// synced, renamed over "_sequences.dat", and the directory synced.
//
// Size: a sequence takes roomOf(name) bytes of the file at most (its name
// and the longest value with both separators). A new sequence is made only
// while the room of all of them stays within kMaxFileSize, and the reader
// takes any file of up to kMaxFileSize bytes, so every file the writer
// makes is read back whole, whatever values its sequences reach.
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
// Largest file the reader accepts, and the room all sequences together may
// take: about 135,000 sequences of 40-byte names, 30,000 of 256 bytes.
inline constexpr size_t kMaxFileSize = 8 * 1024 * 1024;
// The last part of that room is kept for users with the admin role, so
// that other users making sequences never leave the owner without.
inline constexpr size_t kAdminRoom = 512 * 1024;
// A line's bytes besides its name, at most: TAB, the longest value
// ("-9223372036854775808") and LF.
inline constexpr size_t kValueRoom = 1 + 20 + 1;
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

// The most bytes the line of sequence `name` can take in the file.
inline size_t roomOf(std::string_view name) { return name.size() + kValueRoom; }
// The room of every sequence of `map`.
size_t roomOf(const SequenceMap& map);

// True when `name` fits the record buffer and holds neither TAB nor LF (the
// file's separators, which would split it on the way back).
bool isValidName(std::string_view name);

// The payload of the sequence record for `name` at `value`.
// REQUIRES: isValidName(name).
std::string encodeRecord(std::string_view name, int64_t value);

// The file's content for `map`. A sequence whose line would exceed kLineMax
// bytes is left out.
std::string formatFile(const SequenceMap& map);

// Reads file content into `map`: every line (each ends with LF) must be
// a valid name, a TAB and a signed decimal 64-bit number (an optional sign,
// digits, nothing else: a CR makes the line invalid); a later line for a
// name replaces an earlier one. Content the writer would not make (an
// empty or invalid line, a last line without LF, more sequences than
// kMaxFileSize holds room for) fails with InvalidFormat and sets `why`;
// `map` may then hold part of the content.
[[nodiscard]] utils::Result<void> parseFile(std::string_view content, SequenceMap& map,
                                            std::string& why);

// Replaces the file in `dir` with formatFile(map). An empty map writes
// nothing and leaves an existing file alone. Failures are logged at warn in
// scope engine ("flushSequences: create tmp failed: ", "flushSequences:
// write failed: ", "flushSequences: rename failed: " + the error) and
// returned; the old file is then unchanged (the temporary file may stay).
// A path longer than kPathMax fails with NoSpaceLeft without a line.
[[nodiscard]] utils::Result<void> writeFile(const std::string& dir, const SequenceMap& map);

// Reads the file in `dir` into `map`; true when a file was read, false
// when there is none (`map` is then left as it is). A file that cannot be
// read whole fails (ValueTooLarge when larger than kMaxFileSize,
// InvalidFormat when parseFile refuses it, or the read's error) and sets
// `why`; nothing is logged.
[[nodiscard]] utils::Result<bool> loadFile(const std::string& dir, SequenceMap& map,
                                           std::string& why);

// Sets `name` in `map` to `value` unless it holds as much already; true
// when it was added or raised. A name isValidName() refuses is left out.
bool raise(SequenceMap& map, std::string_view name, int64_t value);

}  // namespace engine::sequences
