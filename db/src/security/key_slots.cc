#include "db/src/security/key_slots.h"

#include <algorithm>
#include <cassert>
#include <chrono>

namespace security::key_slots {

using utils::Error;
using utils::fail;

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

Slot::~Slot() {
  if (owner_ != nullptr) owner_->release();
}

KeySlots::KeySlots(size_t slots, int64_t max_wait_ms)
    : slots_(slots), max_wait_ms_(max_wait_ms), free_(slots) {
  assert(slots > 0);
  assert(max_wait_ms >= 0);
}

KeySlots::~KeySlots() {
  utils::sync::MutexLock lock(mu_);
  assert(free_ == slots_ && waiting_ == 0);
}

size_t KeySlots::waitingForTest() const {
  utils::sync::MutexLock lock(mu_);
  return waiting_;
}

utils::Result<Slot> KeySlots::acquire(std::string_view address, bool preferred,
                                      const StillWanted& still_wanted) {
  using SteadyClock = std::chrono::steady_clock;
  utils::sync::MutexLock lock(mu_);
  if (free_ > 0 && waiting_ == 0) {
    --free_;
    return Slot(this);
  }

  Waiter self{std::string(address), preferred, false};
  enqueueLocked(&self);
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(max_wait_ms_);
  while (!self.granted) {
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      removeLocked(&self);
      return fail(Error::Timeout);
    }
    granted_cv_.waitUntil(mu_, std::min(deadline, now + std::chrono::milliseconds(kWantedPollMs)));
    if (self.granted || !still_wanted) continue;
    // Asking may look at a socket: not under the lock, which every login
    // and every release takes.
    lock.unlock();
    const bool wanted = still_wanted();
    lock.lock();
    if (!wanted && !self.granted) {
      removeLocked(&self);
      return fail(Error::ConnectionClosed);
    }
    if (!wanted) {
      // Granted meanwhile: the slot goes to whoever is next.
      ++free_;
      grantLocked();
      return fail(Error::ConnectionClosed);
    }
  }
  return Slot(this);
}

void KeySlots::release() {
  utils::sync::MutexLock lock(mu_);
  ++free_;
  assert(free_ <= slots_);
  grantLocked();
}

void KeySlots::enqueueLocked(Waiter* w) {
  ++waiting_;
  if (w->preferred) {
    preferred_.push_back(w);
    return;
  }
  auto it = by_address_.find(w->address);
  if (it == by_address_.end()) {
    it = by_address_.emplace(w->address, std::deque<Waiter*>{}).first;
    turns_.push_back(w->address);
  }
  it->second.push_back(w);
}

void KeySlots::removeLocked(Waiter* w) {
  --waiting_;
  if (w->preferred) {
    std::erase(preferred_, w);
    return;
  }
  auto it = by_address_.find(w->address);
  assert(it != by_address_.end());
  std::erase(it->second, w);
  if (it->second.empty()) {
    by_address_.erase(it);
    std::erase(turns_, w->address);
  }
}

void KeySlots::grantLocked() {
  bool granted = false;
  while (free_ > 0 && waiting_ > 0) {
    Waiter* next;
    if (!preferred_.empty()) {
      next = preferred_.front();
      preferred_.pop_front();
    } else {
      std::string address = std::move(turns_.front());
      turns_.pop_front();
      auto it = by_address_.find(address);
      assert(it != by_address_.end());
      next = it->second.front();
      it->second.pop_front();
      if (it->second.empty()) {
        by_address_.erase(it);
      } else {
        // The address goes to the back of the line with its other logins.
        turns_.push_back(std::move(address));
      }
    }
    --waiting_;
    --free_;
    next->granted = true;
    granted = true;
  }
  if (granted) granted_cv_.notifyAll();
}

}  // namespace security::key_slots
