#pragma once
// The packet codec shared by the data and the admin protocol.
//
// Packet layout (all integers little-endian):
//   offset  width  field
//        0      8  checksum (carried, never computed or verified)
//        8      4  packet_length (bytes of header and payload)
//       12      4  packet_id
//       16      8  timestamp (Unix milliseconds or 0)
//       24      1  operation tag
//       25    ...  payload: the fields of the tag's payload record in order
//
// Payload field encodings:
//   uint8 / enumeration   1 byte
//   bool                  1 byte: 1 true, 0 false; read: only 1 is true
//   uint32, uint64, int64 4, 8, 8 bytes
//   u128                  16 bytes, low 64 bits first
//   text, bytes           uint32 length, then the bytes (no terminator)
//   optional<T>           presence byte (1 present; read: anything else is
//                         absent and no value follows), then T if present
//   list of byte strings  uint32 count, then count texts
//   list of ids (bytes)   uint32 count, then one byte per id
//
// Each payload record lists its wire fields in order from wireFields().
//
// Untrusted bytes: every read checks the remaining length first and fails
// with InvalidData, and a list count is checked against the bytes left
// before anything is allocated for it; what is reserved for a list never
// exceeds the bytes left, so a packet that fails to decode has taken no
// more memory than its own size.
//
// Decoded texts and byte strings are views into the decoded bytes; the
// caller keeps those bytes alive and unchanged while it uses the packet.
// Thread-safety: the codec keeps no state; a buffer belongs to one writer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "lib/utils/buffer.h"
#include "lib/utils/coding.h"
#include "lib/utils/error.h"

