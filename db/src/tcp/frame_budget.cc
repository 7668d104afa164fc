#include "db/src/tcp/frame_budget.h"

#include <algorithm>
#include <cassert>

namespace tcp::frame_budget {

bool FrameBudget::fitsLocked(uint64_t bytes) const {
  // No other large frame holds room: even a frame larger than the budget
  // fits, so that no frame the size limit allows is refused for good.
  if (large_ == 0) return true;
  return bytes <= capacity_ - std::min(capacity_, reserved_);
}

bool FrameBudget::reserve(uint64_t bytes, std::chrono::milliseconds wait) {
  utils::sync::MutexLock lock(mu_);
  if (bytes <= kSmallFrame) {
    reserved_ += bytes;
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const uint64_t ticket = next_ticket_++;
  waiting_.insert(ticket);
  bool granted = false;
  while (true) {
    granted = !closed_ && *waiting_.begin() == ticket && fitsLocked(bytes);
    if (granted || closed_ || std::chrono::steady_clock::now() >= deadline) break;
    (void)changed_.waitUntil(mu_, deadline);
  }
  waiting_.erase(ticket);
  if (granted) {
    reserved_ += bytes;
    large_ += bytes;
  }
  // The next in line may fit now (after a grant), or be first now (after
  // a frame gave up).
  changed_.notifyAll();
  return granted;
}

void FrameBudget::release(uint64_t bytes) {
  utils::sync::MutexLock lock(mu_);
  assert(bytes <= reserved_);
  reserved_ -= std::min(reserved_, bytes);
  if (bytes > kSmallFrame) large_ -= std::min(large_, bytes);
  changed_.notifyAll();
}

void FrameBudget::close() {
  utils::sync::MutexLock lock(mu_);
  closed_ = true;
  changed_.notifyAll();
}

uint64_t FrameBudget::reserved() const {
  utils::sync::MutexLock lock(mu_);
  return reserved_;
}

size_t FrameBudget::waiting() const {
  utils::sync::MutexLock lock(mu_);
  return waiting_.size();
}

bool FrameRoom::take(FrameBudget& budget, uint64_t bytes, std::chrono::milliseconds wait) {
  assert(budget_ == nullptr);
  if (!budget.reserve(bytes, wait)) return false;
  budget_ = &budget;
  bytes_ = bytes;
  return true;
}

void FrameRoom::reset() {
  if (budget_ != nullptr) budget_->release(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

}  // namespace tcp::frame_budget
