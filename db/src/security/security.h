#pragma once
// User security of the database server: users with Argon2id-hashed API keys
// and roles, login sessions with random tokens, and the lock-out of user
// names after repeated failed logins.
//
// No key text is kept: a user holds only the Argon2id hash of its key and the
// salt of that hash. The catalog stores them as the "hash:salt" text (64 hex
// digits, ":", 64 hex digits).
//
// A connection keeps a copy of its login session and reads the permissions
// from it; it asks isSessionActive() before each operation, because a
// session ends when its user is deleted, its key regenerated or its role
// changed, and it calls revokeSession() when it logs out, logs in again or
// closes, so that ended connections leave no sessions behind.
//
// Failed key checks are counted per user name and source address: a name
// locks out only the address that guessed at it, so a guesser elsewhere
// never locks the owner out. Key texts that are not keys are refused
// without being counted: they cannot be the right key, and a count would
// let anyone sharing an address lock its users out without a guess. Names
// that are no user's are counted per address alone, so that guessing at
// endless names locks the guesser out instead of filling the table. A
// lock-out refuses every login of the name from that address without a key
// check, except from a known address of that user (one where a login as
// that user succeeded; failures never make it unknown): every local
// process shares the owner's address, so there the right key still logs
// in. Once a key has logged the user in since the process started, the
// manager remembers a keyed tag of it (an HMAC under a random secret of
// the process, never the key): during a lock-out from a known address, a
// key whose tag matches logs in at once, without a key check or a wait,
// and any other key is refused without a key check and without counting,
// so guessers sharing the owner's address cost no hash computation and
// cannot pass at all. Before such a login (after a restart) the right key
// still logs in there, after a wait of kMaxBrakeDelayMs before its key
// check that every guess there waits too. Across all addresses the failed key checks of a
// name work a brake, which delays each further key check of that name (up
// to kMaxBrakeDelayMs) but refuses none, and never delays a login from a
// known address of that user unless the address is locked out for it.
//
// Key checks wait for their turns by what they claim (key_slots.h): a name
// with the admin role, the name, a known address or not. The admin role is
// the stored one, not the login's outcome, so whatever the holders of other
// keys send, the owner's login waits behind at most one of their key checks.
//
// Thread-safety: every member function of SecurityManager may be called from
// any thread. `users_mutex_` guards the users and the failed-login tables.
// A login holds it only to look up and to record: its Argon2id computation
// (and its brake delay) run outside it, in one of at most kMaxParallelHashes
// slots (see key_slots.h), so logins go side by side. User changes hold it
// throughout.
// `sessions_mutex_` guards the login sessions and `good_logins_mutex_` the
// addresses whose last login succeeded; each is taken after `users_mutex_`
// when both are needed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/src/security/failure_table.h"
#include "db/src/security/key_slots.h"
#include "lib/utils/error.h"
#include "lib/utils/line_budget.h"
#include "lib/utils/sync.h"

