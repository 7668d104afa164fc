#pragma once
// A topic's replay ring: the last `capacity` events published on it, kept so
// that a subscriber reconnecting with the id of the last event it saw gets
// the newer ones. Events are shared, immutable records: a subscriber queue
// may still hold one after the ring has reused its slot.
//
// Thread-safety: none; the topic's lock guards its ring.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bramb::sse {

// One published event's bytes, shared by the ring and every queue holding it.
struct EventBody {
  std::string name;
  std::string data;
  // The event's bytes on the wire, formatted once for every subscriber;
  // empty when not formatted yet.
  std::string wire;
};

// One queued delivery.
struct Envelope {
  uint64_t id = 0;
  std::shared_ptr<const EventBody> body;
};

class ReplayRing {
 public:
  explicit ReplayRing(size_t capacity) : slots_(capacity) {}

  size_t capacity() const { return slots_.size(); }
  // Number of events ever appended.
  uint64_t head() const { return head_; }

  // Keeps `e` in the next slot, replacing the oldest event once full.
  void append(Envelope e);

  // Calls fn(envelope) for every retained event with an id above `last_id`,
  // oldest first, until fn returns false.
  template <typename Fn>
  void walkFrom(uint64_t last_id, Fn&& fn) const {
    const size_t cap = slots_.size();
    if (cap == 0) return;
    const uint64_t n = head_ < cap ? head_ : cap;
    size_t index = head_ > cap ? static_cast<size_t>(head_ % cap) : 0;
    for (uint64_t visited = 0; visited < n; ++visited, index = (index + 1) % cap) {
      const Envelope& s = slots_[index];
      if (s.id != 0 && s.id > last_id && !fn(s)) return;
    }
  }

 private:
  std::vector<Envelope> slots_;
  uint64_t head_ = 0;
};

}  // namespace bramb::sse
