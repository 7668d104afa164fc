#pragma once
// Record encoder: writes a described record (see record.h) as a BSON
// document, field by field in declared order, without building a
// BsonDocument first.
//
// The buffer is kept across encode() calls, so an encoder reused for many
// records of one type allocates only the copy it returns.
//
// Thread-safety: an encoder belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bson/record.h"
#include "lib/bson/types.h"
#include "lib/utils/error.h"

namespace bson::encoder {

class Encoder {
 public:
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  Encoder(Encoder&&) = default;
  Encoder& operator=(Encoder&&) = default;

  // Encodes `rec` from offset 0 and returns a copy of the document. Fails
  // with InvalidUtf8 (a string value is not UTF-8), InvalidFieldName (a name
  // holds 0x00) or DocumentTooLarge; the partial bytes stay in the buffer and
  // nothing is returned.
  template <record::Record R>
  [[nodiscard]] utils::Result<std::string> encode(const R& rec) {
    pos_ = 0;
    if (buffer_.empty()) buffer_.resize(record::recordEstimate<R>());
    ORV_TRY(encodeFields(rec));
    return std::string(buffer_.data(), pos_);
  }

  // Element writers: each appends type byte, name and value at pos().
  template <typename T>
  [[nodiscard]] utils::Result<void> encodeValue(std::string_view name, const T& v);
  [[nodiscard]] utils::Result<void> encodeInt32(std::string_view name, int32_t v);
  [[nodiscard]] utils::Result<void> encodeInt64(std::string_view name, int64_t v);
  [[nodiscard]] utils::Result<void> encodeBool(std::string_view name, bool v);
  [[nodiscard]] utils::Result<void> encodeNull(std::string_view name);
  [[nodiscard]] utils::Result<void> encodeString(std::string_view name, std::string_view v);
  template <record::Record R>
  [[nodiscard]] utils::Result<void> encodeDocument(std::string_view name, const R& rec);
  template <record::Record R>
  [[nodiscard]] utils::Result<void> encodeArray(std::string_view name, const std::vector<R>& recs);

  size_t pos() const { return pos_; }
  // Capacity of the kept buffer.
  size_t capacity() const { return buffer_.size(); }

 private:
  // Writes a whole document: length placeholder, fields, terminator, length.
  template <record::Record R>
  utils::Result<void> encodeFields(const R& rec);
  utils::Result<void> ensureCapacity(size_t needed);
  utils::Result<void> writeHeader(types::TypeTag tag, std::string_view name);
  void writeBytes(std::string_view b);
  void writeI32(int32_t v);
  void writeI64(int64_t v);
  // Starts a nested document: reserves its length and returns its offset.
  utils::Result<size_t> beginDocument();
  utils::Result<void> endDocument(size_t start);

  std::vector<char> buffer_;  // its size is the capacity
  size_t pos_ = 0;
};

template <record::Record R>
utils::Result<void> Encoder::encodeFields(const R& rec) {
  auto start = beginDocument();
  if (!start) return utils::fail(start.error());
  utils::Result<void> status;
  std::apply(
      [&](auto... f) {
        // Stops at the first failure: later fields are not written.
        ((status = status ? encodeValue(f.name, rec.*(f.member)) : status), ...);
      },
      R::bsonFields());
  ORV_TRY(status);
  return endDocument(*start);
}

template <typename T>
utils::Result<void> Encoder::encodeValue(std::string_view name, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return encodeBool(name, v);
  } else if constexpr (record::SmallInt<T>) {
    // Zero- or sign-extended to 64 bits, then kept as the int32 bit pattern.
    return encodeInt32(name, static_cast<int32_t>(static_cast<int64_t>(v)));
  } else if constexpr (record::WideInt<T>) {
    return encodeInt64(name, static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return encodeString(name, v);
  } else if constexpr (record::IsOptional<T>::value) {
    if (!v) return encodeNull(name);
    return encodeValue(name, *v);
  } else if constexpr (record::NamedEnum<T>) {
    for (const auto& n : bsonEnumNames(v)) {
      if (n.value == v) return encodeString(name, n.name);
    }
    return utils::fail(utils::Error::InvalidData);  // a value with no declared name
  } else if constexpr (record::Record<T>) {
    return encodeDocument(name, v);
  } else if constexpr (record::IsVector<T>::value) {
    return encodeArray(name, v);
  } else {
    static_assert(sizeof(T) == 0, "field kind the record codec does not write");
  }
}

template <record::Record R>
utils::Result<void> Encoder::encodeDocument(std::string_view name, const R& rec) {
  ORV_TRY(writeHeader(types::TypeTag::document, name));
  return encodeFields(rec);
}

template <record::Record R>
utils::Result<void> Encoder::encodeArray(std::string_view name, const std::vector<R>& recs) {
  ORV_TRY(writeHeader(types::TypeTag::array, name));
  auto start = beginDocument();
  if (!start) return utils::fail(start.error());
  for (size_t i = 0; i < recs.size(); ++i) {
    ORV_TRY(encodeDocument(std::to_string(i), recs[i]));
  }
  return endDocument(*start);
}

}  // namespace bson::encoder

namespace bson {
using encoder::Encoder;
}  // namespace bson
