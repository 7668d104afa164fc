#include "db/src/security/security.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "db/src/security/admin_addresses.h"
#include "lib/utils/api_key.h"
#include "lib/utils/hash.h"
#include "lib/utils/json.h"
#include "lib/utils/log.h"
#include "lib/utils/random.h"
#include "lib/utils/time.h"

namespace security::security {

namespace {

using utils::Error;
using utils::fail;
using utils::Result;

// Argon2id cost: every key check costs one computation with this much
// memory, which is what makes guessing keys expensive.
constexpr uint32_t kArgonPasses = 2;
constexpr uint32_t kArgonMemoryKiB = 65'536;
constexpr uint32_t kArgonLanes = 1;

// A failed-login entry is forgotten this long after both its last failure
// and the end of its lock-out. Until then a failure soon after a lock-out
// has ended still locks the name again for longer; afterwards the table
// holds no trace of the name, so guessing at many names cannot grow it for
// ever.
constexpr int64_t kForgetFailuresAfterMs = kMaxLockoutMs;
// How often the failed-login table is swept for such entries.
constexpr int64_t kAttemptSweepIntervalMs = 60'000;

constexpr std::string_view kScope = "security";

// Lines of start-up that go to standard error as they are, without the
// prefix of a log line.
void writeStderrLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// The 32-byte Argon2id password of an API key text: the key's bytes,
// zero-filled up to 32 bytes (utils::api_key holds the rule).
std::optional<Bytes32> passwordFromKey(std::string_view text) {
  static_assert(utils::api_key::kMaxSecretBytes == kSecretSize);
  return utils::api_key::decode(text);
}

std::string base64Encode(const Bytes32& bytes) {
  // 4 characters per 3 bytes, padded, plus the terminator EVP writes.
  char text[((kSecretSize + 2) / 3) * 4 + 1];
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), bytes.data(),
                                static_cast<int>(bytes.size()));
  return std::string(text, static_cast<size_t>(n));
}

Result<Bytes32> randomBytes32() {
  Bytes32 out;
  ORV_TRY(utils::random::secureBytes(out));
  return out;
}

std::string hashText(const Bytes32& hash, const Bytes32& salt) {
  return SecurityManager::hexEncode(hash) + ":" + SecurityManager::hexEncode(salt);
}

// What is wrong with a stored "hash:salt" text.
enum class HashTextFault : uint8_t { none, separator, hash, salt, size };

// Reads the "hash:salt" text the catalog stores: 64 hex digits, ":", 64 hex
// digits.
HashTextFault parseHashText(std::string_view text, Bytes32& hash, Bytes32& salt) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return HashTextFault::separator;
  auto h = SecurityManager::hexDecode(text.substr(0, colon));
  if (!h) return HashTextFault::hash;
  auto s = SecurityManager::hexDecode(text.substr(colon + 1));
  if (!s) return HashTextFault::salt;
  if (h->size() != kSecretSize || s->size() != kSecretSize) return HashTextFault::size;
  std::copy(h->begin(), h->end(), hash.begin());
  std::copy(s->begin(), s->end(), salt.begin());
  return HashTextFault::none;
}

