#pragma once
// The room for request bodies that one server holds in memory at once. A
// connection reserves its request's declared body length before it reads
// the body and gives it back once the request has been answered; a
// reservation that does not fit waits a little for others to finish and is
// otherwise refused (the server answers 503). However many clients send
// bodies at once, the bodies held never exceed the budget.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>

#include "lib/utils/sync.h"

namespace bramb::body_budget {

class BodyBudget {
 public:
  // `capacity` bytes may be reserved at once; 0 means no limit.
  explicit BodyBudget(uint64_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Reserves `bytes`, waiting up to `wait` for room. False when there was
  // no room in time (nothing is then reserved). A reservation larger than
  // the whole budget is granted only while nothing else is reserved, so a
  // body the size limit allows is never refused for good.
  [[nodiscard]] bool reserve(uint64_t bytes, std::chrono::milliseconds wait);
  // Gives back what reserve() granted.
  void release(uint64_t bytes);

  uint64_t reserved() const;

 private:
  bool fitsLocked(uint64_t bytes) const REQUIRES(mu_);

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

 private:
  BodyBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

}  // namespace bramb::body_budget