namespace security::security {

// Size of an Argon2id password, salt and hash, and of a session token.
inline constexpr size_t kSecretSize = 32;
using Bytes32 = std::array<uint8_t, kSecretSize>;
using Token = Bytes32;

// A login session is recorded as valid for one hour.
inline constexpr int64_t kSessionTimeoutMs = 3'600'000;
// No lock-out lasts longer than this once it has been multiplied.
inline constexpr int64_t kMaxLockoutMs = 3'600'000;

// The longest user name a user can be created with, in bytes. A login with
// a longer name is refused before any lookup, without being recorded.
inline constexpr size_t kMaxUsernameLength = 256;
// Entries each failed-login table keeps at most; the oldest goes first.
inline constexpr size_t kMaxFailureEntries = 10'000;
// Once a name has failed `max_failed_attempts` times (from any address),
// each further key check of it waits kBrakeStepMs, doubled per further
// failure, up to kMaxBrakeDelayMs.
inline constexpr int64_t kBrakeStepMs = 250;
inline constexpr int64_t kMaxBrakeDelayMs = 2'000;
// Key hashes computed at once by logins: each takes 64 MiB for its run.
inline constexpr unsigned kMaxParallelHashes = 4;
// The longest a login waits for one of those slots before it is answered
// (with Timeout) instead: the time a connection has to log in by default.
inline constexpr int64_t kMaxKeyCheckWaitMs = 10'000;

// The name and the initial key of the user created on the first start. The
// key is only the default of the `admin_default_key` setting in the
// `security` section; it is public knowledge, so the first start warns when
// it is used.
inline constexpr std::string_view kAdminName = "admin";
inline constexpr std::string_view kDefaultAdminKey = "kT7vQx2LmW9pZr4NcY8sHb3JdF6gVa1XeU5oKq0=";
// The legacy store whose JSON documents hold users of older versions.
inline constexpr std::string_view kUsersStoreName = "sysusers";

// Values are stored in catalog records and sent on the wire: frozen.
enum class Role : uint8_t { admin = 0, read_write = 1, read_only = 2, none = 3 };

// A role number from outside (a request, a catalog record); anything but
// 0 to 3 is taken as `none`.
Role roleFromNumber(int64_t n);

enum class PermissionType : uint8_t { read = 0, write = 1, delete_ = 2, admin = 3 };

struct Permission {
  bool can_read = false;
  bool can_write = false;
  bool can_delete = false;
  bool can_admin = false;

  static Permission fromRole(Role role);
  // The flag that `type` names.
  bool allows(PermissionType type) const;
};

// A login session, issued by authenticate(). The permissions are those of
// the user's role at login. The caller's copy stays readable after the
// session has ended; isSessionActive() tells whether it still counts.
struct Session {
  std::string username;
  // On the manager's clock (Clock), not the wall clock.
  int64_t created_at = 0;
  int64_t expires_at = 0;
  Token token{};
  Permission permissions;
};

struct User {
  // Key of the user's document in the legacy store, 0 otherwise.
  unsigned __int128 doc_key = 0;
  std::string username;
  int64_t created_at = 0;
  // Only read from legacy documents; logins do not update it.
  int64_t last_login = 0;
  Bytes32 key_hash{};
  Bytes32 key_salt{};
  Role role = Role::none;
  // A disabled user cannot log in, whatever key it presents.
  bool enabled = true;
  // The key that the last replicated key change replaced (a query node):
  // a login with it is told so (KeyReplaced) instead of being counted as a
  // failure, so that a command node whose answer to that change was lost
  // learns which key is in effect without guessing. Kept in memory only.
  bool has_replaced_key = false;
  Bytes32 replaced_hash{};
  Bytes32 replaced_salt{};
  // A keyed tag (HMAC-SHA-256 under a secret of this process) of the key
  // that last logged the user in here: lets the right key past a lock-out
  // without a key check (see SecurityManager). Never the key itself; kept
  // in memory only, dropped when the key changes.
  std::optional<Bytes32> login_tag;
};

struct LoginAttemptInfo {
  int64_t last_failed_at = 0;
  // The name is locked out while now is before this; 0 when never locked.
  int64_t lockout_until = 0;
  // Failures since the last successful login.
  uint32_t failed_count = 0;
};

// Lock-out settings, copied from the `security` section at creation.
struct ThrottleConfig {
  // Lock-out after the `max_failed_attempts`-th failure.
  int64_t lockout_duration_ms = 900'000;
  uint32_t max_failed_attempts = 5;
  // Each further failure multiplies the lock-out, up to kMaxLockoutMs.
  uint32_t lockout_multiplier = 2;
};

struct CreateUserResult {
  // The API key as padded standard Base64 text.
  std::string key_b64;
  // The "hash:salt" text the catalog stores.
  std::string password_hash;
};

// A user record of the catalog, as start-up reads it.
struct CatalogUser {
  std::string username;
  std::string password_hash;
  int32_t role = 0;
  int64_t created_at = 0;
};

// One document of the legacy store: its document key and its stored value,
// a JSON object text.
struct StoredDoc {
  unsigned __int128 key = 0;
  std::string value;
};

// What start-up needs of the storage. The server implements it over the
// engine's catalog and document store; it is only used during
// attachEngine().
class UserSource {
 public:
  virtual ~UserSource() = default;

