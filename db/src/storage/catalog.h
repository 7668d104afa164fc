#pragma once
// The metadata catalog: stores, secondary indexes, users and backups.
//
// Every record lives twice: as a BSON document (the record codec's encoding
// of operation::Store / Index / User / Backup) in the system value log,
// found through the system index under the record's catalog key, and as an
// in-memory record reachable by name (and, for stores, by store id).
//
// A change is durable before the maps show it: a write-ahead-log record (an
// Insert carrying the document, or a Delete carrying the removed record's
// name) is appended and synced, the document (or a tombstone) reaches the system
// value log, the system index is updated, and both are flushed. While the
// system index is being changed a dirty marker file exists next to it, so a
// crash in the middle of an index write is detected at the next start, which
// then rebuilds the index from the system value log (see index_rebuild.h).
//
// Catalog key (catalogKey): with h = FNV-1a-64 of the record's name,
//   bits 112..127  1 (the catalog's store id)
//   bits 104..111  document type (Store 2, Index 3, User 5, Backup 6)
//   bits  96..103  0
//   bits  64..95   low 32 bits of h XOR 0xCAFEBABE
//   bits   0..63   h
// Two names of one type with equal hashes would share a key; a creation
// whose key is already taken is refused before anything is written.
//
// Thread-safety: none. Callers serialise every call (the engine's catalog
// lock, exclusive for changes) and, because changes take log sequence
// numbers and append to the write-ahead log, hold the engine's WAL lock
// around every change. Returned record pointers stay valid until that
// record is dropped, the maps are cleared or the catalog is destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/src/common/common.h"
#include "db/src/durability/write_ahead_log.h"
#include "db/src/storage/index.h"
#include "db/src/storage/index_rebuild.h"
#include "db/src/storage/vlog.h"
#include "lib/proto/operation.h"
#include "lib/utils/error.h"

namespace storage::catalog {

using u128 = utils::coding::u128;
using operation::Backup;
using operation::DocType;
using operation::FieldType;
using operation::Index;
using operation::Store;
using operation::User;

// Store id carried by every catalog key.
inline constexpr uint16_t kSystemCatalogStoreId = 1;
// The store of the server's user documents, ensured at every start.
inline constexpr uint16_t kSystemUsersStoreId = 2;
inline constexpr std::string_view kSystemUsersStoreNs = "sysusers";
inline constexpr std::string_view kSystemUsersStoreDescription = "System user accounts";
// Namespaces with this prefix are reserved for the server.
inline constexpr std::string_view kSystemNsPrefix = "sys";
// First store id handed out by createStore.
inline constexpr uint16_t kUserStoreStartId = 101;
// Store ids are handed out once each, rising, from kUserStoreStartId to
// kLastStoreId. The last kAdminStoreIds of them are kept for users with the
// admin role, so that other users making stores never leave the owner
// without: the others' stores stop at kLastUserStoreId.
inline constexpr uint32_t kLastStoreId = 0xFFFF;
inline constexpr uint32_t kAdminStoreIds = 4096;
inline constexpr uint32_t kLastUserStoreId = kLastStoreId - kAdminStoreIds;
// Bounds on a new store's name and description, in bytes. Together they
// keep the List of every store a server can hold (one per 16-bit id) within
// the default reply limit of 16 MiB: a store's entry in the listing takes
// kListEntryOverhead bytes besides its name and description.
inline constexpr size_t kMaxStoreNameLength = 64;
inline constexpr size_t kMaxDescriptionLength = 64;
inline constexpr size_t kListEntryOverhead = 102;
static_assert((kLastStoreId + 1) * (kListEntryOverhead + kMaxStoreNameLength +
                                    kMaxDescriptionLength) +
                      64 <=
                  16 * 1024 * 1024,
              "the List of every store must fit the default reply limit");
// Name of the system index file (without ".idx").
inline constexpr std::string_view kSystemIndexName = "system.catalog";

// The catalog key of a record of `type` named `name` (layout above).
u128 catalogKey(DocType type, std::string_view name);

// The document type of a catalog key (bits 104..111), or nothing when it is
// not one the catalog accepts (2, 3, 5, 6, 7, 8, 9).
std::optional<DocType> catalogDocTypeFromInt(uint8_t value);

// Wall clock in Unix milliseconds.
using Clock = std::function<int64_t()>;

class Catalog {
 public:
  using SystemIndex = bptree::Index<u128, uint64_t>;

  // An empty catalog writing through `wal`, `system_vlog` and
  // `system_index`, which must outlive it. `marker` is the system index's
  // dirty marker (see index_rebuild.h); `now` stamps records (the wall clock
  // when empty).
  Catalog(durability::write_ahead_log::WriteAheadLog& wal, vlog::ValueLog& system_vlog,
          SystemIndex& system_index, index_rebuild::DirtyMarker marker, Clock now = {});
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // ---- start-up -------------------------------------------------------------

