/*
 * Rations a fixed number of slots among threads. A caller takes a free slot at once or queues a
 * waiter on its own stack and sleeps; the returned handle gives the slot back when destroyed. Each
 * release passes free slots straight to queued waiters, chosen by nested round-robin queues, so a
 * woken waiter finds its slot already counted as taken. One mutex guards the counters and queues.
 */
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

utils::Result<Slot> KeySlots::acquire(const Claim& claim, const StillWanted& still_wanted) {
  using SteadyClock = std::chrono::steady_clock;
  utils::sync::MutexLock lock(mu_);
  if (free_ > 0 && waiting_ == 0) {
    --free_;
    return Slot(this);
  }

  // The queues hold a raw pointer to this stack object, so it must be out of them before any
  // return: a grant pops it, the other exits remove it.
  Waiter self{claim.admin, std::string(claim.user), std::string(claim.address), claim.known,
              false};
  ++waiting_;
  lineOf(self).push(&self);
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(max_wait_ms_);
  // The grant is tested before the deadline, so a slot handed over at the last moment is used, not
  // lost.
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
    // The grant already popped this waiter and lowered `waiting_`, so only the slot is given back.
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

void KeySlots::Fifo::remove(Waiter* w) { std::erase(waiters, w); }

KeySlots::Waiter* KeySlots::Fifo::pop() {
  Waiter* next = waiters.front();
  waiters.pop_front();
  return next;
}

// `order` holds each key of `groups` exactly once; a key joins it only with its new group.
template <typename Group, std::string KeySlots::Waiter::*Key>
void KeySlots::Rotation<Group, Key>::push(Waiter* w) {
  const std::string& key = w->*Key;
  auto it = groups.find(key);
  if (it == groups.end()) {
    it = groups.try_emplace(key).first;
    order.push_back(key);
  }
  it->second.push(w);
}

template <typename Group, std::string KeySlots::Waiter::*Key>
void KeySlots::Rotation<Group, Key>::remove(Waiter* w) {
  const std::string& key = w->*Key;
  auto it = groups.find(key);
  assert(it != groups.end());
  it->second.remove(w);
  if (it->second.empty()) {
    groups.erase(it);
    std::erase(order, key);
  }
}

// With three logins waiting for a and one for b, in that order, the turns go a, b, a, a.
template <typename Group, std::string KeySlots::Waiter::*Key>
KeySlots::Waiter* KeySlots::Rotation<Group, Key>::pop() {
  assert(!order.empty());
  std::string key = std::move(order.front());
  order.pop_front();
  auto it = groups.find(key);
  assert(it != groups.end());
  Waiter* next = it->second.pop();
  if (it->second.empty()) {
    groups.erase(it);
  } else {
    // The group goes to the back of the order with its other logins.
    order.push_back(std::move(key));
  }
  return next;
}

void KeySlots::grantLocked() {
  bool granted = false;
  while (free_ > 0 && waiting_ > 0) {
    // While both lines wait they take turns: neither class of claims can
    // hold the other's back by more than one key check.
    const bool admin = !admins_.empty() && (others_.empty() || admins_next_);
    Waiter* next = admin ? admins_.pop() : others_.pop();
    // Also set when one line waits alone: after an admin is served, the other line goes first once
    // both wait.
    admins_next_ = !admin;
    --waiting_;
    --free_;
    next->granted = true;
    granted = true;
  }
  // All waiters share one condition variable, so waking a single one could miss the login that was
  // granted.
  if (granted) granted_cv_.notifyAll();
}

}  // namespace security::key_slots
