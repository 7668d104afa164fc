#pragma once
// Framing of packets on a connection and in the replication log: a 32-bit
// little-endian length counting the packet's bytes, then the packet. The
// length and the packet's packet_length hold the same number.

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/proto/packet.h"
#include "lib/utils/buffer.h"
#include "lib/utils/error.h"

namespace proto::frame {

inline constexpr size_t kPrefixSize = 4;

// Tags that only the admin protocol decodes: Drop 101, 103 to 118 and 200
// to 202. The other admin tags (119 to 122) are routed to the data decoder,
// which refuses them.
bool isAdminOnlyTag(uint8_t tag);

// True when a received packet (without its length prefix) goes to the admin
// decoder: it is longer than 24 bytes and its tag is admin-only. Everything
// else goes to the data decoder.
bool routesToAdmin(std::span<const uint8_t> packet);

// Resets `buf` and writes `p` as one frame: the length prefix, then the
// packet with packet_length set to the packet's size (whatever `p` holds
// there). Returns the frame's bytes. Fails with OutOfMemory when the frame
// does not fit the buffer.
[[nodiscard]] utils::Result<std::span<const uint8_t>> encodeFrame(const packet::Packet& p,
                                                                  utils::buffer::Buffer& buf);
// As encodeFrame, but the frame follows what `buf` already holds, so that
// several frames can go out in one write. Returns the new frame's bytes; on
// failure what `buf` held before stays, and part of the frame may follow.
[[nodiscard]] utils::Result<std::span<const uint8_t>> appendFrame(const packet::Packet& p,
                                                                  utils::buffer::Buffer& buf);

}  // namespace proto::frame
