#pragma once
// One typed field value: what a secondary index stores for a document and
// what a query compares documents against.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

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
      case FieldValueTag::u64_val: return static_cast<double>(*getIf<uint64_t>());
      case FieldValueTag::i64_val: return static_cast<double>(*getIf<int64_t>());
      case FieldValueTag::u32_val: return static_cast<double>(*getIf<uint32_t>());
      case FieldValueTag::i32_val: return static_cast<double>(*getIf<int32_t>());
      case FieldValueTag::f64_val: return *getIf<double>();
      case FieldValueTag::string:
      case FieldValueTag::bool_val: return std::nullopt;
    }
    return std::nullopt;
  }
};

}  // namespace storage::field_extractor
