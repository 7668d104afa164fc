#pragma once
// How a fixed record type describes itself to the record codec.
//
// A record lists its fields, in declared order, from a static member
// function:
//
//   struct Store {
//     uint16_t id = 0;
//     std::string ns;
//     static constexpr auto bsonFields() {
//       return std::make_tuple(bson::field("id", &Store::id), bson::field("ns", &Store::ns));
//     }
//   };
//
// An enumeration stored by name provides, next to its declaration (found by
// argument-dependent lookup), a function returning its names:
//
//   constexpr std::span<const bson::EnumName<FieldType>> bsonEnumNames(FieldType);
//
// Field kinds and their BSON types: integers of at most 32 bits -> int32;
// 64-bit integers -> int64 (an unsigned value as its bit pattern); bool ->
// boolean; std::string -> string; std::optional<T> -> null or T; a named
// enumeration -> string; a nested record -> embedded document;
// std::vector<record> -> array of embedded documents.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace bson {

template <typename R, typename M>
struct FieldDesc {
  std::string_view name;
  M R::*member;
  using Type = M;
};

template <typename R, typename M>
constexpr FieldDesc<R, M> field(std::string_view name, M R::*member) {
  return {name, member};
}

template <typename E>
struct EnumName {
  std::string_view name;
  E value;
};

namespace record {

template <typename T>
concept Record = requires {
  T::bsonFields();
};

template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  bsonEnumNames(e);
};

template <typename T>
concept SmallInt = std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 4;

template <typename T>
concept WideInt = std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) == 8;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// The first-allocation estimate of one field's value bytes; sized so that a
// typical record encodes without growing the buffer.
template <typename T>
constexpr size_t fieldEstimate() {
  if constexpr (SmallInt<T>)
    return 4;
  else if constexpr (WideInt<T>)
    return 8;
  else if constexpr (std::is_same_v<T, bool>)
    return 1;
  else if constexpr (std::is_same_v<T, std::string>)
    return 128;
  else if constexpr (NamedEnum<T>)
    return 64;
  else if constexpr (IsOptional<T>::value)
    return fieldEstimate<typename T::value_type>();
  else
    return 64;  // nested records and slices of records
}

// 5 bytes of document frame plus, per field, type byte, name, terminator and
// the value estimate.
template <Record R>
constexpr size_t recordEstimate() {
  return std::apply(
      [](auto... f) {
        return size_t{5} + (size_t{0} + ... +
                            (2 + f.name.size() + fieldEstimate<typename decltype(f)::Type>()));
      },
      R::bsonFields());
}

}  // namespace record
}  // namespace bson