  // The catalog id of the store "sysusers", or none when the catalog has no
  // store of that name.
  virtual std::optional<uint16_t> findUsersStoreId() = 0;

  // Every user record of the catalog.
  virtual std::vector<CatalogUser> catalogUsers() = 0;

  // The documents of the store "sysusers" in key order (the engine's bounded
  // listing: at most the first 100). Fails with StoreNotFound when the store
  // does not exist, or with the listing's error.
  virtual utils::Result<std::vector<StoredDoc>> listUsersStoreDocs() = 0;

  // Records a user in the catalog; a record of that name that exists already
  // is kept unchanged and is no error.
  virtual utils::Result<void> recordUser(std::string_view username, std::string_view password_hash,
                                         Role role) = 0;
};

// The clock lock-outs, the brake and sessions are measured on, in
// milliseconds: the monotonic clock (intervalClockMs), so that a wall clock
// set back neither stretches a lock-out nor lets a guesser free itself by
// setting it forward. Its readings are never stored or shown.
using Clock = std::function<int64_t()>;
int64_t intervalClockMs();
// Waits the given milliseconds (the login brake; a login whose client may
// hang up waits in steps of key_slots::kWantedPollMs).
using Sleep = std::function<void(int64_t ms)>;
void sleepMs(int64_t ms);
// Hashes an API key with a salt: SecurityManager::hashKey, which tests may
// replace by a cheaper function whose cost they choose.
using KeyHash = std::function<utils::Result<Bytes32>(const Bytes32& key, const Bytes32& salt)>;

class SecurityManager {
 public:
  // `clock` gives the milliseconds of every time the manager measures
  // (lock-outs, the brake, sessions; a user's created_at is the wall
  // clock's), `sleep` waits out the login brake, `key_hash`
  // makes every key hash the manager computes or checks; tests pass fake
  // ones.
  explicit SecurityManager(const ThrottleConfig& throttle, Clock clock = intervalClockMs,
                           Sleep sleep = sleepMs, KeyHash key_hash = hashKey);
  ~SecurityManager();

  SecurityManager(const SecurityManager&) = delete;
  SecurityManager& operator=(const SecurityManager&) = delete;

  // Prepares the users at start-up, once, before any connection is served:
  // loads the catalog's users and then the legacy users of "sysusers" (a
  // legacy user replaces a catalog user of the same name); when there is no
  // user at all, creates "admin" with role admin and `admin_key` (the
  // `security.admin_default_key` setting) and records it in the catalog.
  // Records that cannot be read are skipped with a warning.
  // Fails with SystemUsersStoreNotFound when the catalog lacks "sysusers",
  // or with the error of creating "admin" (InvalidCredentials when
  // `admin_key` is not a key, or a hashing error).
  utils::Result<void> attachEngine(UserSource& source, std::string_view admin_key);

  // Always true: every connection must log in.
  bool enabled() const { return enabled_; }

  // Checks `key` (Base64 text) for `uid`, coming from the address `source`
  // (its text; empty when unknown), and opens a login session, which the
  // manager keeps until revokeSession() or until the user is deleted, its
  // key regenerated or its role changed. Returns a copy. While the name has
  // failed often from any address, the key check is first delayed (the
  // brake). Fails with InvalidCredentials for a name longer than
  // kMaxUsernameLength (not counted), AccountLockedOut while the name is
  // locked out for `source` (not counted; from a known address of the
  // user: the key whose tag is remembered logs in, any other key is
  // refused without a key check; with no tag remembered, a key that is not
  // the right one is counted as below), or the
  // name is no user's and `source` is locked out for unknown names (not
  // counted), UserDisabled for a disabled user (not counted),
  // InvalidCredentials for a key text that is not a key (not counted), a
  // wrong key (counted for the name and `source`, and towards the brake),
  // an unknown name (counted for `source` alone) or a key replaced while
  // it was being checked (not counted), KeyReplaced for the
  // key that the user's last replicated key change replaced (not counted),
  // Timeout when no key
  // check slot came free within kMaxKeyCheckWaitMs, ConnectionClosed when
  // `still_wanted` (asked every key_slots::kWantedPollMs while the login
  // waits out the brake or for a slot) said the client has gone (neither
  // counted), or with a hashing or random-source error.
  utils::Result<Session> authenticate(std::string_view uid, std::string_view key,
                                      std::string_view source = {},
                                      const key_slots::StillWanted& still_wanted = {});