  // Rebuilds the maps from the live entries the system index names.
  // Unreadable, retired or undecodable entries are skipped with a warning.
  // Fails only with the errors of the index walk.
  [[nodiscard]] utils::Result<void> loadFromVlog();
  // Creates the store "sysusers" (store id 2) unless it exists.
  [[nodiscard]] utils::Result<void> ensureSystemStores();
  // Raises the next store id to at least `floor` (ids already used by
  // documents that outlived their store must not be handed out again).
  void raiseNextStoreId(uint32_t floor);
  uint32_t nextStoreId() const { return next_store_id_; }
  // Called by createStore with the next store id once it has picked an id,
  // before the store's record reaches the log: it makes that floor durable,
  // so that no restart hands the id out again. Its failure refuses the
  // creation. Empty: nothing is called.
  using StoreIdFloorFn = std::function<utils::Result<void>(uint32_t next_store_id)>;
  void setStoreIdFloorKeeper(StoreIdFloorFn keep) { keep_store_id_floor_ = std::move(keep); }

  // ---- stores ---------------------------------------------------------------

  // Creates a store with the next store id, or returns the existing store of
  // that name unchanged. A new store's id is at most `last_id`
  // (kLastUserStoreId for users without the admin role, kLastStoreId for
  // admins). Fails with InvalidNamespace for a name longer than
  // kMaxStoreNameLength, ValueTooLarge for a description longer than
  // kMaxDescriptionLength, StoreLimitReached when no id up to `last_id` is
  // left, KeyAlreadyExists when another store's name has the same catalog
  // key, or the errors of the log, value log and index (and of the store-id
  // floor's keeper). A refusal writes nothing; a creation that fails before
  // its record reached the log takes no store id.
  [[nodiscard]] utils::Result<const Store*> createStore(
      std::string_view ns, std::optional<std::string_view> description,
      uint32_t last_id = kLastUserStoreId);
  // As createStore with a chosen id and without the bounds (the command
  // node's change and the server's own stores); raises the next store id
  // past it.
  [[nodiscard]] utils::Result<const Store*> createStoreWithId(
      std::string_view ns, std::optional<std::string_view> description, uint16_t store_id);
  // StoreNotFound when the system index has no such record.
  [[nodiscard]] utils::Result<void> dropStore(std::string_view ns);
  // Rewrites the store's record with the status deleting, durable as any
  // change (the first step of dropping it: a store marked so takes no
  // write, and its id stays taken until its record is dropped). A store
  // marked already is left as it is. StoreNotFound when there is none.
  [[nodiscard]] utils::Result<void> markStoreDeleting(std::string_view ns);
  const Store* getStore(std::string_view ns) const;
  const Store* findStoreByNamespace(std::string_view ns) const { return getStore(ns); }
  const Store* getStoreById(uint16_t store_id) const;
  std::vector<const Store*> listStores() const;

  // ---- indexes --------------------------------------------------------------

  // Records a secondary index with `status`, or returns the existing record
  // of that name. Errors as createStore (without Overflow).
  [[nodiscard]] utils::Result<const Index*> createIndexForStore(
      uint16_t store_id, std::string_view ns, std::string_view field, FieldType field_type,
      bool unique, std::string_view index_path,
      operation::IndexStatus status = operation::IndexStatus::ready);
  // Rewrites the index's record with the status ready, durable as any
  // change (the last step of its build). A ready index is left as it is.
  // IndexNotFound when there is none.
  [[nodiscard]] utils::Result<void> markIndexReady(std::string_view ns);
  // IndexNotFound when the system index has no such record.
  [[nodiscard]] utils::Result<void> dropIndex(std::string_view ns);
  // The store's index records in the order they were added, or null.
  const std::vector<const Index*>* getIndexesByStoreId(uint16_t store_id) const;
  // The index records whose store has the namespace `store_ns`.
  std::vector<const Index*> getIndexesForStore(std::string_view store_ns) const;
  std::vector<const Index*> listIndexes() const;
  const Index* getIndex(std::string_view ns) const;

  // ---- users ----------------------------------------------------------------

  // Records a user, or returns the existing record of that name unchanged.
  [[nodiscard]] utils::Result<const User*> createUser(std::string_view username,
                                                      std::string_view password_hash, uint8_t role);
  // Rewrite a user's credential text or role. The new record is made
  // durable first; the in-memory record changes only when that succeeded.
  // UserNotFound when the user is not in the maps or not in the index.
  [[nodiscard]] utils::Result<void> updateUserPassword(std::string_view username,
                                                       std::string_view password_hash);
  [[nodiscard]] utils::Result<void> updateUserRole(std::string_view username, uint8_t role);
  [[nodiscard]] utils::Result<void> dropUser(std::string_view username);
  const User* getUser(std::string_view username) const;
  std::vector<const User*> listUsers() const;

  // ---- backups --------------------------------------------------------------

  [[nodiscard]] utils::Result<const Backup*> createBackup(std::string_view name,
                                                          std::string_view backup_path,
                                                          uint64_t size_bytes);
  // Deletes the backup file of a known record (a failure is only logged),
  // then the record. BackupNotFound when the index has no such record.
  [[nodiscard]] utils::Result<void> dropBackup(std::string_view name);
  const Backup* getBackup(std::string_view name) const;

  // ---- listings -------------------------------------------------------------

