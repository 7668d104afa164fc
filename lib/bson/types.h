#pragma once
// BSON element types and the small value records that documents hand out.
//
// Every multi-byte integer in a BSON document is little-endian; the helpers
// at the bottom route all of this package's byte coding through the shared
// coding module.

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utils/coding.h"

namespace bson::types {

// The element type byte. The values are the published BSON numbering and are
// frozen: they are stored in every document on disk and on the wire.
enum class TypeTag : uint8_t {
  double_ = 0x01,
  string = 0x02,
  document = 0x03,
  array = 0x04,
  binary = 0x05,
  undefined_deprecated = 0x06,
  object_id = 0x07,
  boolean = 0x08,
  datetime = 0x09,
  null = 0x0A,
  regex = 0x0B,
  db_pointer_deprecated = 0x0C,
  javascript = 0x0D,
  symbol_deprecated = 0x0E,
  javascript_with_scope = 0x0F,
  int32 = 0x10,
  timestamp = 0x11,
  int64 = 0x12,
  decimal128 = 0x13,
  max_key = 0x7F,
  min_key = 0xFF,
};

// Binary subtype byte. A subtype read from a document is kept as it stands,
// also when it is none of the names below.
enum class BinarySubtype : uint8_t {
  generic = 0,
  function = 1,
  binary_old = 2,
  uuid_old = 3,
  uuid = 4,
  md5 = 5,
  encrypted = 6,
  user_defined = 128,
};

// Values read out of a document are views: `data`, `pattern` and `options`
// point into the document's bytes and stay valid only while those do.
struct Binary {
  std::string_view data;
  BinarySubtype subtype = BinarySubtype::generic;
  bool operator==(const Binary&) const = default;
};

struct ObjectId {
  std::array<uint8_t, 12> bytes{};
  bool operator==(const ObjectId&) const = default;
};

// Kept exactly as stored; this package does no decimal arithmetic.
struct Decimal128 {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Decimal128&) const = default;
};

struct Regex {
  std::string_view pattern;
  std::string_view options;
  bool operator==(const Regex&) const = default;
};

// `increment` is the low (first) four bytes of the stored eight.
struct Timestamp {
  uint32_t increment = 0;
  uint32_t timestamp = 0;
  bool operator==(const Timestamp&) const = default;
};

// UTC datetime in milliseconds since the Unix epoch. A distinct type so that
// a Value can tell a datetime from an int64.
struct DateTime {
  int64_t ms = 0;
  bool operator==(const DateTime&) const = default;
};

struct Null {
  bool operator==(const Null&) const = default;
};

// ---- little-endian coding ------------------------------------------------
// Thin char-pointer adapters over the shared coding module, which decides
// the byte order of every binary format in the system.
// REQUIRES (all loads): the caller has checked that the bytes exist.

template <typename T>
inline T loadLe(const char* p) {
  return utils::coding::decodeFixed<T>(reinterpret_cast<const uint8_t*>(p));
}

template <typename T>
inline void storeLe(char* p, T v) {
  utils::coding::encodeFixed<T>(reinterpret_cast<uint8_t*>(p), v);
}

template <typename T>
inline void appendLe(std::string& out, T v) {
  char b[sizeof(T)];
  storeLe(b, v);
  out.append(b, sizeof(T));
}

inline double loadDouble(const char* p) { return std::bit_cast<double>(loadLe<uint64_t>(p)); }

}  // namespace bson::types

namespace bson {
using types::Binary;
using types::BinarySubtype;
using types::DateTime;
using types::Decimal128;
using types::Null;
using types::ObjectId;
using types::Regex;
using types::Timestamp;
using types::TypeTag;
}  // namespace bson