  // True when `source` is a known address (see above) of some user with
  // the admin role, who had it at that login: the owner's addresses, for
  // which the server keeps room. Other users' logins never make one, nor
  // push one out.
  bool hasAdminLoginFrom(std::string_view source) const EXCLUDES(good_logins_mutex_);

  // True when `uid` names a user who has the admin role now: a login as
  // it claims the owner's rights (what its key check will tell).
  bool hasAdminRole(std::string_view uid) const EXCLUDES(users_mutex_);

  // Keeps those addresses across restarts in the file at `path`
  // (admin_addresses.h): loads the ones of users that have the admin role
  // now, and rewrites the file whenever one is added or forgotten (a
  // failure is logged and changes nothing else). A file that cannot be
  // read whole is set aside (or, when that fails, left alone and not
  // written), with a warning. Called once, after attachEngine() and before
  // any login.
  void keepAdminAddressesIn(std::string path) EXCLUDES(users_mutex_);

  // The one budget of the log lines that a connection which never logged
  // in can cause (failed and refused logins, lock-outs, refused
  // connections, failed reads), keyed by its address.
  utils::line_budget::LineBudget& strangerLines() { return stranger_lines_; }

  // Ends the login session of `token`, if any. Also to be called when the
  // connection that holds it ends.
  void revokeSession(const Token& token);

  // True while the login session of `token` has not ended.
  bool isSessionActive(const Token& token) const;

  // The one permission check of the server's gates: fails with
  // Unauthenticated when the login session has ended (its user deleted, its
  // key regenerated or its role changed since login), PermissionDenied when
  // the session's role lacks `type`.
  [[nodiscard]] utils::Result<void> authorize(const Session& session, PermissionType type) const;

  // Creates a user with the given key (Base64 text). Fails with
  // InvalidName for a name longer than kMaxUsernameLength or holding a
  // control byte, UserAlreadyExists, InvalidCredentials (not a key) or a
  // hashing or random-source error.
  utils::Result<CreateUserResult> createUserWithKey(std::string_view username, Role role,
                                                    std::string_view key);
  // Creates a user with a new random 32-byte key (44 Base64 characters).
  // Fails with InvalidName, UserAlreadyExists or a hashing or random-source
  // error.
  utils::Result<CreateUserResult> createUser(std::string_view username, Role role);

  // Registers a user whose key is known only as the "hash:salt" text the
  // catalog stores (a user created on a command node), so that the key the
  // command node handed out works here too. Fails with InvalidName,
  // UserAlreadyExists, or InvalidCredentials when the text is not 64 hex digits, ":" and 64
  // hex digits.
  utils::Result<void> addUserWithHash(std::string_view username, Role role,
                                      std::string_view password_hash);

  // Gives the user a new random key and ends its login sessions. Fails with
  // UserNotFound or a hashing or random-source error (the user then keeps
  // its old key).
  utils::Result<CreateUserResult> regenerateKey(std::string_view username);

  // Replaces the user's key by the one the "hash:salt" text stands for (a
  // key regenerated on a command node) and ends its login sessions; the
  // key it replaces is remembered as replaced (not when the text is the
  // key the user holds already: a change applied again). Fails
  // with UserNotFound, or InvalidCredentials for a malformed text.
  utils::Result<void> setKeyHash(std::string_view username, std::string_view password_hash);

  // Sets the user's role and ends its login sessions, so that the next
  // login carries the new permissions. Fails with UserNotFound.
  utils::Result<void> updateUserRole(std::string_view username, Role role);

  // Removes the user and ends its login sessions; an unknown name changes
  // nothing.
  void deleteUser(std::string_view username);

