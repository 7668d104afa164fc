#include "lib/bramb/body_budget.h"

#include <algorithm>

namespace bramb::body_budget {

bool BodyBudget::fitsLocked(uint64_t bytes) const {
  if (capacity_ == 0 || reserved_ == 0) return true;
  return bytes <= capacity_ - std::min(capacity_, reserved_);
}

bool BodyBudget::reserve(uint64_t bytes, std::chrono::milliseconds wait) {
  if (bytes == 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  utils::sync::MutexLock lock(mu_);
  while (!fitsLocked(bytes)) {
    if (!freed_.waitUntil(mu_, deadline) && !fitsLocked(bytes)) return false;
  }
  reserved_ += bytes;
  return true;
}

void BodyBudget::release(uint64_t bytes) {
  if (bytes == 0) return;
  utils::sync::MutexLock lock(mu_);
  reserved_ -= std::min(reserved_, bytes);
  freed_.notifyAll();
}

uint64_t BodyBudget::reserved() const {
  utils::sync::MutexLock lock(mu_);
  return reserved_;
}

}  // namespace bramb::body_budget