bool sameBytes(const Bytes32& a, const Bytes32& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A legacy time field: an integer as it is, a floating-point number
// truncated (saturating at the 64-bit range), anything else 0.
int64_t legacyTime(const utils::json::Value& v) {
  if (!v.isNumber()) return 0;
  if (v.isInt()) return v.asInt();
  const double d = v.asDouble();
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Result<Bytes32> legacySecret(const utils::json::Value& v) {
  if (!v.isString()) return fail(Error::InvalidFieldType);
  auto bytes = SecurityManager::hexDecode(v.asString());
  if (!bytes) return fail(bytes.error());
  if (bytes->size() != kSecretSize) return fail(Error::InvalidFieldType);
  Bytes32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Role legacyRole(std::string_view text) {
  if (text == "admin") return Role::admin;
  if (text == "read_write") return Role::read_write;
  if (text == "read_only") return Role::read_only;
  return Role::none;
}

// A legacy user document: a JSON object with "username", "key_hash",
// "key_salt" (hex, 32 bytes each), "role" (text), "created_at",
// "enabled" and the optional "last_login".
Result<User> parseLegacyUser(const utils::json::Value& doc) {
  static constexpr std::string_view kRequired[] = {"username", "key_hash",   "key_salt",
                                                   "role",     "created_at", "enabled"};
  for (std::string_view field : kRequired) {
    if (doc.find(field) == nullptr) return fail(Error::MissingField);
  }
  const auto& username = *doc.find("username");
  const auto& role = *doc.find("role");
  if (!username.isString() || !role.isString()) return fail(Error::InvalidFieldType);

  User user;
  user.username = username.asString();
  auto hash = legacySecret(*doc.find("key_hash"));
  if (!hash) return fail(hash.error());
  auto salt = legacySecret(*doc.find("key_salt"));
  if (!salt) return fail(salt.error());
  user.key_hash = *hash;
  user.key_salt = *salt;
  user.role = legacyRole(role.asString());
  user.created_at = legacyTime(*doc.find("created_at"));
  const auto& enabled = *doc.find("enabled");
  user.enabled = enabled.isBool() && enabled.asBool();
  if (const auto* last_login = doc.find("last_login")) {
    user.last_login = legacyTime(*last_login);
  }
  return user;
}

// The key of a failed-login entry for `username` from `source`.
std::string loginAttemptKey(std::string_view username, std::string_view source) {
  std::string key;
  key.reserve(source.size() + 1 + username.size());
  key.append(source).push_back('\0');
  key.append(username);
  return key;
}

// " from ADDRESS" for log lines; nothing when the address is unknown.
std::string fromAddressText(std::string_view source) {
  if (source.empty()) return {};
  return " from " + std::string(source);
}

// True once the entry has been quiet long enough to be forgotten.
bool isForgotten(const LoginAttemptInfo& info, int64_t now) {
  const int64_t quiet_since = std::max(info.lockout_until, info.last_failed_at);
  return now >= saturatingAdd(quiet_since, kForgetFailuresAfterMs);
}

}  // namespace

Role roleFromNumber(int64_t n) {
  if (n < 0 || n > 3) return Role::none;
  return static_cast<Role>(n);
}

Permission Permission::fromRole(Role role) {
  switch (role) {
    case Role::admin:
      return {true, true, true, true};
    case Role::read_write:
      return {true, true, true, false};
    case Role::read_only:
      return {true, false, false, false};
    case Role::none:
      break;
  }
  return {};
}

bool Permission::allows(PermissionType type) const {
  switch (type) {
    case PermissionType::read:
      return can_read;
    case PermissionType::write:
      return can_write;
    case PermissionType::delete_:
      return can_delete;
    case PermissionType::admin:
      return can_admin;
  }
  return false;
}

int64_t intervalClockMs() { return utils::time::monotonicMillis(); }

void sleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

// As many hash slots as the machine has cores, within kMaxParallelHashes.
size_t hashSlotCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxParallelHashes);
}

}  // namespace

SecurityManager::SecurityManager(const ThrottleConfig& throttle, Clock clock, Sleep sleep,
                                 KeyHash key_hash)
    : clock_(std::move(clock)),
      sleep_(std::move(sleep)),
      key_hash_(std::move(key_hash)),
      lockout_duration_ms_(throttle.lockout_duration_ms),
      max_failed_attempts_(throttle.max_failed_attempts),
      lockout_multiplier_(throttle.lockout_multiplier),
      key_slots_(hashSlotCount(), kMaxKeyCheckWaitMs) {
  assert(clock_);
  assert(sleep_);
  assert(key_hash_);
  Bytes32 secret;
  if (utils::random::secureBytes(secret)) {
    tag_secret_ = secret;
  } else {
    utils::log::warn(kScope, "No random source for login tags: a lock-out from an owner's "
                             "address is passed only after a key check");
  }
}

std::optional<Bytes32> SecurityManager::loginTag(const Bytes32& password) const {
  if (!tag_secret_) return std::nullopt;
  Bytes32 tag;
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), tag_secret_->data(), static_cast<int>(tag_secret_->size()),
           password.data(), password.size(), tag.data(), &size) == nullptr ||
      size != tag.size()) {
    return std::nullopt;
  }
  return tag;
}

SecurityManager::~SecurityManager() = default;

// ---- Hashing and hex -------------------------------------------------------

Result<Bytes32> SecurityManager::hashKey(const Bytes32& key, const Bytes32& salt) {
  Bytes32 out;
  const int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, key.data(),
                                   key.size(), salt.data(), salt.size(), out.data(), out.size());
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) return fail(Error::OutOfMemory);
  if (rc != ARGON2_OK) return fail(Error::HashFailed);
  return out;
}

std::string SecurityManager::hexEncode(const Bytes32& bytes) { return utils::hash::toHex(bytes); }

Result<std::vector<uint8_t>> SecurityManager::hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return fail(Error::InvalidHexLength);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return fail(Error::InvalidHexChar);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// ---- Users -----------------------------------------------------------------

namespace {

// A name is refused where it is created when it is longer than
// kMaxUsernameLength or holds a control byte, which would reach log lines
// and listings as it stands.
Result<void> checkUserName(std::string_view username) {
  if (username.size() > kMaxUsernameLength) return fail(Error::InvalidName);
  if (utils::log::hasControlBytes(username)) return fail(Error::InvalidName);
  return {};
}

}  // namespace

