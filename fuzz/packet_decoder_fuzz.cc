// libFuzzer target: arbitrary bytes through both packet decoders. A packet
// that decodes must encode again, and that encoding must decode and encode
// to the very same bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/proto/packet.h"
#include "lib/proto/protoa/packet.h"

namespace {

template <typename P>
void roundTrip(std::span<const uint8_t> in) {
  auto p = P::deserialize(in);
  if (!p) {
    if (p.error() != utils::Error::InvalidData) __builtin_trap();
    return;
  }
  utils::buffer::Buffer first(in.size() + 64), second(in.size() + 64);
  auto a = p->serialize(first);
  if (!a) __builtin_trap();
  auto q = P::deserialize(*a);
  if (!q) __builtin_trap();
  auto b = q->serialize(second);
  if (!b || a->size() != b->size() || !std::equal(a->begin(), a->end(), b->begin())) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  roundTrip<proto::packet::Packet>(in);
  roundTrip<proto::protoa::packet::Packet>(in);
  return 0;
}
