/*
 * Admits bodies against one byte count under a mutex: small ones are counted at once, larger ones
 * sleep until release() makes room or their deadline passes.
 */
#include "lib/bramb/body_budget.h"

#include <algorithm>
#include <cassert>

namespace bramb::body_budget {

bool BodyBudget::fitsLocked(uint64_t held, uint64_t more) const {
  // Only the asker holds anything: even a body larger than the budget fits.
  if (capacity_ == 0 || reserved_ == held) return true;
  // Small bodies skip this test, so the count can exceed the capacity; min() then gives 0 room
  // instead of a wrapped difference.
  return more <= capacity_ - std::min(capacity_, reserved_);
}

bool BodyBudget::reserve(uint64_t bytes, std::chrono::milliseconds wait) {
  if (bytes == 0) return true;
  if (bytes <= kSmallBody) {
    utils::sync::MutexLock lock(mu_);
    reserved_ += bytes;
    return true;
  }
  return reserveMore(0, bytes, wait);
}

bool BodyBudget::reserveMore(uint64_t held, uint64_t more, std::chrono::milliseconds wait) {
  if (more == 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  utils::sync::MutexLock lock(mu_);
  assert(held <= reserved_);
  while (!fitsLocked(held, more)) {
    // The second test still grants room freed just as the wait ran out.
    if (!freed_.waitUntil(mu_, deadline) && !fitsLocked(held, more)) return false;
  }
  reserved_ += more;
  return true;
}

void BodyBudget::release(uint64_t bytes) {
  if (bytes == 0) return;
  utils::sync::MutexLock lock(mu_);
  reserved_ -= std::min(reserved_, bytes);
  // Waiters ask for different amounts, so each must check again for itself.
  freed_.notifyAll();
}

uint64_t BodyBudget::reserved() const {
  utils::sync::MutexLock lock(mu_);
  return reserved_;
}

bool BodyReservation::grow(uint64_t more, std::chrono::milliseconds wait) {
  assert(budget_ != nullptr);
  if (!budget_->reserveMore(bytes_, more, wait)) return false;
  bytes_ += more;
  return true;
}

}  // namespace bramb::body_budget