Result<CreateUserResult> SecurityManager::addUserLocked(std::string_view username, Role role,
                                                        const Bytes32& password,
                                                        std::string key_b64) {
  auto salt = randomBytes32();
  if (!salt) return fail(salt.error());
  auto hash = key_hash_(password, *salt);
  if (!hash) return fail(hash.error());

  User user;
  user.username = std::string(username);
  user.created_at = utils::time::nowMillis();
  user.key_hash = *hash;
  user.key_salt = *salt;
  user.role = roleFromNumber(static_cast<uint8_t>(role));
  users_.emplace(std::string(username), std::move(user));
  return CreateUserResult{std::move(key_b64), hashText(*hash, *salt)};
}

Result<CreateUserResult> SecurityManager::createUserWithKey(std::string_view username, Role role,
                                                            std::string_view key) {
  ORV_TRY(checkUserName(username));
  utils::sync::MutexLock users_lock(users_mutex_);
  if (users_.contains(username)) return fail(Error::UserAlreadyExists);
  auto password = passwordFromKey(key);
  if (!password) return fail(Error::InvalidCredentials);
  return addUserLocked(username, role, *password, std::string(key));
}

Result<CreateUserResult> SecurityManager::createUser(std::string_view username, Role role) {
  ORV_TRY(checkUserName(username));
  utils::sync::MutexLock users_lock(users_mutex_);
  if (users_.contains(username)) return fail(Error::UserAlreadyExists);
  auto key = randomBytes32();
  if (!key) return fail(key.error());
  return addUserLocked(username, role, *key, base64Encode(*key));
}

Result<void> SecurityManager::addUserWithHash(std::string_view username, Role role,
                                              std::string_view password_hash) {
  if (username.size() > kMaxUsernameLength) return fail(Error::InvalidName);
  User user;
  if (parseHashText(password_hash, user.key_hash, user.key_salt) != HashTextFault::none) {
    return fail(Error::InvalidCredentials);
  }
  user.username = std::string(username);
  user.created_at = utils::time::nowMillis();
  user.role = role;
  utils::sync::MutexLock users_lock(users_mutex_);
  if (users_.contains(username)) return fail(Error::UserAlreadyExists);
  users_.emplace(std::string(username), std::move(user));
  return {};
}

Result<CreateUserResult> SecurityManager::regenerateKey(std::string_view username) {
  utils::sync::MutexLock users_lock(users_mutex_);
  auto it = users_.find(username);
  if (it == users_.end()) return fail(Error::UserNotFound);
  auto key = randomBytes32();
  if (!key) return fail(key.error());
  auto salt = randomBytes32();
  if (!salt) return fail(salt.error());
  auto hash = key_hash_(*key, *salt);
  if (!hash) return fail(hash.error());

  it->second.key_hash = *hash;
  it->second.key_salt = *salt;
  it->second.has_replaced_key = false;
  // The old key must stop working at once, also past a lock-out.
  it->second.login_tag.reset();
  if (username == kAdminName) has_default_key_ = false;
  // Whoever logged in with the old key must prove the new one.
  endSessionsOfLocked(username);
  return CreateUserResult{base64Encode(*key), hashText(*hash, *salt)};
}

Result<void> SecurityManager::setKeyHash(std::string_view username,
                                         std::string_view password_hash) {
  Bytes32 hash;
  Bytes32 salt;
  if (parseHashText(password_hash, hash, salt) != HashTextFault::none) {
    return fail(Error::InvalidCredentials);
  }
  utils::sync::MutexLock users_lock(users_mutex_);
  auto it = users_.find(username);
  if (it == users_.end()) return fail(Error::UserNotFound);
  User& user = it->second;
  if (!sameBytes(user.key_hash, hash) || !sameBytes(user.key_salt, salt)) {
    user.has_replaced_key = true;
    user.replaced_hash = user.key_hash;
    user.replaced_salt = user.key_salt;
    user.key_hash = hash;
    user.key_salt = salt;
    user.login_tag.reset();
  }
  if (username == kAdminName) has_default_key_ = false;
  endSessionsOfLocked(username);
  return {};
}

Result<void> SecurityManager::updateUserRole(std::string_view username, Role role) {
  utils::sync::MutexLock users_lock(users_mutex_);
  auto it = users_.find(username);
  if (it == users_.end()) return fail(Error::UserNotFound);
  const Role new_role = roleFromNumber(static_cast<uint8_t>(role));
  if (it->second.role != new_role) {
    it->second.role = new_role;
    // Sessions carry the permissions of the role at login; end them so that
    // none keeps rights the user no longer has.
    endSessionsOfLocked(username);
    forgetKnownAddressesOfLocked(username);
  }
  return {};
}

void SecurityManager::deleteUser(std::string_view username) {
  utils::sync::MutexLock users_lock(users_mutex_);
  auto it = users_.find(username);
  if (it == users_.end()) return;
  users_.erase(it);
  endSessionsOfLocked(username);
  forgetKnownAddressesOfLocked(username);
}

