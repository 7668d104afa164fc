#pragma once
// The few slots in which logins run their key checks (Argon2id, 64 MiB
// each). A login that finds them all busy waits in line, and the line is
// what a crowd of guessers would otherwise own:
// - logins that are likely the user's own (the caller says which: an
//   address whose last login as that user succeeded) go before all others;
// - within each of the two lines, logins are served one key at a time in
//   turn: the first line's by (address, user) pair, the other's by
//   address, as the caller names them. So a key with many logins waiting
//   delays each other key of its line by one key check per round, not by
//   its whole queue: one user looping logins from the addresses it logged
//   in from cannot hold another user's login back for long;
// - a login waits at most `max_wait_ms` and is then answered instead of
//   held;
// - a login whose client has gone is dropped from the line.
// The line itself holds at most one place per login in progress, so it is
// bounded by the connections the server admits.
//
// Thread-safety: every member function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace security::key_slots {

// Asked while a login waits: false once its client has gone.
using StillWanted = std::function<bool()>;

// How often a waiting login asks whether its client is still there.
inline constexpr int64_t kWantedPollMs = 100;

class KeySlots;

// One slot, held until destroyed or moved from.
class Slot {
 public:
  Slot() = default;
  explicit Slot(KeySlots* owner) : owner_(owner) {}
  Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();

 private:
  KeySlots* owner_ = nullptr;
};

class KeySlots {
 public:
  // REQUIRES: slots > 0, max_wait_ms >= 0.
  KeySlots(size_t slots, int64_t max_wait_ms);
  KeySlots(const KeySlots&) = delete;
  KeySlots& operator=(const KeySlots&) = delete;
  // REQUIRES: no slot is held and no login waits.
  ~KeySlots();

  // A slot for a login whose turns go by `turn` (its address, or for a
  // preferred login its address and user), at once when one is free and
  // nobody waits, else after the logins ahead of it (see above).
  // `preferred` puts it ahead of every login that is not. `still_wanted`,
  // when given, is asked every kWantedPollMs while waiting, without the
  // internal lock. Fails with Timeout when no slot came within max_wait_ms,
  // or with ConnectionClosed when `still_wanted` said so; the login then
  // holds no place in line.
  utils::Result<Slot> acquire(std::string_view turn, bool preferred,
                              const StillWanted& still_wanted = {});

  size_t slots() const { return slots_; }
  // Logins waiting now; for tests.
  size_t waitingForTest() const;

 private:
  friend class Slot;

  struct Waiter {
    std::string turn;
    bool preferred = false;
    bool granted = false;
  };
  // Logins waiting in one line: those of each key, oldest first, and the
  // keys that have some, in the order they are served next.
  struct Line {
    std::map<std::string, std::deque<Waiter*>, std::less<>> by_turn;
    std::deque<std::string> turns;

    bool empty() const { return turns.empty(); }
    void push(Waiter* w);
    void remove(Waiter* w);
    // The login whose turn it is; its key goes to the back of the line
    // when it has others waiting. REQUIRES: !empty().
    Waiter* pop();
  };

  void release();
  // Hands free slots to the logins next in line.
  void grantLocked() REQUIRES(mu_);
  Line& lineOf(const Waiter& w) REQUIRES(mu_) { return w.preferred ? preferred_ : others_; }

  const size_t slots_;
  const int64_t max_wait_ms_;

  mutable utils::sync::Mutex mu_;
  utils::sync::CondVar granted_cv_;
  size_t free_ GUARDED_BY(mu_);
  size_t waiting_ GUARDED_BY(mu_) = 0;
  Line preferred_ GUARDED_BY(mu_);
  Line others_ GUARDED_BY(mu_);
};

}  // namespace security::key_slots
