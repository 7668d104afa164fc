/*
 * Builds length-prefixed frames for outgoing packets and picks the decoder for received ones from
 * their tag byte. encodeFrame is appendFrame on an emptied buffer. The size is known only after
 * serializing, so appendFrame writes a zero prefix first and patches the size in afterwards, in
 * the prefix and in the packet's own length field.
 */
#include "lib/proto/frame.h"

namespace proto::frame {

bool isAdminOnlyTag(uint8_t tag) {
  return tag == 101 || (tag >= 103 && tag <= 118) || (tag >= 200 && tag <= 202);
}

bool routesToAdmin(std::span<const uint8_t> packet) {
  // The size test comes first, so a packet too short to hold a tag is never indexed.
  return packet.size() > wire::kTagOffset && isAdminOnlyTag(packet[wire::kTagOffset]);
}

utils::Result<std::span<const uint8_t>> encodeFrame(const packet::Packet& p,
                                                    utils::buffer::Buffer& buf) {
  buf.reset();
  return appendFrame(p, buf);
}

utils::Result<std::span<const uint8_t>> appendFrame(const packet::Packet& p,
                                                    utils::buffer::Buffer& buf) {
  const size_t start = buf.pos();
  ORV_TRY(buf.writeInt<uint32_t>(0));  // placeholder for the length prefix
  auto bytes = p.serialize(buf);
  if (!bytes) return utils::fail(bytes.error());
  // Counts neither the prefix nor earlier buffer content: start 100 and end position 144 give size
  // 40, and the returned span covers 44 bytes.
  const auto size = static_cast<uint32_t>(buf.pos() - start - kPrefixSize);
  uint8_t* frame = buf.data() + start;
  utils::coding::encodeFixed<uint32_t>(frame, size);
  utils::coding::encodeFixed<uint32_t>(frame + kPrefixSize + wire::kLengthOffset, size);
  return std::span<const uint8_t>(frame, kPrefixSize + size);
}

}  // namespace proto::frame
