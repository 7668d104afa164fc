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

utils::Result<Slot> KeySlots::acquire(std::string_view turn, bool preferred,
                                      const StillWanted& still_wanted) {
  using SteadyClock = std::chrono::steady_clock;
  utils::sync::MutexLock lock(mu_);
  if (free_ > 0 && waiting_ == 0) {
    --free_;
    return Slot(this);
  }

  Waiter self{std::string(turn), preferred, false};
  ++waiting_;
  lineOf(self).push(&self);
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(max_wait_ms_);
  while (!self.granted) {
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      --waiting_;
      lineOf(self).remove(&self);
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
      --waiting_;
      lineOf(self).remove(&self);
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

void KeySlots::Line::push(Waiter* w) {
  auto it = by_turn.find(w->turn);
  if (it == by_turn.end()) {
    it = by_turn.emplace(w->turn, std::deque<Waiter*>{}).first;
    turns.push_back(w->turn);
  }
  it->second.push_back(w);
}

void KeySlots::Line::remove(Waiter* w) {
  auto it = by_turn.find(w->turn);
  assert(it != by_turn.end());
  std::erase(it->second, w);
  if (it->second.empty()) {
    by_turn.erase(it);
    std::erase(turns, w->turn);
  }
}

KeySlots::Waiter* KeySlots::Line::pop() {
  assert(!turns.empty());
  std::string turn = std::move(turns.front());
  turns.pop_front();
  auto it = by_turn.find(turn);
  assert(it != by_turn.end());
  Waiter* next = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) {
    by_turn.erase(it);
  } else {
    // The key goes to the back of the line with its other logins.
    turns.push_back(std::move(turn));
  }
  return next;
}

void KeySlots::grantLocked() {
  bool granted = false;
  while (free_ > 0 && waiting_ > 0) {
    Waiter* next = !preferred_.empty() ? preferred_.pop() : others_.pop();
    --waiting_;
    --free_;
    next->granted = true;
    granted = true;
  }
  if (granted) granted_cv_.notifyAll();
}

}  // namespace security::key_slots