  // Counts one failed key check of `username` from `source` at `now`: locks
  // the name out for `source` once that count reaches `max_failed_attempts`,
  // and counts it towards the name's brake.
  void recordFailedAttempt(std::string_view username, int64_t now, std::string_view source = {});
  // Forgets the failures of `username` from `source` (not its brake).
  void clearFailedAttempts(std::string_view username, std::string_view source = {});

  // Argon2id (version 0x13, 2 passes, 65,536 KiB, 1 lane, 32-byte output) of
  // `key` salted with `salt`. Fails with OutOfMemory or HashFailed.
  static utils::Result<Bytes32> hashKey(const Bytes32& key, const Bytes32& salt);

  // 64 lower-case hex digits.
  static std::string hexEncode(const Bytes32& bytes);
  // Accepts upper- and lower-case digits. Fails with InvalidHexLength (odd
  // length) or InvalidHexChar.
  static utils::Result<std::vector<uint8_t>> hexDecode(std::string_view text);

  // True while "admin" still has the key it was created with.
  bool hasDefaultKey() const;

  // Test-only views of the tables.
  // Records a login of `username` from `source` as a successful one would,
  // without its key check.
  void noteGoodLoginForTest(std::string_view username, std::string_view source);
  std::optional<User> findUserForTest(std::string_view username) const;
  size_t loginAttemptEntriesForTest() const;
  size_t brakeEntriesForTest() const;
  // The delay the next key check of `username` would wait.
  int64_t brakeDelayForTest(std::string_view username) const;
  key_slots::KeySlots& keySlotsForTest() { return key_slots_; }

 private:
  using NameMap = std::less<>;
  // An entry of the tables of known addresses; the key says it all.
  struct KnownAddress {};

  utils::Result<void> ensureUsersStore(UserSource& source);
  void loadUsersFromCatalog(UserSource& source);
  void loadUsersFromStore(UserSource& source);
  utils::Result<void> parseAndAddUser(const StoredDoc& doc);
  void checkDefaultKey(std::string_view admin_key);
  utils::Result<CreateUserResult> addUserLocked(std::string_view username, Role role,
                                                const Bytes32& password, std::string key_b64)
      REQUIRES(users_mutex_);
  // Counts a failure under `attempt` (a name and address, or an address
  // alone for unknown names); a failed key check also feeds the brake of
  // `username`.
  void recordFailedAttemptLocked(std::string_view attempt, std::string_view username,
                                 std::string_view source, int64_t now, bool key_checked)
      REQUIRES(users_mutex_);
  // How long `attempt` stays locked out, 0 when it is not.
  int64_t lockRemainingLocked(std::string_view attempt, int64_t now) REQUIRES(users_mutex_);
  void forgetStaleAttemptsLocked(int64_t now) REQUIRES(users_mutex_);
  int64_t brakeDelayLocked(std::string_view username, int64_t now) const REQUIRES(users_mutex_);
  // Waits out a brake of `ms`; false as soon as `still_wanted` says the
  // client has gone.
  bool waitBrake(int64_t ms, const key_slots::StillWanted& still_wanted) EXCLUDES(users_mutex_);
  // Runs the Argon2id check of a login outside `users_mutex_`, in one of the
  // key check slots, taking its turns by `claim` (see KeySlots::acquire).
  utils::Result<Bytes32> hashForLogin(const Bytes32& password, const Bytes32& salt,
                                      const key_slots::Claim& claim,
                                      const key_slots::StillWanted& still_wanted)
      EXCLUDES(users_mutex_);
  void endSessionsOfLocked(std::string_view username) REQUIRES(users_mutex_)
      EXCLUDES(sessions_mutex_);
  // The keyed tag of a key that logged in; none when the process has no
  // tag secret.
  std::optional<Bytes32> loginTag(const Bytes32& password) const;
  // Opens a login session for `user` (whose key was just proven) and
  // records the login as a good one from `attempt`.
  utils::Result<Session> openSessionLocked(const User& user, std::string_view attempt,
                                           int64_t now) REQUIRES(users_mutex_)
      EXCLUDES(sessions_mutex_, good_logins_mutex_);
  // Whether `attempt` (an address and name) is a known address, in the
  // table of users with (`admin`) or without the admin role.
  bool isKnown(std::string_view attempt, bool admin) const EXCLUDES(good_logins_mutex_);
  // Records a successful login as `attempt`; `admin` as above.
  void noteGoodLogin(std::string_view attempt, bool admin, int64_t now) REQUIRES(users_mutex_)
      EXCLUDES(good_logins_mutex_);
  // Rewrites the file of the owner's addresses, when there is one. Under
  // `users_mutex_`, which every change of them holds, so the writes follow
  // the changes in order.
  void saveAdminAddressesLocked() REQUIRES(users_mutex_) EXCLUDES(good_logins_mutex_);
  // None of the user's addresses is known any longer: after a change of its
  // role its next login records them in the table of its new role.
  void forgetKnownAddressesOfLocked(std::string_view username) REQUIRES(users_mutex_)
      EXCLUDES(good_logins_mutex_);

