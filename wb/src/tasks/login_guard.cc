/*
 * Keeps, per user name, the digests of refused keys and a count of recent failures, and answers
 * from them whether a login may be sent. A caller asks check first and reports the outcome through
 * recordRefused or recordSuccess, which shapes later verdicts. The public methods take mu_
 * themselves, while failuresLocked expects it to be held. maxFailedAttemptsIn stands apart: it
 * reads a limit out of a configuration document without touching the guard.
 */
#include "wb/src/tasks/login_guard.h"

#include <algorithm>

#include "lib/bson/document.h"

namespace tasks::login_guard {

utils::hash::Sha256Digest LoginGuard::digest(std::string_view uid, std::string_view key) {
  // Keyed by name too: the same key refused for one name says nothing of
  // another's.
  std::string text(uid);
  // The NUL marks where the name ends: without it, "ab" with key "c" and "a" with key "bc" would
  // share one digest.
  text.push_back('\0');
  text.append(key);
  return utils::hash::sha256(text);
}

uint32_t LoginGuard::failuresLocked(const Name& n, int64_t now_ms) const {
  if (n.failures == 0 || now_ms - n.last_failed_at >= kForgetAfterMs) return 0;
  return n.failures;
}

uint32_t LoginGuard::budget() const {
  std::lock_guard lock(mu_);
  return max_failed_attempts_ > 1 ? max_failed_attempts_ - 1 : 1;
}

Verdict LoginGuard::check(std::string_view uid, std::string_view key, int64_t now_ms) const {
  // budget() takes mu_, which is not recursive, so it must run before the lock below.
  const uint32_t allowed = budget();
  const utils::hash::Sha256Digest d = digest(uid, key);
  std::lock_guard lock(mu_);
  auto it = names_.find(uid);
  if (it == names_.end()) return Verdict::send;
  // Looked up before the count and without regard to age: a remembered key is withheld even once
  // the name's failures have lapsed.
  if (std::ranges::find(it->second.refused, d) != it->second.refused.end()) {
    return Verdict::refused_before;
  }
  // With a limit of 5 the budget is 4: after three counted failures a new key is still sent, after
  // four it is held back.
  return failuresLocked(it->second, now_ms) >= allowed ? Verdict::would_lock_out : Verdict::send;
}

void LoginGuard::recordRefused(std::string_view uid, std::string_view key, int64_t now_ms,
                               std::string_view keep_uid) {
  const utils::hash::Sha256Digest d = digest(uid, key);
  std::lock_guard lock(mu_);
  auto it = names_.find(uid);
  if (it == names_.end()) {
    if (names_.size() >= kMaxNames) {
      // The name whose last refusal is oldest goes, never the workbench's
      // own login.
      auto victim = names_.end();
      for (auto n = names_.begin(); n != names_.end(); ++n) {
        if (n->first == keep_uid) continue;
        if (victim == names_.end() || n->second.last_failed_at < victim->second.last_failed_at) {
          victim = n;
        }
      }
      if (victim != names_.end()) names_.erase(victim);
    }
    it = names_.emplace(std::string(uid), Name{}).first;
  }
  Name& n = it->second;
  // The old count is read before last_failed_at moves: three failures more than an hour old make
  // this one the first, not the fourth.
  n.failures = failuresLocked(n, now_ms) + 1;
  n.last_failed_at = now_ms;
  if (std::ranges::find(n.refused, d) == n.refused.end()) {
    if (n.refused.size() >= kMaxRefusedKeysPerName) n.refused.pop_front();
    n.refused.push_back(d);
  }
}

void LoginGuard::recordSuccess(std::string_view uid) {
  std::lock_guard lock(mu_);
  // The refused keys stay refused: a stale key is as wrong after the
  // right one logged in.
  if (auto it = names_.find(uid); it != names_.end()) it->second.failures = 0;
}

void LoginGuard::forgetAll() {
  std::lock_guard lock(mu_);
  names_.clear();
}

void LoginGuard::setMaxFailedAttempts(uint32_t n) {
  std::lock_guard lock(mu_);
  max_failed_attempts_ = n == 0 ? 1 : n;
}

uint32_t LoginGuard::failures(std::string_view uid, int64_t now_ms) const {
  std::lock_guard lock(mu_);
  auto it = names_.find(uid);
  return it == names_.end() ? 0 : failuresLocked(it->second, now_ms);
}

std::optional<int64_t> maxFailedAttemptsIn(std::string_view config) {
  auto doc = bson::BsonDocument::init(config);
  if (!doc) return std::nullopt;
  auto sec = doc->getField("security");
  if (!sec || !*sec) return std::nullopt;
  const auto* s = (*sec)->getIf<bson::BsonDocument>();
  if (s == nullptr) return std::nullopt;
  auto n = s->getField("max_failed_attempts");
  if (!n || !*n) return std::nullopt;
  // Either integer width is accepted and returned unchecked, so a caller must bound the value
  // before narrowing it to uint32_t.
  if (const auto* i32 = (*n)->getIf<int32_t>()) return *i32;
  if (const auto* i64 = (*n)->getIf<int64_t>()) return *i64;
  return std::nullopt;
}

}  // namespace tasks::login_guard
