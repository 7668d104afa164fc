#pragma once
// Keeps the workbench from locking itself out of its system database.
//
// The server counts wrong keys per user name and source address and, at
// its `max_failed_attempts`-th, refuses that name from that address for a
// while, right keys included. Every login the workbench makes comes from
// its own address, whoever asked for it (the Connect screen, orvctl, a
// start script), so a few stale keys posted to its connect route would
// lock out the workbench itself: its reconnects, its scheduler, its next
// start. The guard remembers, per user name, the keys the server refused
// (as SHA-256 digests, never in clear) and how many wrong keys the
// workbench sent since that name last logged in, and withholds a login
// that would be refused again or that would reach the server's limit.
//
// Thread-safety: every operation may be called from any thread.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/hash.h"

namespace tasks::login_guard {

enum class Verdict : uint8_t {
  // Not known to be wrong, and a refusal would not reach the limit.
  send,
  // The server refused this key for this name before.
  refused_before,
  // One more wrong key would make the server lock the name out.
  would_lock_out,
};

class LoginGuard {
 public:
  // The server's limit until it is read from the server itself.
  static constexpr uint32_t kDefaultMaxFailedAttempts = 5;
  // The server forgets a name's failures after an hour without one, so
  // the guard does too.
  static constexpr int64_t kForgetAfterMs = 3'600'000;
  // Refused keys remembered per name (the oldest goes first), and names
  // tracked at once: the connect route is open to every client, so what
  // strangers post must stay bounded. The name of the workbench's own
  // login is never the one dropped.
  static constexpr size_t kMaxRefusedKeysPerName = 16;
  static constexpr size_t kMaxNames = 64;

  // Times (`now_ms`) are on the monotonic clock, as the server measures its
  // own lock-out windows.
  // Whether to send `key` for `uid` at `now_ms`.
  Verdict check(std::string_view uid, std::string_view key, int64_t now_ms) const;
  // The server refused `key` for `uid` as wrong at `now_ms`. `keep_uid`
  // names the login the workbench holds, which the bound never drops.
  void recordRefused(std::string_view uid, std::string_view key, int64_t now_ms,
                     std::string_view keep_uid = {});
  // `uid` logged in: the server cleared its count.
  void recordSuccess(std::string_view uid);
  // The server restarted (on restored data, perhaps): its counts are gone
  // and a key it refused may be right again.
  void forgetAll();
  // The server's own limit, read from its configuration; 0 counts as 1.
  void setMaxFailedAttempts(uint32_t n);
  // Wrong keys of `uid` the server still counts at `now_ms`.
  uint32_t failures(std::string_view uid, int64_t now_ms) const;
  // The wrong keys the workbench sends for one name at most, so that the
  // server never reaches its limit: one fewer than the limit (at least one,
  // as no key can be known right without trying it).
  uint32_t budget() const;

 private:
  struct Name {
    uint32_t failures = 0;
    int64_t last_failed_at = 0;
    std::deque<utils::hash::Sha256Digest> refused;
  };
  static utils::hash::Sha256Digest digest(std::string_view uid, std::string_view key);
  uint32_t failuresLocked(const Name& n, int64_t now_ms) const;

  mutable std::mutex mu_;
  uint32_t max_failed_attempts_ = kDefaultMaxFailedAttempts;
  std::map<std::string, Name, std::less<>> names_;
};

// The server's `security.max_failed_attempts` in its configuration as
// GetConfig reports it (a BSON document); nullopt when the document is not
// readable or holds no such number.
std::optional<int64_t> maxFailedAttemptsIn(std::string_view config);

}  // namespace tasks::login_guard