  // One BSON document whose only element is an array named "stores",
  // "indexes", "users" or "backups" of the records' documents (keys "0",
  // "1", ...), in map order. Stores and indexes may be filtered by a
  // namespace prefix (byte comparison; empty keeps all). Fails with the
  // encoder's errors only.
  [[nodiscard]] utils::Result<std::string> listStoresBson(
      std::optional<std::string_view> prefix = std::nullopt) const;
  [[nodiscard]] utils::Result<std::string> listIndexesBson(
      std::optional<std::string_view> prefix = std::nullopt) const;
  [[nodiscard]] utils::Result<std::string> listUsersBson() const;
  [[nodiscard]] utils::Result<std::string> listBackupsBson() const;

  // ---- recovery -------------------------------------------------------------

  // Adds the record encoded in `doc` to the maps unless one of that name
  // exists (which is kept). Types Schedule, Service and Sequence are
  // ignored. Fails with the decoder's errors.
  [[nodiscard]] utils::Result<void> applyEntryToMaps(DocType type, std::string_view doc);
  // Removes the record of `type` whose catalog key is `key`, if any.
  void removeFromMapsByKey(DocType type, u128 key);
  // Applies one write-ahead-log record of the catalog's store to the system
  // value log, the system index and the maps. Returns false when the record
  // was skipped (already stored, unknown type or kind). Fails with the
  // errors of the value log and the index.
  [[nodiscard]] utils::Result<bool> applyRecovery(const ::common::common::LogRecord& record);
  // Makes what applyRecovery wrote durable (system value log and index) and
  // clears the dirty marker.
  [[nodiscard]] utils::Result<void> finishRecovery();

  // Empties every map; the next store id goes back to 101.
  void clearMaps();

  size_t storeCount() const { return stores_.size(); }
  size_t indexCount() const { return indexes_.size(); }
  size_t userCount() const { return users_.size(); }
  size_t backupCount() const { return backups_.size(); }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename R>
  using NameMap = std::unordered_map<std::string, std::unique_ptr<R>, NameHash, std::equal_to<>>;

  // Log lines of one kind of change, for the flush failures it reports.
  struct FlushMessages {
    const char* vlog;
    const char* index;
  };

  // Makes a new record durable: refuses a taken catalog key, logs and
  // syncs the WAL record, posts the document and enters it in the index.
  [[nodiscard]] utils::Result<void> persistNew(DocType type, std::string_view name,
                                               std::string_view doc, int64_t ts,
                                               const FlushMessages& msgs);
  // Rewrites the stored record `rec` of `type` named `name`; `not_found`
  // when the index has no key for it.
  template <typename R>
  [[nodiscard]] utils::Result<void> persistRewrite(DocType type, std::string_view name,
                                                   const R& rec, utils::Error not_found,
                                                   const FlushMessages& msgs);
  // Retires the stored record of `name`; `not_found` when the index has no
  // key for it.
  [[nodiscard]] utils::Result<void> persistDrop(DocType type, std::string_view name,
                                                utils::Error not_found, const char* index_msg);
  [[nodiscard]] utils::Result<void> flushSystem(const FlushMessages& msgs, bool with_vlog);
  [[nodiscard]] utils::Result<uint64_t> appendWal(u128 key, std::string_view doc, int64_t ts,
                                                  ::common::common::OpKind kind);
  // Builds a record with `fill`, stamps it, makes it durable and hands it
  // to `insert` for the maps.
  template <typename R, typename Fill, typename Insert>
  [[nodiscard]] utils::Result<const R*> createRecord(DocType type, std::string_view name,
                                                     const FlushMessages& msgs, Fill&& fill,
                                                     Insert&& insert);
  [[nodiscard]] utils::Result<const Store*> addStore(std::string_view ns,
                                                     std::optional<std::string_view> description,
                                                     uint16_t store_id, bool raise_next);
  // Enters a store in the maps. A description longer than
  // kMaxDescriptionLength (written by an earlier version, or shipped by a
  // command node) is kept in memory cut to that bound, with a warning; the
  // stored record is left whole.
  void insertStore(std::unique_ptr<Store> store);
  void insertIndex(std::unique_ptr<Index> index);
  void eraseStore(std::string_view ns);
  void eraseIndex(std::string_view ns);
  int64_t now() const;

  durability::write_ahead_log::WriteAheadLog& wal_;
  vlog::ValueLog& system_vlog_;
  SystemIndex& system_index_;
  index_rebuild::DirtyMarker marker_;
  Clock now_;

  NameMap<Store> stores_;
  std::unordered_map<uint16_t, Store*> stores_by_id_;
  NameMap<Index> indexes_;
  std::unordered_map<uint16_t, std::vector<const Index*>> indexes_by_store_;
  NameMap<User> users_;
  NameMap<Backup> backups_;
  // Kept wider than a store id so that running out is detectable.
  uint32_t next_store_id_ = kUserStoreStartId;
  StoreIdFloorFn keep_store_id_floor_;
  // Records this catalog appended to the log: a failed creation took its
  // store id for good only when its record got there.
  uint64_t records_logged_ = 0;
};

}  // namespace storage::catalog
