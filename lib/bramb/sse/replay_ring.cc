/*
 * Stores each event at the append count modulo the slot count.
 */
#include "lib/bramb/sse/replay_ring.h"

namespace bramb::sse {

void ReplayRing::append(Envelope e) {
  // With no slots, the modulo below would divide by zero.
  if (slots_.empty()) return;
  slots_[head_ % slots_.size()] = std::move(e);
  ++head_;
}

}  // namespace bramb::sse