namespace proto::wire {

inline constexpr size_t kHeaderSize = 25;
inline constexpr size_t kLengthOffset = 8;
inline constexpr size_t kPacketIdOffset = 12;
inline constexpr size_t kTagOffset = 24;
static_assert(kTagOffset + 1 == kHeaderSize);

using utils::buffer::Buffer;
using utils::coding::Reader;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- one field ---------------------------------------------------------------

template <typename T>
utils::Result<void> writeField(Buffer& b, const T& v) {
  if constexpr (std::is_same_v<T, std::string_view>) {
    return b.writeString(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return b.writeInt<uint8_t>(v ? 1 : 0);
  } else if constexpr (std::is_enum_v<T>) {
    return b.writeInt(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (utils::coding::FixedInt<T>) {
    return b.writeInt(v);
  } else if constexpr (IsOptional<T>::value) {
    ORV_TRY(b.writeInt<uint8_t>(v ? 1 : 0));
    if (!v) return {};
    return writeField(b, *v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string_view>>) {
    if (v.size() > UINT32_MAX) return utils::fail(utils::Error::OutOfMemory);
    ORV_TRY(b.writeInt(static_cast<uint32_t>(v.size())));
    for (std::string_view s : v) ORV_TRY(b.writeString(s));
    return {};
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return b.writeString(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else {
    static_assert(sizeof(T) == 0, "field kind the packet codec does not write");
  }
}

template <typename T>
utils::Result<void> readField(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string_view>) {
    auto s = r.readString();
    if (!s) return utils::fail(s.error());
    out = *s;
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = r.readInt<uint8_t>();
    if (!v) return utils::fail(v.error());
    out = *v == 1;
  } else if constexpr (std::is_enum_v<T>) {
    // Taken as it is: the handlers decide what an unknown value means.
    auto v = r.readInt<std::underlying_type_t<T>>();
    if (!v) return utils::fail(v.error());
    out = static_cast<T>(*v);
  } else if constexpr (utils::coding::FixedInt<T>) {
    auto v = r.readInt<T>();
    if (!v) return utils::fail(v.error());
    out = *v;
  } else if constexpr (IsOptional<T>::value) {
    auto present = r.readInt<uint8_t>();
    if (!present) return utils::fail(present.error());
    out.reset();
    if (*present != 1) return {};
    typename T::value_type inner{};
    ORV_TRY(readField(r, inner));
    out = inner;
  } else if constexpr (std::is_same_v<T, std::vector<std::string_view>>) {
    auto count = r.readInt<uint32_t>();
    if (!count) return utils::fail(count.error());
    // Every element takes at least its 4-byte length: a count the rest of
    // the packet cannot hold is refused before the list is allocated.
    if (*count > r.remaining() / 4) return utils::fail(utils::Error::InvalidData);
    // A view is 16 bytes for every 4 the count needs: reserved whole, a
    // packet whose elements then fail to decode would have taken four
    // times its own size. The room reserved is what the bytes left could
    // hold in views; the list grows past it only as elements decode.
    std::vector<std::string_view> items;
    items.reserve(std::min<size_t>(*count, r.remaining() / sizeof(std::string_view)));
    for (uint32_t i = 0; i < *count; ++i) {
      auto s = r.readString();
      if (!s) return utils::fail(s.error());
      items.push_back(*s);
    }
    out = std::move(items);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    // readString checks the count against the bytes left before the copy.
    auto s = r.readString();
    if (!s) return utils::fail(s.error());
    out.assign(s->begin(), s->end());
  } else {
    static_assert(sizeof(T) == 0, "field kind the packet codec does not read");
  }
  return {};
}

// ---- one payload -------------------------------------------------------------

template <typename P>
utils::Result<void> writePayload(Buffer& b, const P& p) {
  utils::Result<void> status;
  std::apply([&](auto... m) { ((status = status ? writeField(b, p.*m) : status), ...); },
             P::wireFields());
  return status;
}

template <typename P>
utils::Result<P> readPayload(Reader& r) {
  P p{};
  utils::Result<void> status;
  std::apply([&](auto... m) { ((status = status ? readField(r, p.*m) : status), ...); },
             P::wireFields());
  if (!status) return utils::fail(status.error());
  return p;
}

// Reads the payload of the variant alternative whose kTag is `tag`; fails
// with InvalidData for a tag no alternative has.
template <typename Op, size_t I = 0>
utils::Result<Op> readOperation(uint8_t tag, Reader& r) {
  if constexpr (I == std::variant_size_v<Op>) {
    return utils::fail(utils::Error::InvalidData);
  } else {
    using P = std::variant_alternative_t<I, Op>;
    if (P::kTag != tag) return readOperation<Op, I + 1>(tag, r);
    auto p = readPayload<P>(r);
    if (!p) return utils::fail(p.error());
    return Op(std::in_place_index<I>, std::move(*p));
  }
}

// ---- packets -----------------------------------------------------------------

// A packet of one protocol flavour. `kFillLength`: the encoder writes
// packet_length itself (admin flavour); otherwise the framing caller does.
template <typename Op, typename Tag, bool kFillLength>
struct BasicPacket {
  Op op;
  uint64_t checksum = 0;
  uint32_t packet_length = 0;
  uint32_t packet_id = 0;
  int64_t timestamp = 0;

  Tag tag() const {
    return std::visit([](const auto& p) { return static_cast<Tag>(p.kTag); }, op);
  }

  // Appends the packet (header fields as held, then tag and payload) to
  // `buf` and returns all of the buffer's written bytes from its start.
  // Fails with OutOfMemory when the buffer's capacity is exceeded; what was
  // written before the failure stays in the buffer.
  [[nodiscard]] utils::Result<std::span<const uint8_t>> serialize(Buffer& buf) const {
    const size_t start = buf.pos();
    ORV_TRY(buf.writeInt(checksum));
    ORV_TRY(buf.writeInt(packet_length));
    ORV_TRY(buf.writeInt(packet_id));
    ORV_TRY(buf.writeInt(timestamp));
    ORV_TRY(buf.writeInt<uint8_t>(static_cast<uint8_t>(tag())));
    ORV_TRY(std::visit([&buf](const auto& p) { return writePayload(buf, p); }, op));
    if constexpr (kFillLength) {
      utils::coding::encodeFixed<uint32_t>(buf.data() + start + kLengthOffset,
                                           static_cast<uint32_t>(buf.pos() - start));
    }
    return buf.written();
  }

  // Decodes one packet from its bytes (without the frame's length prefix).
  // Nothing in the header is checked; bytes after the last field are
  // ignored. Fails with InvalidData when the packet is shorter than 25
  // bytes, the tag is unknown to this flavour or a field runs past the end.
  [[nodiscard]] static utils::Result<BasicPacket> deserialize(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) return utils::fail(utils::Error::InvalidData);
    Reader r(bytes, utils::Error::InvalidData);
    BasicPacket p{};
    p.checksum = *r.readInt<uint64_t>();
    p.packet_length = *r.readInt<uint32_t>();
    p.packet_id = *r.readInt<uint32_t>();
    p.timestamp = *r.readInt<int64_t>();
    const uint8_t tag = *r.readInt<uint8_t>();
    auto op = readOperation<Op>(tag, r);
    if (!op) return utils::fail(op.error());
    p.op = std::move(*op);
    return p;
  }
  [[nodiscard]] static utils::Result<BasicPacket> deserialize(std::string_view bytes) {
    return deserialize(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
};

}  // namespace proto::wire
