#pragma once
// The room for request bodies that one server holds in memory at once. A
// body takes room as its bytes arrive, kBodyStep at a time, and gives it
// all back once its request has been answered; a step that does not fit
// waits a little for others to finish and is otherwise refused (the server
// answers 503). However many clients send bodies at once, the bodies held
// never exceed the budget by more than kSmallBody per connection, and a
// client that trickles a large declared body holds only what it has sent.
//
// Thread-safety: every member of BodyBudget may be called from any thread;
// a BodyReservation belongs to one thread.

#include <chrono>
#include <cstdint>

#include "lib/utils/sync.h"

namespace bramb::body_budget {

// A body of at most this many bytes is granted room at once whatever is
// held: it costs no more than a connection's own buffers, and small requests
// (forms, queries) are never turned away by large bodies in flight. Such
// bodies still count, so larger ones see less room.
inline constexpr uint64_t kSmallBody = 16384;
// Larger bodies take room this much at a time, ahead of their bytes.
inline constexpr uint64_t kBodyStep = 65536;

class BodyBudget {
 public:
  // `capacity` bytes may be reserved at once; 0 means no limit.
  explicit BodyBudget(uint64_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Reserves `bytes` for a new body, waiting up to `wait` for room. False
  // when there was no room in time (nothing is then reserved). At most
  // kSmallBody is granted at once. A reservation larger than the whole
  // budget is granted only while nothing else is reserved, so a body the
  // size limit allows is never refused for good.
  [[nodiscard]] bool reserve(uint64_t bytes, std::chrono::milliseconds wait);
  // Adds `more` to a reservation that already holds `held` bytes, waiting
  // up to `wait`. False when there was no room in time (the reservation is
  // then unchanged). Past the budget it grows only while nothing else is
  // reserved.
  [[nodiscard]] bool reserveMore(uint64_t held, uint64_t more, std::chrono::milliseconds wait);
  // Gives back what reserve() and reserveMore() granted.
  void release(uint64_t bytes);

  uint64_t reserved() const;

 private:
  bool fitsLocked(uint64_t held, uint64_t more) const REQUIRES(mu_);

  const uint64_t capacity_;
  mutable utils::sync::Mutex mu_;
  utils::sync::CondVar freed_;
  uint64_t reserved_ GUARDED_BY(mu_) = 0;
};

// Holds a reservation and gives it back when it goes.
class BodyReservation {
 public:
  BodyReservation() = default;
  BodyReservation(BodyBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
  ~BodyReservation() {
    if (budget_ != nullptr) budget_->release(bytes_);
  }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Gives back what is held, then holds `bytes` of `budget`.
  void hold(BodyBudget* budget, uint64_t bytes) {
    if (budget_ != nullptr) budget_->release(bytes_);
    budget_ = budget;
    bytes_ = bytes;
  }
  // Reserves `more` on top of what is held (see BodyBudget::reserveMore).
  // REQUIRES: a budget is held.
  [[nodiscard]] bool grow(uint64_t more, std::chrono::milliseconds wait);

  uint64_t held() const { return bytes_; }

 private:
  BodyBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

}  // namespace bramb::body_budget
