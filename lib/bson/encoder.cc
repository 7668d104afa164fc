/*
 * Appends BSON elements to one growing buffer, where pos_ marks the end of the written bytes. Each
 * element writer puts down type and name first, then reserves room for its value, because the raw
 * write helpers check no bounds. A failure can leave a header without its value, so the bytes form
 * a document only when every step succeeded.
 */
#include "lib/bson/encoder.h"

#include <cstring>
#include <limits>

#include "lib/utils/utf8.h"

namespace bson::encoder {

using utils::Error;
using utils::fail;
using utils::Result;

namespace {
// A document's length is an int32, so no document can be larger.
constexpr size_t kMaxDocumentSize = std::numeric_limits<int32_t>::max();
constexpr size_t kFirstCapacity = 256;
}  // namespace

Result<void> Encoder::ensureCapacity(size_t needed) {
  // pos_ never exceeds the maximum, so this subtraction cannot wrap, while pos_ + needed could.
  if (needed > kMaxDocumentSize - pos_) return fail(Error::DocumentTooLarge);
  const size_t required = pos_ + needed;
  if (buffer_.size() >= required) return {};
  size_t cap = buffer_.empty() ? kFirstCapacity : buffer_.size();
  while (cap < required) {
    // Doubles until the request fits, clamped at the maximum: with 256 bytes held and 260
    // required, cap becomes 512.
    cap = cap > kMaxDocumentSize / 2 ? kMaxDocumentSize : cap * 2;
  }
  buffer_.resize(cap);
  return {};
}

void Encoder::writeBytes(std::string_view b) {
  std::memcpy(buffer_.data() + pos_, b.data(), b.size());
  pos_ += b.size();
}

void Encoder::writeI32(int32_t v) {
  types::storeLe(buffer_.data() + pos_, v);
  pos_ += 4;
}

void Encoder::writeI64(int64_t v) {
  types::storeLe(buffer_.data() + pos_, v);
  pos_ += 8;
}

Result<void> Encoder::writeHeader(types::TypeTag tag, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail(Error::InvalidFieldName);
  ORV_TRY(ensureCapacity(2 + name.size()));
  buffer_[pos_++] = static_cast<char>(tag);
  writeBytes(name);
  buffer_[pos_++] = '\0';
  return {};
}

Result<void> Encoder::encodeInt32(std::string_view name, int32_t v) {
  ORV_TRY(writeHeader(types::TypeTag::int32, name));
  ORV_TRY(ensureCapacity(4));
  writeI32(v);
  return {};
}

Result<void> Encoder::encodeInt64(std::string_view name, int64_t v) {
  ORV_TRY(writeHeader(types::TypeTag::int64, name));
  ORV_TRY(ensureCapacity(8));
  writeI64(v);
  return {};
}

Result<void> Encoder::encodeBool(std::string_view name, bool v) {
  ORV_TRY(writeHeader(types::TypeTag::boolean, name));
  ORV_TRY(ensureCapacity(1));
  buffer_[pos_++] = v ? 1 : 0;
  return {};
}

Result<void> Encoder::encodeNull(std::string_view name) {
  return writeHeader(types::TypeTag::null, name);
}

Result<void> Encoder::encodeString(std::string_view name, std::string_view v) {
  if (!utils::utf8::isValid(v)) return fail(Error::InvalidUtf8);
  ORV_TRY(writeHeader(types::TypeTag::string, name));
  if (v.size() > kMaxDocumentSize) return fail(Error::DocumentTooLarge);
  ORV_TRY(ensureCapacity(5 + v.size()));
  // The stored length counts the terminator but not itself: "abc" stores 4 and takes 8 bytes.
  writeI32(static_cast<int32_t>(v.size() + 1));
  writeBytes(v);
  buffer_[pos_++] = '\0';
  return {};
}

Result<size_t> Encoder::beginDocument() {
  ORV_TRY(ensureCapacity(4));
  // An offset rather than a pointer, since later growth may move the buffer.
  size_t start = pos_;
  writeI32(0);  // length placeholder, filled in by endDocument
  return start;
}

Result<void> Encoder::endDocument(size_t start) {
  ORV_TRY(ensureCapacity(1));
  buffer_[pos_++] = '\0';
  // The length spans placeholder through terminator, so a document without fields gets 4 + 1 = 5.
  types::storeLe(buffer_.data() + start, static_cast<int32_t>(pos_ - start));
  return {};
}

}  // namespace bson::encoder
