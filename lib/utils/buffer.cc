/*
 * Appends raw bytes and length-prefixed text at pos_, checking the space before anything is
 * copied, so a failed write leaves the buffer unchanged.
 */
#include "lib/utils/buffer.h"

#include <cassert>
#include <cstring>

namespace utils::buffer {

Buffer::Buffer(size_t size) : buf_(new uint8_t[size > 0 ? size : 1]), len_(size) {}

void Buffer::truncate(size_t pos) {
  assert(pos <= pos_);
  pos_ = pos;
}

Result<void> Buffer::writeAll(std::span<const uint8_t> bytes) {
  if (bytes.size() > remaining()) return fail(Error::OutOfMemory);
  if (!bytes.empty()) std::memcpy(buf_.get() + pos_, bytes.data(), bytes.size());
  pos_ += bytes.size();
  return {};
}

Result<void> Buffer::writeAll(std::string_view bytes) {
  return writeAll({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

Result<void> Buffer::writeString(std::string_view text) {
  // Testing for 4 first keeps remaining() - 4 from wrapping below zero. Prefix and text are
  // checked together, so the writeAll() below cannot fail once the prefix is stored.
  if (text.size() > UINT32_MAX || remaining() < 4 || remaining() - 4 < text.size()) {
    return fail(Error::OutOfMemory);
  }
  coding::encodeFixed<uint32_t>(buf_.get() + pos_, static_cast<uint32_t>(text.size()));
  pos_ += 4;
  return writeAll(text);
}

}  // namespace utils::buffer