  const Clock clock_;
  const Sleep sleep_;
  const KeyHash key_hash_;
  const int64_t session_timeout_ms_ = kSessionTimeoutMs;
  const int64_t lockout_duration_ms_;
  const uint32_t max_failed_attempts_;
  const uint32_t lockout_multiplier_;
  // Authentication is always required.
  const bool enabled_ = true;
  // The secret of the login tags, drawn at start; none when the random
  // source failed, and then no tag is kept.
  std::optional<Bytes32> tag_secret_;

  mutable utils::sync::Mutex users_mutex_ ACQUIRED_BEFORE(sessions_mutex_);
  std::map<std::string, User, NameMap> users_ GUARDED_BY(users_mutex_);
  // A running lock-out is never dropped to make room.
  struct LockPin {
    int64_t operator()(const LoginAttemptInfo& info) const { return info.lockout_until; }
  };
  // Keyed by source address, NUL, user name (an address holds no NUL), or
  // by the address alone for the names that are no user's.
  failure_table::FailureTable<LoginAttemptInfo, LockPin> login_attempts_
      GUARDED_BY(users_mutex_){kMaxFailureEntries};
  // The brake: failures per user name from every address; `lockout_until`
  // stays 0.
  failure_table::FailureTable<LoginAttemptInfo> name_failures_ GUARDED_BY(users_mutex_){
      kMaxFailureEntries};
  // The known addresses (see above) as address and name pairs, keyed as in
  // `login_attempts_`: the brake spares them and their key checks go first
  // among the claims of their name. Only a right key adds one, so no
  // stranger can push one out. Those of users with the admin role are kept
  // in a table of their own, which no other user's logins can push them
  // out of, however many addresses they log in from: the server keeps
  // places for connections from such addresses. A lock of its own: the
  // server's accept loop asks it, and must not wait for a user change.
  mutable utils::sync::Mutex good_logins_mutex_ ACQUIRED_AFTER(users_mutex_);
  failure_table::FailureTable<KnownAddress> admin_logins_ GUARDED_BY(good_logins_mutex_){
      kMaxFailureEntries};
  failure_table::FailureTable<KnownAddress> good_logins_ GUARDED_BY(good_logins_mutex_){
      kMaxFailureEntries};
  // When the failed-login table is next swept for forgotten entries.
  int64_t next_attempt_sweep_at_ GUARDED_BY(users_mutex_) = 0;
  std::optional<uint16_t> users_store_id_ GUARDED_BY(users_mutex_);
  // The file of the owner's addresses; empty when none is kept.
  std::string admin_addresses_path_ GUARDED_BY(users_mutex_);
  bool has_default_key_ GUARDED_BY(users_mutex_) = false;

  key_slots::KeySlots key_slots_;

  mutable utils::sync::Mutex sessions_mutex_;
  std::map<Token, Session> sessions_ GUARDED_BY(sessions_mutex_);

  utils::line_budget::LineBudget stranger_lines_;
};

}  // namespace security::security
