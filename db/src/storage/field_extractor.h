#pragma once
// One typed field value: what a secondary index stores for a document and
// what a query compares documents against; and the extractor that reads
// such a value out of a stored document for an index of a given type.
//
// Thread-safety: FieldValue is a plain value; FieldExtractor keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/proto/operation.h"
#include "lib/utils/error.h"

namespace storage::field_extractor {

// The kind of a FieldValue; equal to the index of its alternative.
enum class FieldValueTag : uint8_t {
  string = 0,
  u64_val = 1,
  i64_val = 2,
  u32_val = 3,
  i32_val = 4,
  f64_val = 5,
  bool_val = 6,
};

using FieldValueVariant =
    std::variant<std::string, uint64_t, int64_t, uint32_t, int32_t, double, bool>;

// Construct with a value of the exact alternative type, e.g.
// FieldValue(int64_t{5}) or FieldValue(std::string("x")); a plain int
// literal is ambiguous on purpose, so the kind is always chosen explicitly.
struct FieldValue : FieldValueVariant {
  using FieldValueVariant::FieldValueVariant;

  FieldValueTag tag() const { return static_cast<FieldValueTag>(index()); }
  template <typename T>
  const T* getIf() const {
    return std::get_if<T>(static_cast<const FieldValueVariant*>(this));
  }

  // The numeric kinds as a double; nothing for string and bool_val.
  std::optional<double> toF64() const {
    switch (tag()) {
      case FieldValueTag::u64_val:
        return static_cast<double>(*getIf<uint64_t>());
      case FieldValueTag::i64_val:
        return static_cast<double>(*getIf<int64_t>());
      case FieldValueTag::u32_val:
        return static_cast<double>(*getIf<uint32_t>());
      case FieldValueTag::i32_val:
        return static_cast<double>(*getIf<int32_t>());
      case FieldValueTag::f64_val:
        return *getIf<double>();
      case FieldValueTag::string:
      case FieldValueTag::bool_val:
        return std::nullopt;
    }
    return std::nullopt;
  }
};

// The value kind an index of type `type` holds: String -> string, U32 ->
// u32_val, U64 -> u64_val, I32 -> i32_val, I64 -> i64_val, F64 -> f64_val,
// Boolean -> bool_val. Nothing for F32, whose indexes hold no entries.
std::optional<FieldValueTag> tagForFieldType(proto::operation::FieldType type);

class FieldExtractor {
 public:
  // Reads the field at dotted `path` (through embedded documents only) of
  // the BSON document `doc` as a value of the index type `type`, when the
  // type holds it exactly:
  //   String  a string element (copied)
  //   U32     an integer from 0 to 2^32-1
  //   U64     an integer from 0 to 2^63-1
  //   I32     an integer from -2^31 to 2^31-1
  //   I64     an integer
  //   F64     a double, or an int32 or int64 converted to double
  //   Boolean a boolean element
  // where an integer is an int32, an int64, or a double with no fraction
  // whose magnitude is below 2^53 (such a double compares with every query
  // number as its integer does).
  // Returns nothing when the field is missing or holds a kind no query
  // condition compares (null, document, array, ...), and always for F32
  // (such indexes receive no entries). Fails with TypeMismatch when the
  // element is a number, string or boolean the type cannot hold, and with
  // the document walk's errors (UnexpectedEof, MalformedDocument,
  // InvalidType) for damaged bytes.
  [[nodiscard]] static utils::Result<std::optional<FieldValue>> extract(
      std::string_view doc, std::string_view path, proto::operation::FieldType type);
};

}  // namespace storage::field_extractor