void SecurityManager::endSessionsOfLocked(std::string_view username) {
  utils::sync::MutexLock sessions_lock(sessions_mutex_);
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.username == username; });
}

void SecurityManager::forgetKnownAddressesOfLocked(std::string_view username) {
  // Keys end in NUL and the name; an address holds no NUL.
  std::string suffix(1, '\0');
  suffix.append(username);
  bool admin_forgotten = false;
  {
    utils::sync::MutexLock good_lock(good_logins_mutex_);
    for (auto* table : {&admin_logins_, &good_logins_}) {
      std::vector<std::string> keys;
      table->forEach([&](std::string_view key, KnownAddress&) {
        if (key.ends_with(suffix)) keys.emplace_back(key);
      });
      for (const std::string& key : keys) table->erase(key);
      if (table == &admin_logins_ && !keys.empty()) admin_forgotten = true;
    }
  }
  if (admin_forgotten) saveAdminAddressesLocked();
}

bool SecurityManager::hasDefaultKey() const {
  utils::sync::MutexLock users_lock(users_mutex_);
  return has_default_key_;
}

std::optional<User> SecurityManager::findUserForTest(std::string_view username) const {
  utils::sync::MutexLock users_lock(users_mutex_);
  auto it = users_.find(username);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

size_t SecurityManager::loginAttemptEntriesForTest() const {
  utils::sync::MutexLock users_lock(users_mutex_);
  return login_attempts_.size();
}

size_t SecurityManager::brakeEntriesForTest() const {
  utils::sync::MutexLock users_lock(users_mutex_);
  return name_failures_.size();
}

int64_t SecurityManager::brakeDelayForTest(std::string_view username) const {
  utils::sync::MutexLock users_lock(users_mutex_);
  return brakeDelayLocked(username, clock_());
}

// ---- Logins ------------------------------------------------------------------

Result<Session> SecurityManager::authenticate(std::string_view uid, std::string_view key,
                                              std::string_view source,
                                              const key_slots::StillWanted& still_wanted) {
  // No user has such a name: refused before any lookup, so an outsider's
  // huge names cost neither table room nor log space.
  if (uid.size() > kMaxUsernameLength) return fail(Error::InvalidCredentials);
  const int64_t now = clock_();
  const std::string attempt = loginAttemptKey(uid, source);
  const auto password = passwordFromKey(key);
  Bytes32 salt;
  Bytes32 expected;
  int64_t brake_ms = 0;
  bool admin_claim = false;
  bool known_address = false;
  bool locked = false;
  {
    utils::sync::MutexLock users_lock(users_mutex_);
    auto user = users_.find(uid);
    const bool known = user != users_.end();
    const int64_t locked_left = lockRemainingLocked(attempt, now);
    locked = locked_left > 0;
    admin_claim = known && user->second.role == Role::admin;
    known_address = known && isKnown(attempt, admin_claim);
    // From an address that is not the user's own, a lock-out refuses
    // without a key check and without counting, so a locked-out guesser
    // costs no hash computation and its lock-out does not grow. From a
    // known address it cannot: every local process shares the owner's
    // address, and keys are too long to guess, so the right key outranks
    // the lock-out there, and a guess costs a wait instead (below).
    if (locked && !known_address) {
      stranger_lines_.log(source, now, utils::log::Level::info, kScope,
                        "Login attempt for locked-out user %s%s (locked for %llds more)",
                        utils::log::quoted(uid).c_str(), fromAddressText(source).c_str(),
                        static_cast<long long>(locked_left / 1000));
      return fail(Error::AccountLockedOut);
    }
    if (const int64_t left = known ? 0 : lockRemainingLocked(source, now); left > 0) {
      stranger_lines_.log(source, now, utils::log::Level::info, kScope,
                        "Login attempt for unknown user %s%s while unknown names are locked "
                        "out (locked for %llds more)",
                        utils::log::quoted(uid).c_str(), fromAddressText(source).c_str(),
                        static_cast<long long>(left / 1000));
      return fail(Error::AccountLockedOut);
    }
    // Refusals without a key check cost the server nothing worth braking
    // for, and would let anyone slow the owner's logins down for free.
    if (!known) {
      recordFailedAttemptLocked(source, uid, source, now, /*key_checked=*/false);
      return fail(Error::InvalidCredentials);
    }
    // A text that is no key can never be the right one: it is refused as
    // it is, and counts towards no lock-out, so that nobody sharing the
    // owner's address locks the owner out without even a guess.
    if (!password) return fail(locked ? Error::AccountLockedOut : Error::InvalidCredentials);
    if (!user->second.enabled) return fail(Error::UserDisabled);
    // A lock-out at a known address where the user's key has logged in
    // since the start: the remembered tag decides without a key check, so
    // the owner gets in at once whatever is guessed beside it, and a guess
    // costs neither a hash computation nor a key check slot, nor counts.
    if (locked && user->second.login_tag) {
      const auto tag = loginTag(*password);
      if (!tag || !sameBytes(*tag, *user->second.login_tag)) {
        return fail(Error::AccountLockedOut);
      }
      // The lock-out stays for the guessers beside the owner.
      return openSessionLocked(user->second, attempt, now);
    }
    salt = user->second.key_salt;
    expected = user->second.key_hash;
    if (locked) {
      brake_ms = kMaxBrakeDelayMs;
    } else if (!known_address) {
      brake_ms = brakeDelayLocked(uid, now);
    }
  }

  // Neither the brake nor the hash holds the lock: other logins and the
  // users' changes go on meanwhile.
  if (!waitBrake(brake_ms, still_wanted)) return fail(Error::ConnectionClosed);
  const key_slots::Claim claim{admin_claim, uid, source, known_address};
  auto hash = hashForLogin(*password, salt, claim, still_wanted);
  if (!hash) return fail(hash.error());

  utils::sync::MutexLock users_lock(users_mutex_);
  auto user = users_.find(uid);
  // The user went, or got a new key, while its old one was checked: the key
  // proves nothing now, and the caller is not to blame for it.
  if (user == users_.end() || !sameBytes(user->second.key_salt, salt) ||
      !sameBytes(user->second.key_hash, expected)) {
    return fail(Error::InvalidCredentials);
  }
  if (!user->second.enabled) return fail(Error::UserDisabled);
  if (!sameBytes(*hash, expected)) {
    if (user->second.has_replaced_key) {
      // The key a replicated change just replaced is no guess: its holder
      // (the command node's replication login) is told, not locked out.
      const Bytes32 old_hash = user->second.replaced_hash;
      const Bytes32 old_salt = user->second.replaced_salt;
      users_lock.unlock();
      auto old = hashForLogin(*password, old_salt, claim, still_wanted);
      if (!old) return fail(old.error());
      users_lock.lock();
      user = users_.find(uid);
      if (user == users_.end() || !sameBytes(user->second.key_salt, salt) ||
          !sameBytes(user->second.key_hash, expected)) {
        return fail(Error::InvalidCredentials);
      }
      if (sameBytes(*old, old_hash)) return fail(Error::KeyReplaced);
    }
    recordFailedAttemptLocked(attempt, uid, source, clock_(), /*key_checked=*/true);
    return fail(locked ? Error::AccountLockedOut : Error::InvalidCredentials);
  }
  login_attempts_.erase(attempt);
  user->second.login_tag = loginTag(*password);
  return openSessionLocked(user->second, attempt, now);
}

Result<Session> SecurityManager::openSessionLocked(const User& user, std::string_view attempt,
                                                   int64_t now) {
  // The role now, not at the claim: a role changed meanwhile has forgotten
  // the user's known addresses, and this login records it in its new table.
  noteGoodLogin(attempt, user.role == Role::admin, now);

  auto token = randomBytes32();
  if (!token) return fail(token.error());
  Session session;
  session.username = user.username;
  session.created_at = clock_();
  session.expires_at = saturatingAdd(clock_(), session_timeout_ms_);
  session.token = *token;
  session.permissions = Permission::fromRole(user.role);

  utils::sync::MutexLock sessions_lock(sessions_mutex_);
  sessions_.insert_or_assign(session.token, session);
  return session;
}

bool SecurityManager::waitBrake(int64_t ms, const key_slots::StillWanted& still_wanted) {
  if (ms <= 0) return true;
  if (!still_wanted) {
    sleep_(ms);
    return true;
  }
  // A client that hung up would otherwise hold its place among the
  // connections waiting to log in for the whole wait.
  for (int64_t left = ms; left > 0; left -= key_slots::kWantedPollMs) {
    sleep_(std::min(left, key_slots::kWantedPollMs));
    if (!still_wanted()) return false;
  }
  return true;
}

bool SecurityManager::hasAdminLoginFrom(std::string_view source) const {
  std::string prefix(source);
  prefix.push_back('\0');
  utils::sync::MutexLock good_lock(good_logins_mutex_);
  return admin_logins_.containsPrefix(prefix);
}

bool SecurityManager::hasAdminRole(std::string_view uid) const {
  utils::sync::MutexLock users_lock(users_mutex_);
  auto user = users_.find(uid);
  return user != users_.end() && user->second.role == Role::admin;
}

bool SecurityManager::isKnown(std::string_view attempt, bool admin) const {
  utils::sync::MutexLock good_lock(good_logins_mutex_);
  return (admin ? admin_logins_ : good_logins_).contains(attempt);
}

void SecurityManager::noteGoodLogin(std::string_view attempt, bool admin, int64_t now) {
  bool added = false;
  {
    utils::sync::MutexLock good_lock(good_logins_mutex_);
    auto& table = admin ? admin_logins_ : good_logins_;
    added = admin && !table.contains(attempt);
    (void)table.touch(attempt, now);
  }
  // Only a new address changes the file: the owner's every login does not.
  if (added) saveAdminAddressesLocked();
}

void SecurityManager::keepAdminAddressesIn(std::string path) {
  std::string why;
  auto entries = admin_addresses::load(path, why);
  if (!entries) {
    // Never written over: set aside for a person to look at, the addresses
    // are learnt again at the owner's next logins.
    if (auto aside = admin_addresses::setAside(path); !aside) {
      utils::log::warn(kScope,
                       "Cannot read the owner's addresses from %s (%s), nor set it aside (%s): "
                       "it is left as it is, and no address is kept until it is moved away",
                       path.c_str(), why.c_str(), utils::log::errorText(aside.error()));
      return;
    }
    utils::log::warn(kScope, "Cannot read the owner's addresses from %s (%s): set aside as %s%.*s",
                     path.c_str(), why.c_str(), path.c_str(),
                     static_cast<int>(admin_addresses::kAsideSuffix.size()),
                     admin_addresses::kAsideSuffix.data());
  }
  utils::sync::MutexLock users_lock(users_mutex_);
  admin_addresses_path_ = std::move(path);
  if (!entries) return;
  const int64_t now = clock_();
  utils::sync::MutexLock good_lock(good_logins_mutex_);
  for (const admin_addresses::Entry& e : *entries) {
    // Only users that still have the admin role: one demoted or deleted
    // while the server was down leaves no owner's address.
    auto user = users_.find(e.username);
    if (user == users_.end() || user->second.role != Role::admin) continue;
    (void)admin_logins_.touch(loginAttemptKey(e.username, e.address), now);
  }
}

void SecurityManager::saveAdminAddressesLocked() {
  if (admin_addresses_path_.empty()) return;
  std::vector<admin_addresses::Entry> entries;
  {
    utils::sync::MutexLock good_lock(good_logins_mutex_);
    admin_logins_.forEachNewestFirst([&](std::string_view key, const KnownAddress&) {
      if (entries.size() >= admin_addresses::kMaxEntries) return;
      const size_t nul = key.find('\0');
      entries.push_back({std::string(key.substr(0, nul)), std::string(key.substr(nul + 1))});
    });
  }
  std::reverse(entries.begin(), entries.end());
  if (auto saved = admin_addresses::save(admin_addresses_path_, entries); !saved) {
    utils::log::warn(kScope, "Cannot keep the owner's addresses in %s: %s",
                     admin_addresses_path_.c_str(), utils::log::errorText(saved.error()));
  }
}

void SecurityManager::noteGoodLoginForTest(std::string_view username, std::string_view source) {
  utils::sync::MutexLock users_lock(users_mutex_);
  auto user = users_.find(username);
  if (user == users_.end()) return;
  noteGoodLogin(loginAttemptKey(username, source), user->second.role == Role::admin, clock_());
}

Result<Bytes32> SecurityManager::hashForLogin(const Bytes32& password, const Bytes32& salt,
                                              const key_slots::Claim& claim,
                                              const key_slots::StillWanted& still_wanted) {
  auto slot = key_slots_.acquire(claim, still_wanted);
  if (!slot) return fail(slot.error());
  return key_hash_(password, salt);
}

void SecurityManager::revokeSession(const Token& token) {
  utils::sync::MutexLock sessions_lock(sessions_mutex_);
  sessions_.erase(token);
}

bool SecurityManager::isSessionActive(const Token& token) const {
  utils::sync::MutexLock sessions_lock(sessions_mutex_);
  return sessions_.contains(token);
}

utils::Result<void> SecurityManager::authorize(const Session& session, PermissionType type) const {
  if (!isSessionActive(session.token)) return fail(Error::Unauthenticated);
  if (!session.permissions.allows(type)) return fail(Error::PermissionDenied);
  return {};
}

void SecurityManager::recordFailedAttempt(std::string_view username, int64_t now,
                                          std::string_view source) {
  utils::sync::MutexLock users_lock(users_mutex_);
  recordFailedAttemptLocked(loginAttemptKey(username, source), username, source, now,
                            /*key_checked=*/true);
}

void SecurityManager::clearFailedAttempts(std::string_view username, std::string_view source) {
  utils::sync::MutexLock users_lock(users_mutex_);
  login_attempts_.erase(loginAttemptKey(username, source));
}

namespace {

// Counts one failure in `info` at `now`, starting afresh when the entry had
// been forgotten.
void countLoginFailure(LoginAttemptInfo& info, int64_t now) {
  if (isForgotten(info, now)) info = LoginAttemptInfo{};
  if (info.failed_count < std::numeric_limits<uint32_t>::max()) ++info.failed_count;
  info.last_failed_at = now;
}

}  // namespace

int64_t SecurityManager::brakeDelayLocked(std::string_view username, int64_t now) const {
  const LoginAttemptInfo* info = name_failures_.find(username);
  if (info == nullptr || isForgotten(*info, now) || info->failed_count < max_failed_attempts_) {
    return 0;
  }
  const uint32_t extra = info->failed_count - max_failed_attempts_;
  // Past 2^4 steps the cap is reached whatever the count.
  return std::min(kMaxBrakeDelayMs, kBrakeStepMs << std::min<uint32_t>(extra, 4));
}

int64_t SecurityManager::lockRemainingLocked(std::string_view attempt, int64_t now) {
  LoginAttemptInfo* info = login_attempts_.find(attempt);
  if (info == nullptr) return 0;
  if (isForgotten(*info, now)) {
    login_attempts_.erase(attempt);
    return 0;
  }
  return std::max<int64_t>(info->lockout_until - now, 0);
}

void SecurityManager::recordFailedAttemptLocked(std::string_view attempt,
                                                std::string_view username,
                                                std::string_view source, int64_t now,
                                                bool key_checked) {
  if (now >= next_attempt_sweep_at_) {
    forgetStaleAttemptsLocked(now);
    next_attempt_sweep_at_ = saturatingAdd(now, kAttemptSweepIntervalMs);
  }
  // The failures of names that are no user's are keyed by the address
  // alone; a name's key always holds a NUL after the address.
  const bool unknown_name = attempt == source;
  if (key_checked) {
    if (LoginAttemptInfo* brake = name_failures_.touch(username, now)) {
      countLoginFailure(*brake, now);
    }
  }
  // Null when the table is full of running lock-outs: the failure goes
  // uncounted rather than freeing a locked-out guesser.
  LoginAttemptInfo* info = login_attempts_.touch(attempt, now);
  if (info == nullptr) return;
  countLoginFailure(*info, now);
  // Failures never make an address unknown: whoever shares the owner's
  // address could otherwise take the owner's room and turns away with a
  // few guesses. A guesser there is bounded by the lock-out's wait instead.
  if (info->failed_count < max_failed_attempts_) return;

  // Each failure beyond the threshold multiplies the lock-out. The loop
  // stops as soon as the value can no longer change (at the cap, at 0, or
  // with a multiplier of 1), so a long run of failures costs no more than
  // a short one and the product cannot overflow.
  int64_t duration = lockout_duration_ms_;
  const uint32_t extra = info->failed_count - max_failed_attempts_;
  for (uint32_t i = 0; i < extra; ++i) {
    if (duration <= 0 && lockout_multiplier_ != 0) break;
    const __int128 product = static_cast<__int128>(duration) * lockout_multiplier_;
    duration = product >= kMaxLockoutMs ? kMaxLockoutMs : static_cast<int64_t>(product);
    if (duration == kMaxLockoutMs || duration == 0 || lockout_multiplier_ == 1) break;
  }
  info->lockout_until = saturatingAdd(now, duration);
  // Anyone can lock out the names they guess at, from as many addresses as
  // they have: the lines share the budget of every other stranger's line.
  if (unknown_name) {
    stranger_lines_.log(source, now, utils::log::Level::info, kScope,
                        "Unknown user names%s locked out for %lldms after %u failed attempts",
                        fromAddressText(source).c_str(), static_cast<long long>(duration),
                        info->failed_count);
    return;
  }
  stranger_lines_.log(source, now, utils::log::Level::info, kScope,
                      "User %s%s locked out for %lldms after %u failed attempts",
                      utils::log::quoted(username).c_str(), fromAddressText(source).c_str(),
                      static_cast<long long>(duration), info->failed_count);
}

void SecurityManager::forgetStaleAttemptsLocked(int64_t now) {
  auto stale = [now](const LoginAttemptInfo& info) { return isForgotten(info, now); };
  login_attempts_.eraseIf(stale);
  name_failures_.eraseIf(stale);
}

// ---- Start-up ----------------------------------------------------------------

Result<void> SecurityManager::attachEngine(UserSource& source, std::string_view admin_key) {
  ORV_TRY(ensureUsersStore(source));
  loadUsersFromCatalog(source);
  loadUsersFromStore(source);

  size_t user_count;
  {
    utils::sync::MutexLock users_lock(users_mutex_);
    user_count = users_.size();
  }
  writeStderrLine("attachEngine: user_count=" + std::to_string(user_count));
  if (user_count != 0) {
    checkDefaultKey(admin_key);
    return {};
  }

  auto created = createUserWithKey(kAdminName, Role::admin, admin_key);
  if (!created) {
    // Said before the process ends: otherwise only InvalidCredentials shows.
    if (!utils::api_key::decode(admin_key)) {
      const std::string why = utils::api_key::refusal(admin_key).value_or("");
      utils::log::error(kScope, "security.admin_default_key cannot be the admin's key: %s; %.*s",
                        why.c_str(), static_cast<int>(utils::api_key::kRule.size()),
                        utils::api_key::kRule.data());
    }
    return fail(created.error());
  }
  {
    utils::sync::MutexLock users_lock(users_mutex_);
    has_default_key_ = true;
  }
  // Only the built-in key is a "default key" to the reader: a key set in
  // the configuration (as the run script generates) is the owner's own.
  const bool built_in = admin_key == kDefaultAdminKey;
  writeStderrLine(built_in ? "attachEngine: admin created with default key"
                           : "attachEngine: admin created with the configured key");
  if (built_in) {
    utils::log::warn(kScope,
                     "The admin user has the built-in default key, which is publicly known: "
                     "regenerate its key before use, or set admin_default_key under security "
                     "before the first start");
  }
  auto recorded = source.recordUser(kAdminName, created->password_hash, Role::admin);
  if (!recorded) {
    utils::log::error(kScope, "Failed to persist default admin in catalog: %s",
                      utils::log::errorText(recorded.error()));
  } else if (built_in) {
    utils::log::info(kScope,
                     "First startup: admin user created with default key. Regenerate key "
                     "before use.");
  } else {
    utils::log::info(kScope,
                     "First startup: admin user created with the key set as "
                     "security.admin_default_key");
  }
  return {};
}

Result<void> SecurityManager::ensureUsersStore(UserSource& source) {
  auto id = source.findUsersStoreId();
  if (!id) return fail(Error::SystemUsersStoreNotFound);
  utils::sync::MutexLock users_lock(users_mutex_);
  users_store_id_ = *id;
  return {};
}

void SecurityManager::loadUsersFromCatalog(UserSource& source) {
  for (const CatalogUser& record : source.catalogUsers()) {
    const std::string& name = record.username;
    {
      utils::sync::MutexLock users_lock(users_mutex_);
      if (users_.contains(name)) continue;
    }
    User user;
    switch (parseHashText(record.password_hash, user.key_hash, user.key_salt)) {
      case HashTextFault::none: break;
      case HashTextFault::separator:
        utils::log::warn(kScope,
                         "loadUsersFromCatalog: no hash:salt separator for user %s, trying "
                         "legacy store",
                         utils::log::quoted(name).c_str());
        continue;
      case HashTextFault::hash:
        utils::log::warn(kScope, "loadUsersFromCatalog: invalid key_hash hex for user %s",
                         utils::log::quoted(name).c_str());
        continue;
      case HashTextFault::salt:
        utils::log::warn(kScope, "loadUsersFromCatalog: invalid key_salt hex for user %s",
                         utils::log::quoted(name).c_str());
        continue;
      case HashTextFault::size:
        continue;
    }
    user.username = name;
    user.created_at = record.created_at;
    user.role = roleFromNumber(record.role);
    utils::sync::MutexLock users_lock(users_mutex_);
    users_.emplace(name, std::move(user));
  }
}

void SecurityManager::loadUsersFromStore(UserSource& source) {
  auto docs = source.listUsersStoreDocs();
  if (!docs) {
    if (docs.error() != Error::StoreNotFound) {
      utils::log::warn(kScope, "loadUsersFromCatalog: legacy store load failed (may not exist): %s",
                       utils::log::errorText(docs.error()));
    }
    return;
  }
  for (const StoredDoc& doc : *docs) {
    // A bad document is logged where it is found and leaves the others.
    (void)parseAndAddUser(doc);
  }
}

Result<void> SecurityManager::parseAndAddUser(const StoredDoc& doc) {
  auto json = utils::json::parse(doc.value);
  if (!json) {
    utils::log::warn("default", "Failed to parse user JSON: %s",
                     utils::log::errorText(json.error()));
    return fail(json.error());
  }
  auto user = parseLegacyUser(*json);
  if (!user) {
    utils::log::warn("default", "Failed to parse user: %s", utils::log::errorText(user.error()));
    return fail(user.error());
  }
  user->doc_key = doc.key;
  utils::sync::MutexLock users_lock(users_mutex_);
  std::string name = user->username;
  users_.insert_or_assign(std::move(name), std::move(*user));
  return {};
}

void SecurityManager::checkDefaultKey(std::string_view admin_key) {
  utils::sync::MutexLock users_lock(users_mutex_);
  has_default_key_ = false;
  auto it = users_.find(kAdminName);
  if (it == users_.end()) return;
  auto password = passwordFromKey(admin_key);
  if (!password) return;
  auto hash = key_hash_(*password, it->second.key_salt);
  if (!hash) return;
  has_default_key_ = sameBytes(*hash, it->second.key_hash);
}

}  // namespace security::security
