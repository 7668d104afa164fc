#pragma once
// A byte buffer of fixed capacity with a little-endian writer. Wire packets,
// value-log entries and write-ahead-log records are encoded through it. The
// storage is allocated once and reused through reset(), so encoding performs
// no allocation.
//
// A write that would pass the capacity fails with OutOfMemory and writes
// nothing; earlier writes stay. A caller that wants a record to go in whole
// or not at all remembers pos() before it and calls truncate() on failure.
//
// Thread-safety: none; a buffer belongs to one writer at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "lib/utils/coding.h"
#include "lib/utils/error.h"

namespace utils::buffer {

class Buffer {
 public:
  // Allocates `size` bytes; the capacity never changes afterwards.
  explicit Buffer(size_t size);
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  size_t capacity() const { return len_; }
  // Number of bytes written; they are the first pos() bytes of data().
  size_t pos() const { return pos_; }
  size_t remaining() const { return len_ - pos_; }
  uint8_t* data() { return buf_.get(); }
  const uint8_t* data() const { return buf_.get(); }
  std::span<const uint8_t> written() const { return {buf_.get(), pos_}; }
  std::string_view writtenView() const {
    return {reinterpret_cast<const char*>(buf_.get()), pos_};
  }

  // Makes the buffer empty; the storage stays for reuse.
  void reset() { pos_ = 0; }
  // Drops everything written after `pos`. REQUIRES: pos <= this->pos().
  void truncate(size_t pos);

  // Appends the bytes as they are. Fails with OutOfMemory (nothing written)
  // when they do not fit.
  [[nodiscard]] Result<void> writeAll(std::span<const uint8_t> bytes);
  [[nodiscard]] Result<void> writeAll(std::string_view bytes);
  [[nodiscard]] Result<void> write(std::span<const uint8_t> bytes) { return writeAll(bytes); }

  // Appends the value's sizeof(T) bytes in little-endian order.
  template <coding::FixedInt T>
  [[nodiscard]] Result<void> writeInt(T v) {
    if (remaining() < sizeof(T)) return fail(Error::OutOfMemory);
    coding::encodeFixed<T>(buf_.get() + pos_, v);
    pos_ += sizeof(T);
    return {};
  }

  // Appends a 32-bit little-endian length and the text's bytes (no
  // terminator). Fails with OutOfMemory when the whole does not fit, or when
  // the text is longer than a 32-bit length can say; nothing is written then.
  [[nodiscard]] Result<void> writeString(std::string_view text);

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t len_ = 0;
  size_t pos_ = 0;
};

}  // namespace utils::buffer
