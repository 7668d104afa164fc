/*
 * Splits a BSON document into elements for Decoder::decode, which asks for a type byte and name
 * here and then has the value converted or skipped. The functions share pos_, a position in body_:
 * nextElement leaves it at the value, and the value must be consumed before the next call, or its
 * bytes would be taken for a type byte. Sizes and bounds come from the document helpers.
 */
#include "lib/bson/decoder.h"

#include "lib/bson/encoder.h"
#include "lib/utils/utf8.h"

namespace bson::decoder {

using types::TypeTag;
using utils::Error;
using utils::fail;
using utils::Result;

Result<std::optional<std::pair<TypeTag, std::string_view>>> Decoder::nextElement() {
  // pos_ stays on the 0 byte or at the end of body_, where decode then looks for the terminator in
  // data_.
  if (pos_ >= body_.size() || body_[pos_] == '\0') return std::nullopt;
  auto tag = static_cast<TypeTag>(body_[pos_]);
  size_t end = body_.find('\0', pos_ + 1);
  if (end == std::string_view::npos) return fail(Error::UnexpectedEof);
  std::string_view name = body_.substr(pos_ + 1, end - pos_ - 1);
  pos_ = end + 1;
  return std::pair{tag, name};
}

Result<void> Decoder::skipValue(TypeTag tag) { return document::skipValue(body_, tag, &pos_); }

Result<std::string_view> Decoder::decodeString(TypeTag tag) {
  if (tag != TypeTag::string) return fail(Error::TypeMismatch);
  auto v = document::readValue(body_, tag, &pos_);
  if (!v) return fail(v.error());
  std::string_view s = *v->getIf<std::string_view>();
  if (!utils::utf8::isValid(s)) return fail(Error::InvalidUtf8);
  // readValue leaves pos_ just past the terminator it did not check.
  if (body_[pos_ - 1] != '\0') return fail(Error::MalformedDocument);
  return s;
}

Result<int64_t> Decoder::decodeInt(TypeTag tag) {
  if (tag != TypeTag::double_ && tag != TypeTag::int32 && tag != TypeTag::int64) {
    return fail(Error::TypeMismatch);
  }
  auto v = document::readValue(body_, tag, &pos_);
  if (!v) return fail(v.error());
  if (const auto* i = v->getIf<int32_t>()) return int64_t{*i};
  if (const auto* i = v->getIf<int64_t>()) return *i;
  // A double truncated toward zero; outside the int64 range (or NaN) the
  // conversion has no meaningful result.
  double d = std::trunc(*v->getIf<double>());
  // The upper bound excludes 2^63 itself, which is one more than int64 can hold, while -2^63 still
  // fits.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    return fail(Error::Overflow);
  }
  return static_cast<int64_t>(d);
}

Result<bool> Decoder::decodeBool(TypeTag tag) {
  if (tag != TypeTag::boolean) return fail(Error::TypeMismatch);
  auto v = document::readValue(body_, tag, &pos_);
  if (!v) return fail(v.error());
  return *v->getIf<bool>();
}

}  // namespace bson::decoder
