#pragma once
// The few slots in which logins run their key checks (Argon2id, 64 MiB
// each). A login that finds them all busy waits in line, and the line is
// what a crowd of logins, a user's own with its right key as much as a
// guesser's, would otherwise own. So a login waits for the turns of the
// claim it makes (see Claim), one key check at a time:
// - logins that claim a user with the admin role wait in a line of their
//   own, which no other login ever enters; while both lines wait, a freed
//   slot goes to each line in turn, so the owner's login waits behind at
//   most one other key check, whatever the holders of other keys send;
// - within each line the claimed users take turns, so a user with many
//   logins waiting delays each other user by one key check per round, not
//   by its whole queue;
// - within a user, logins from an address whose last login as that user
//   succeeded go first (guessers at the name do not hold its holder back),
//   and each of the two kinds takes turns by address (one address with
//   many logins waiting, a guesser's or not, delays each other address by
//   one key check per round);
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

// What a login claims, which its turns go by.
struct Claim {
  // The claimed user has the admin role.
  bool admin = false;
  std::string_view user;
  // Where the login comes from.
  std::string_view address;
  // The address's last login as `user` succeeded.
  bool known = false;
};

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

  // A slot for a login making `claim`, at once when one is free and nobody
  // waits, else after the logins ahead of it (see above). `still_wanted`,
  // when given, is asked every kWantedPollMs while waiting, without the
  // internal lock. Fails with Timeout when no slot came within max_wait_ms,
  // or with ConnectionClosed when `still_wanted` said so; the login then
  // holds no place in line.
  utils::Result<Slot> acquire(const Claim& claim, const StillWanted& still_wanted = {});

  size_t slots() const { return slots_; }
  // Logins waiting now; for tests.
  size_t waitingForTest() const;

 private:
  friend class Slot;

  struct Waiter {
    bool admin = false;
    std::string user;
    std::string address;
    bool known = false;
    bool granted = false;
  };
  // Logins of one user and address, oldest first.
  struct Fifo {
    std::deque<Waiter*> waiters;

    bool empty() const { return waiters.empty(); }
    void push(Waiter* w) { waiters.push_back(w); }
    void remove(Waiter* w);
    Waiter* pop();
  };
  // Logins waiting in groups named by `Key` of each, served a group at a
  // time: the group whose turn it is gives its next login and goes to the
  // back of the order while it has more.
  template <typename Group, std::string Waiter::*Key>
  struct Rotation {
    std::map<std::string, Group, std::less<>> groups;
    std::deque<std::string> order;

    bool empty() const { return order.empty(); }
    void push(Waiter* w);
    void remove(Waiter* w);
    // REQUIRES: !empty().
    Waiter* pop();
  };
  // The logins claiming one user: those from its known addresses first,
  // each kind by turns of address.
  struct UserLine {
    Rotation<Fifo, &Waiter::address> known;
    Rotation<Fifo, &Waiter::address> unknown;

    bool empty() const { return known.empty() && unknown.empty(); }
    void push(Waiter* w) { (w->known ? known : unknown).push(w); }
    void remove(Waiter* w) { (w->known ? known : unknown).remove(w); }
    Waiter* pop() { return !known.empty() ? known.pop() : unknown.pop(); }
  };
  // The logins of one class (admin claims or the others), by turns of user.
  using Line = Rotation<UserLine, &Waiter::user>;

  void release();
  // Hands free slots to the logins next in line.
  void grantLocked() REQUIRES(mu_);
  Line& lineOf(const Waiter& w) REQUIRES(mu_) { return w.admin ? admins_ : others_; }

  const size_t slots_;
  const int64_t max_wait_ms_;

  mutable utils::sync::Mutex mu_;
  utils::sync::CondVar granted_cv_;
  size_t free_ GUARDED_BY(mu_);
  size_t waiting_ GUARDED_BY(mu_) = 0;
  Line admins_ GUARDED_BY(mu_);
  Line others_ GUARDED_BY(mu_);
  // Which line the next slot goes to while both wait.
  bool admins_next_ GUARDED_BY(mu_) = true;
};

}  // namespace security::key_slots
