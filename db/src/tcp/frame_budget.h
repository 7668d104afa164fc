#pragma once
// The room that request frames of users without the admin role may hold in
// memory at once, while they arrive and while they are handled, on all
// connections together. So however many sessions a user opens and however
// slowly they send, the frames they hold stay within the budget, and the
// owner's sessions, which take no room from it, always have memory left.
//
// A frame takes room for its whole length before its buffer is taken (its
// memory then fills as its bytes arrive), and gives it back once it has
// been handled. Frames that must wait get room in the order they asked
// for it, each once it fits: taking room whole, a frame never stops half
// way for room that frames behind it hold, so frames that arrive together
// cannot starve each other. A frame of at most kSmallFrame bytes is
// granted at once whatever is held (it costs no more than a connection's
// own read buffer); such frames still count, so larger ones see less room.
// A frame larger than the whole budget is granted once no other large
// frame holds room, so every frame the size limit allows gets in.
//
// Thread-safety: every member of FrameBudget may be called from any
// thread; a FrameRoom belongs to one thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>

#include "lib/utils/sync.h"

namespace tcp::frame_budget {

// Frames of at most this many bytes are granted room at once.
inline constexpr uint64_t kSmallFrame = 64 * 1024;

class FrameBudget {
 public:
  // `capacity` bytes may be held at once (frames of kSmallFrame bytes or
  // fewer aside).
  explicit FrameBudget(uint64_t capacity) : capacity_(capacity) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // Takes room for a frame of `bytes`, waiting up to `wait` behind the
  // frames that asked before it. False when no room came in time (nothing
  // is then held).
  [[nodiscard]] bool reserve(uint64_t bytes, std::chrono::milliseconds wait);
  // Gives back the room of a frame of `bytes` that reserve() granted.
  void release(uint64_t bytes);
  // Ends every wait for room, now and later, with no room (the server is
  // stopping); small frames are still granted.
  void close();

  uint64_t capacity() const { return capacity_; }
  // The bytes held now.
  uint64_t reserved() const;
  // The frames waiting for room now.
  size_t waiting() const;

 private:
  bool fitsLocked(uint64_t bytes) const REQUIRES(mu_);

  const uint64_t capacity_;
  mutable utils::sync::Mutex mu_;
  utils::sync::CondVar changed_;
  uint64_t reserved_ GUARDED_BY(mu_) = 0;
  // Bytes held by frames larger than kSmallFrame.
  uint64_t large_ GUARDED_BY(mu_) = 0;
  // Tickets of the frames waiting for room; the smallest is served first.
  std::set<uint64_t> waiting_ GUARDED_BY(mu_);
  uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// The room of one frame, given back when it goes.
class FrameRoom {
 public:
  FrameRoom() = default;
  ~FrameRoom() { reset(); }
  FrameRoom(const FrameRoom&) = delete;
  FrameRoom& operator=(const FrameRoom&) = delete;

  // Takes room for `bytes` from `budget` (see FrameBudget::reserve); false
  // when none came in time. REQUIRES: no room is held.
  [[nodiscard]] bool take(FrameBudget& budget, uint64_t bytes, std::chrono::milliseconds wait);
  // Gives back the room held, if any.
  void reset();

 private:
  FrameBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

}  // namespace tcp::frame_budget
