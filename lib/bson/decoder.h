#pragma once
// Record decoder: reads a BSON document into a described record (see
// record.h) by field name. Unknown fields are skipped, missing fields keep
// the record's default member values, and a name met twice sets its field
// twice (the last value wins).
//
// Accepted element types per field kind:
//   integers     double (truncated toward zero), int32, int64; narrowed to
//                the field's width by keeping the low-order bits
//   bool         boolean only (any non-zero byte is true)
//   std::string  string only, checked for UTF-8
//   optional     null gives absent, else as the inner kind
//   enumeration  string equal to one of the declared names (case-sensitive)
// Nested records and slices are written by the encoder but never read back.
//
// Thread-safety: a decoder belongs to one thread at a time.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/bson/document.h"
#include "lib/bson/record.h"
#include "lib/bson/types.h"
#include "lib/utils/error.h"

namespace bson::decoder {

class Decoder {
 public:
  // `data` must stay valid while the decoder is used.
  explicit Decoder(std::string_view data) : data_(data) {}

  // Reads one record from the start of the data. Fails with UnexpectedEof,
  // MalformedDocument, InvalidUtf8, TypeMismatch, InvalidType or Overflow (a
  // double outside the 64-bit range for an integer field); no record is
  // returned then.
  template <record::Record R>
  [[nodiscard]] utils::Result<R> decode();

  // Reads the value of type `tag` at pos() into `out`.
  template <typename T>
  [[nodiscard]] utils::Result<void> decodeFieldValue(types::TypeTag tag, T& out);

  size_t pos() const { return pos_; }

 private:
  // Reads the type byte and name of the next element; nothing at the end of
  // the document. Leaves pos() at the value.
  utils::Result<std::optional<std::pair<types::TypeTag, std::string_view>>> nextElement();
  utils::Result<std::string_view> decodeString(types::TypeTag tag);
  utils::Result<int64_t> decodeInt(types::TypeTag tag);
  utils::Result<bool> decodeBool(types::TypeTag tag);
  utils::Result<void> skipValue(types::TypeTag tag);

  std::string_view data_;
  std::string_view body_;  // the document being read, without its terminator
  size_t pos_ = 0;
};

template <record::Record R>
utils::Result<R> Decoder::decode() {
  if (data_.size() <= 4) return utils::fail(utils::Error::UnexpectedEof);
  const int32_t len = types::loadLe<int32_t>(data_.data());
  if (len < 5 || static_cast<size_t>(len) > data_.size()) {
    return utils::fail(utils::Error::MalformedDocument);
  }
  body_ = data_.substr(0, static_cast<size_t>(len) - 1);
  pos_ = 4;
  R rec{};
  while (true) {
    auto e = nextElement();
    if (!e) return utils::fail(e.error());
    if (!*e) break;
    // Plain copies: the fold below captures them in a lambda.
    const types::TypeTag tag = (*e)->first;
    const std::string_view name = (*e)->second;
    bool matched = false;
    utils::Result<void> status;
    std::apply(
        [&](auto... f) {
          // Every field with this name is set; records have distinct names.
          (((!matched && f.name == name)
                ? (matched = true, status = decodeFieldValue(tag, rec.*(f.member)))
                : status),
           ...);
        },
        R::bsonFields());
    if (!matched) status = skipValue(tag);
    ORV_TRY(status);
  }
  if (pos_ >= static_cast<size_t>(len) || data_[pos_] != '\0') {
    return utils::fail(utils::Error::MalformedDocument);
  }
  return rec;
}

template <typename T>
utils::Result<void> Decoder::decodeFieldValue(types::TypeTag tag, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    auto v = decodeBool(tag);
    if (!v) return utils::fail(v.error());
    out = *v;
  } else if constexpr (record::SmallInt<T> || record::WideInt<T>) {
    auto v = decodeInt(tag);
    if (!v) return utils::fail(v.error());
    out = static_cast<T>(*v);  // keeps the low-order bits
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto v = decodeString(tag);
    if (!v) return utils::fail(v.error());
    out.assign(*v);
  } else if constexpr (record::IsOptional<T>::value) {
    if (tag == types::TypeTag::null) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    ORV_TRY(decodeFieldValue(tag, inner));
    out = std::move(inner);
  } else if constexpr (record::NamedEnum<T>) {
    auto v = decodeString(tag);
    if (!v) return utils::fail(v.error());
    for (const auto& n : bsonEnumNames(T{})) {
      if (n.name == *v) {
        out = n.value;
        return {};
      }
    }
    return utils::fail(utils::Error::TypeMismatch);
  } else {
    static_assert(sizeof(T) == 0, "field kind the record codec does not read");
  }
  return {};
}

}  // namespace bson::decoder

namespace bson {
using decoder::Decoder;
}  // namespace bson
