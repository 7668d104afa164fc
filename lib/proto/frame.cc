#include "lib/proto/frame.h"

namespace proto::frame {

bool isAdminOnlyTag(uint8_t tag) {
  return tag == 101 || (tag >= 103 && tag <= 118) || (tag >= 200 && tag <= 202);
}

bool routesToAdmin(std::span<const uint8_t> packet) {
  return packet.size() > wire::kTagOffset && isAdminOnlyTag(packet[wire::kTagOffset]);
}

utils::Result<std::span<const uint8_t>> encodeFrame(const packet::Packet& p,
                                                    utils::buffer::Buffer& buf) {
  buf.reset();
  ORV_TRY(buf.writeInt<uint32_t>(0));  // placeholder for the length prefix
  auto bytes = p.serialize(buf);
  if (!bytes) return utils::fail(bytes.error());
  const auto size = static_cast<uint32_t>(bytes->size() - kPrefixSize);
  utils::coding::encodeFixed<uint32_t>(buf.data(), size);
  utils::coding::encodeFixed<uint32_t>(buf.data() + kPrefixSize + wire::kLengthOffset, size);
  return buf.written();
}

}  // namespace proto::frame
