/*
 * Keeps store, index, user and backup records in name-keyed maps and writes each change through a
 * write-ahead log, a value log and a B+tree index, in that order. Creations pass through
 * createRecord and persistNew, changes to a stored record through persistRewrite, drops through
 * persistDrop; the maps follow once those succeed. At start-up loadFromVlog fills the maps from
 * the index, applyRecovery brings in logged records the store lacks, and finishRecovery flushes
 * and clears the dirty marker. The key shared by the three is a hash of the name, so code holding
 * just a key must search the maps.
 */
#include "db/src/storage/catalog.h"

#include <algorithm>
#include <cinttypes>

#include "db/src/common/file_io.h"
#include "db/src/storage/key_util.h"
#include "lib/bson/decoder.h"
#include "lib/bson/encoder.h"
#include "lib/utils/hash.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"

namespace storage::catalog {

using ::common::common::LogRecord;
using ::common::common::OpKind;
using ::common::common::VlogEntry;
using utils::Error;
using utils::Result;
using utils::fail;

namespace {

constexpr std::string_view kScope = "catalog";

// Flush failures of each kind of change, as the log reports them.
constexpr const char* kSpaceVlogMsg = "Failed to flush system vlog after creating space: ";
// Also logged for index and backup changes, new users and recovery, so the word "space" in a log
// line does not tell which kind of record was involved.
constexpr const char* kSpaceIndexMsg = "Failed to flush system index after creating space: ";

// Serves both the single records written to the logs and the list wrappers below, so a listing
// nests the same per-record encoding that is stored.
template <typename R>
Result<std::string> encodeRecord(const R& rec) {
  bson::Encoder enc;
  return enc.encode(rec);
}

template <typename R>
Result<R> decodeRecord(std::string_view doc) {
  bson::decoder::Decoder dec(doc);
  return dec.template decode<R>();
}

// The one-element documents the listings return.
struct StoreList {
  std::vector<Store> stores;
  // The string is the element name a reader of the listing sees, so renaming it changes the reply
  // format even though the C++ member stays the same.
  static constexpr auto bsonFields() {
    return std::make_tuple(bson::field("stores", &StoreList::stores));
  }
};
struct IndexList {
  std::vector<Index> indexes;
  static constexpr auto bsonFields() {
    return std::make_tuple(bson::field("indexes", &IndexList::indexes));
  }
};
struct UserList {
  std::vector<User> users;
  static constexpr auto bsonFields() {
    return std::make_tuple(bson::field("users", &UserList::users));
  }
};
struct BackupList {
  std::vector<Backup> backups;
  static constexpr auto bsonFields() {
    return std::make_tuple(bson::field("backups", &BackupList::backups));
  }
};

// A missing prefix and an empty one both keep every name, since each string starts with the empty
// string.
bool hasPrefix(std::string_view ns, std::optional<std::string_view> prefix) {
  return !prefix || ns.starts_with(*prefix);
}

// The length of the longest prefix of `text` of at most `max` bytes that
// does not end inside a UTF-8 sequence.
size_t utf8Prefix(std::string_view text, size_t max) {
  // Returning here also guarantees that text[n] below is in range: past this point max is a valid
  // index.
  if (text.size() <= max) return text.size();
  // Looks at the first byte that would be cut off and steps back while it is a continuation byte
  // (10xxxxxx). With max 64 and a three-byte character at bytes 62 to 64, bytes 64 and 63 are
  // continuations and 62 is the lead byte, so 62 is returned and the character is dropped whole.
  size_t n = max;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

// The type has a byte of its own, so a store and an index of the same name get different keys. For
// a Store (2) the high word is 0x00010200 followed by the 32 mixed bits. Those bits come from the
// same hash, so they add no protection against two names with equal hashes; persistNew handles
// that case. Index entries and log records carry the key, so a changed layout would no longer find
// them.
u128 catalogKey(DocType type, std::string_view name) {
  const uint64_t h = utils::hash::fnv1a64(name);
  const uint64_t mixed = static_cast<uint32_t>(h) ^ 0xCAFEBABEu;
  const uint64_t hi = uint64_t{kSystemCatalogStoreId} << 48 |
                      uint64_t{static_cast<uint8_t>(type)} << 40 | mixed;
  return static_cast<u128>(hi) << 64 | h;
}

std::optional<DocType> catalogDocTypeFromInt(uint8_t value) {
  switch (value) {
    // 0, 1, 4 and values from 10 up are refused, which keeps keys of unknown kinds from being cast
    // to a DocType. 7, 8 and 9 pass, but applyEntryToMaps ignores them.
    case 2: case 3: case 5: case 6: case 7: case 8: case 9:
      return static_cast<DocType>(value);
    default:
      return std::nullopt;
  }
}

Catalog::Catalog(durability::write_ahead_log::WriteAheadLog& wal, vlog::ValueLog& system_vlog,
                 SystemIndex& system_index, index_rebuild::DirtyMarker marker, Clock now)
    : wal_(wal),
      system_vlog_(system_vlog),
      system_index_(system_index),
      marker_(std::move(marker)),
      now_(std::move(now)) {}

int64_t Catalog::now() const { return now_ ? now_() : utils::time::nowMillis(); }

// ---- persistence -------------------------------------------------------------

Result<uint64_t> Catalog::appendWal(u128 key, std::string_view doc, int64_t ts, OpKind kind) {
  const uint64_t lsn = wal_.incrementLSN();
  ORV_TRY(wal_.append(LogRecord{key, lsn, doc, ts, kind}));
  // Counted between append and flush on purpose: when the flush fails the record may still be in
  // the log, and createStore must then treat its store id as taken.
  ++records_logged_;
  ORV_TRY(wal_.flush());
  return lsn;
}

// The value log is flushed before the index, so a flushed index entry does not name a document
// that is still unflushed. A failure of either returns early and leaves the dirty marker set,
// which makes the next start rebuild the index.
Result<void> Catalog::flushSystem(const FlushMessages& msgs, bool with_vlog) {
  if (with_vlog) {
    if (auto r = system_vlog_.flush(); !r) {
      utils::log::error(kScope, "%s%s", msgs.vlog, utils::log::errorText(r.error()));
      return r;
    }
  }
  if (auto r = system_index_.flush(); !r) {
    utils::log::error(kScope, "%s%s", msgs.index, utils::log::errorText(r.error()));
    return r;
  }
  // A marker that cannot be removed only costs a rebuild at the next start.
  (void)marker_.clear();
  return {};
}

// The caller has already missed the name in the maps, so a key found in the index here belongs to
// a record the maps do not show under that name. The document view must stay valid for the whole
// call, as both the log record and the value-log entry refer to it.
Result<void> Catalog::persistNew(DocType type, std::string_view name, std::string_view doc,
                                 int64_t ts, const FlushMessages& msgs) {
  const u128 key = catalogKey(type, name);
  // Another name with the same hash would overwrite that record's entry:
  // refuse before anything reaches the log.
  auto taken = system_index_.search(key);
  if (!taken) return fail(taken.error());
  if (*taken) {
    utils::log::warn(kScope, "catalog key of %s is already taken by another record",
                     utils::log::quoted(name).c_str());
    return fail(Error::KeyAlreadyExists);
  }
  // From here on an error does not mean the record is gone: once logged, it can still be added by
  // applyRecovery after a restart, while the maps of the running process do not show it.
  auto lsn = appendWal(key, doc, ts, OpKind::Insert);
  if (!lsn) return fail(lsn.error());
  // Set before the value log and index are touched; each error return below leaves it in place,
  // and flushSystem removes it after the last flush.
  ORV_TRY(marker_.set());
  auto offset = system_vlog_.post(VlogEntry{key, *lsn, doc, ts, false, nullptr});
  if (!offset) return fail(offset.error());
  ORV_TRY(system_index_.insert(key, *offset));
  return flushSystem(msgs, true);
}

template <typename R>
Result<void> Catalog::persistRewrite(DocType type, std::string_view name, const R& rec,
                                     Error not_found, const FlushMessages& msgs) {
  const u128 key = catalogKey(type, name);
  auto found = system_index_.search(key);
  if (!found) return fail(found.error());
  if (!*found) return fail(not_found);
  // Copied out because the old offset is needed to retire the entry before the index is changed.
  const uint64_t old_offset = **found;
  auto doc = encodeRecord(rec);
  if (!doc) return fail(doc.error());
  const int64_t ts = now();
  auto lsn = appendWal(key, *doc, ts, OpKind::Insert);
  if (!lsn) return fail(lsn.error());
  ORV_TRY(marker_.set());
  // Until the update below, the index names a retired entry. A stop in between is covered by
  // applyRecovery, which lets a logged Insert replace a tombstone whatever its sequence number.
  auto retired = system_vlog_.del(old_offset);
  if (!retired) return fail(retired.error());
  auto offset = system_vlog_.post(VlogEntry{key, *lsn, *doc, ts, false, nullptr});
  if (!offset) return fail(offset.error());
  ORV_TRY(system_index_.update(key, *offset));
  return flushSystem(msgs, true);
}

// Relies on the index and not on the maps, so a record that loadFromVlog skipped as undecodable
// can still be dropped. The caller removes the map entry afterwards.
Result<void> Catalog::persistDrop(DocType type, std::string_view name, Error not_found,
                                  const char* index_msg) {
  const u128 key = catalogKey(type, name);
  auto found = system_index_.search(key);
  if (!found) return fail(found.error());
  if (!*found) return fail(not_found);
  const uint64_t offset = **found;
  // The removal record names what it removes (its key is only a hash): a
  // command node that crashed before replication took the removal ships it
  // again from this record.
  auto lsn = appendWal(key, name, now(), OpKind::Delete);
  if (!lsn) return fail(lsn.error());
  ORV_TRY(marker_.set());
  // If the process stops after this tombstone but before the index deletion, the key still leads
  // to a retired entry; the Delete branch of applyRecovery finishes that case.
  auto retired = system_vlog_.del(offset);
  if (!retired) return fail(retired.error());
  ORV_TRY(system_index_.del(key));
  // The tombstone was written in place and synced; only the index needs a
  // flush.
  return flushSystem(FlushMessages{nullptr, index_msg}, false);
}

template <typename R, typename Fill, typename Insert>
Result<const R*> Catalog::createRecord(DocType type, std::string_view name,
                                       const FlushMessages& msgs, Fill&& fill, Insert&& insert) {
  auto rec = std::make_unique<R>();
  const int64_t ts = now();
  fill(*rec);
  rec->created_at = ts;
  auto doc = encodeRecord(*rec);
  if (!doc) return fail(doc.error());
  ORV_TRY(persistNew(type, name, *doc, ts, msgs));
  // Taken before the unique_ptr is moved away; the record stays at the same heap address, so the
  // pointer remains valid once the map owns it.
  const R* out = rec.get();
  insert(std::move(rec));
  return out;
}

// ---- map upkeep ----------------------------------------------------------------

void Catalog::insertStore(std::unique_ptr<Store> store) {
  if (store->description && store->description->size() > kMaxDescriptionLength) {
    utils::log::warn(kScope,
                     "store %s: its description of %zu bytes is kept in memory (and listed) cut "
                     "to %zu bytes; the stored record is left whole",
                     utils::log::quoted(store->ns).c_str(), store->description->size(),
                     kMaxDescriptionLength);
    store->description->resize(utf8Prefix(*store->description, kMaxDescriptionLength));
    store->description->shrink_to_fit();
  }
  stores_by_id_[store->store_id] = store.get();
  // Copied first because the next line gives up ownership of the record that holds the name.
  std::string name = store->ns;
  stores_.emplace(std::move(name), std::move(store));
}

// As with insertStore, the name must be new, or the pointer pushed into the per-store list would
// outlive its record.
void Catalog::insertIndex(std::unique_ptr<Index> index) {
  indexes_by_store_[index->store_id].push_back(index.get());
  std::string name = index->ns;
  indexes_.emplace(std::move(name), std::move(index));
}

void Catalog::eraseStore(std::string_view ns) {
  auto it = stores_.find(ns);
  if (it == stores_.end()) return;
  auto by_id = stores_by_id_.find(it->second->store_id);
  // The id entry goes only if it points at this very store. createStoreWithId does not check for a
  // used id, so if stores a and b both have id 500 and b came last, the entry points to b and must
  // survive the removal of a.
  if (by_id != stores_by_id_.end() && by_id->second == it->second.get()) stores_by_id_.erase(by_id);
  stores_.erase(it);
}

void Catalog::eraseIndex(std::string_view ns) {
  auto it = indexes_.find(ns);
  if (it == indexes_.end()) return;
  auto list = indexes_by_store_.find(it->second->store_id);
  if (list != indexes_by_store_.end()) {
    auto& v = list->second;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == it->second.get()) {
        // The last pointer fills the gap, so removing a from [a, b, c] leaves [c, b]. The pointer
        // has to leave the list before indexes_ frees the record below.
        v[i] = v.back();
        v.pop_back();
        break;
      }
    }
  }
  indexes_.erase(it);
}

// The maps of raw pointers are emptied together with the owning ones, so no pointer to a freed
// record stays behind. The next store id falls back too, which discards a floor raised earlier;
// raiseNextStoreId therefore has to be called after loadFromVlog, not before.
void Catalog::clearMaps() {
  stores_by_id_.clear();
  stores_.clear();
  next_store_id_ = kUserStoreStartId;
  indexes_by_store_.clear();
  indexes_.clear();
  users_.clear();
  backups_.clear();
}

void Catalog::raiseNextStoreId(uint32_t floor) {
  // Moves upwards only. Store id 2 gives floor 3 and changes nothing at the start value 101; id
  // 65535 gives 65536, after which createStore answers StoreLimitReached.
  if (floor > next_store_id_) next_store_id_ = floor;
}

// ---- start-up ------------------------------------------------------------------

Result<void> Catalog::loadFromVlog() {
  clearMaps();
  auto it = system_index_.iterator();
  if (!it) return fail(it.error());
  while (true) {
    auto cell = it->next();
    if (!cell) return fail(cell.error());
    // The outer result reports a walk error; an empty optional inside it marks the end of the
    // index.
    if (!*cell) break;
    auto kv = SystemIndex::decodeCell(**cell);
    if (!kv) continue;
    const auto [key, offset] = *kv;
    auto entry = system_vlog_.get(offset);
    if (!entry) {
      utils::log::warn(kScope, "loadFromVlog: failed to read at offset %" PRIu64 ": %s", offset,
                       utils::log::errorText(entry.error()));
      continue;
    }
    // The index can still name a retired entry when a drop or rewrite stopped between the
    // tombstone and the index change.
    if (entry->tombstone) continue;
    // The shift leaves the catalog's store id above the type byte, and the cast removes it: a User
    // key gives 0x000105, which becomes 5.
    const uint8_t raw_type = static_cast<uint8_t>(key >> 104);
    auto type = catalogDocTypeFromInt(raw_type);
    if (!type) {
      utils::log::warn(kScope, "loadFromVlog: unknown doc_type %u for key %s", raw_type,
                       key_util::toDecimal(key).c_str());
      continue;
    }
    if (auto r = applyEntryToMaps(*type, entry->value); !r) {
      utils::log::warn(kScope, "loadFromVlog: decode error for doc_type %u: %s", raw_type,
                       utils::log::errorText(r.error()));
    }
  }
  utils::log::info(kScope, "Loaded Catalogue: Stores=%zu Indexes=%zu Users=%zu Backups=%zu",
                   stores_.size(), indexes_.size(), users_.size(), backups_.size());
  return {};
}

// Has to follow loadFromVlog. With empty maps an already stored "sysusers" would be missed by
// getStore, and the creation would then fail with KeyAlreadyExists because its key is in the
// index.
Result<void> Catalog::ensureSystemStores() {
  auto r = createStoreWithId(kSystemUsersStoreNs, kSystemUsersStoreDescription,
                             kSystemUsersStoreId);
  if (!r) return fail(r.error());
  return {};
}

// ---- stores --------------------------------------------------------------------

Result<const Store*> Catalog::addStore(std::string_view ns,
                                       std::optional<std::string_view> description,
                                       uint16_t store_id, bool raise_next) {
  auto out = createRecord<Store>(
      DocType::Store, ns,
      FlushMessages{"Failed to flush system vlog after creating store: ",
                    "Failed to flush system index after creating store: "},
      [&](Store& rec) {
        // A count taken at creation, before this store is in the map. Lookups use ns and store_id,
        // not this field.
        rec.id = static_cast<uint16_t>(stores_.size());
        rec.store_id = store_id;
        rec.ns = std::string(ns);
        if (description) rec.description = std::string(*description);
        rec.status = operation::StoreStatus::active;
      },
      [&](std::unique_ptr<Store> rec) { insertStore(std::move(rec)); });
  // Raised after success only. The sum is done in 32 bits so that id 65535 yields 65536 and does
  // not wrap to 0.
  if (out && raise_next) raiseNextStoreId(uint32_t{store_id} + 1);
  return out;
}

Result<const Store*> Catalog::createStore(std::string_view ns,
                                          std::optional<std::string_view> description,
                                          uint32_t last_id) {
  // Comes before the length checks, so an existing store with a longer name or description, made
  // through createStoreWithId, is still returned.
  if (const Store* s = getStore(ns)) return s;
  if (ns.size() > kMaxStoreNameLength) return fail(Error::InvalidNamespace);
  if (description && description->size() > kMaxDescriptionLength) {
    return fail(Error::ValueTooLarge);
  }
  // The cap keeps every id tried below within 16 bits, so the casts to uint16_t lose nothing.
  last_id = std::min(last_id, kLastStoreId);
  // An id still held by a store (one made with a chosen id) is skipped.
  // The next id never goes back to a dropped store's: its documents, log
  // records, backups and a query node behind may still carry it.
  uint32_t id = next_store_id_;
  while (id <= last_id && stores_by_id_.contains(static_cast<uint16_t>(id))) ++id;
  if (id > last_id) return fail(Error::StoreLimitReached);
  if (keep_store_id_floor_) ORV_TRY(keep_store_id_floor_(id + 1));
  // Taken even when the creation fails once its record reached the log,
  // which may keep it; a refusal before that (a log that refuses writes
  // after a failed sync) takes none, however often it is asked.
  const uint64_t logged_before = records_logged_;
  next_store_id_ = id + 1;
  auto added = addStore(ns, description, static_cast<uint16_t>(id), false);
  // Goes back to the id just tried, 103 in the example, not to the value before the skip. The
  // floor already given to the keeper is not withdrawn.
  if (!added && records_logged_ == logged_before) next_store_id_ = id;
  return added;
}

Result<const Store*> Catalog::createStoreWithId(std::string_view ns,
                                                std::optional<std::string_view> description,
                                                uint16_t store_id) {
  if (const Store* s = getStore(ns)) return s;
  return addStore(ns, description, store_id, true);
}

// The store's index records are not touched here; they stay in indexes_ and indexes_by_store_
// until dropIndex is called for each.
Result<void> Catalog::dropStore(std::string_view ns) {
  ORV_TRY(persistDrop(DocType::Store, ns, Error::StoreNotFound,
                      "Failed to flush system index after dropping store: "));
  eraseStore(ns);
  return {};
}

Result<void> Catalog::markStoreDeleting(std::string_view ns) {
  auto it = stores_.find(ns);
  if (it == stores_.end()) return fail(Error::StoreNotFound);
  // A repeated call writes no second log record. As the status in memory changes only after
  // persistRewrite succeeds, a failed call can be repeated and will write again.
  if (it->second->status == operation::StoreStatus::deleting) return {};
  Store changed = *it->second;
  changed.status = operation::StoreStatus::deleting;
  ORV_TRY(persistRewrite(DocType::Store, ns, changed, Error::StoreNotFound,
                         FlushMessages{"Failed to flush system vlog after marking store: ",
                                       "Failed to flush system index after marking store: "}));
  it->second->status = operation::StoreStatus::deleting;
  return {};
}

const Store* Catalog::getStore(std::string_view ns) const {
  auto it = stores_.find(ns);
  return it == stores_.end() ? nullptr : it->second.get();
}

const Store* Catalog::getStoreById(uint16_t store_id) const {
  auto it = stores_by_id_.find(store_id);
  return it == stores_by_id_.end() ? nullptr : it->second;
}

// ---- indexes -------------------------------------------------------------------

Result<const Index*> Catalog::createIndexForStore(uint16_t store_id, std::string_view ns,
                                                  std::string_view field, FieldType field_type,
                                                  bool unique, std::string_view index_path,
                                                  operation::IndexStatus status) {
  // The name alone decides: an existing record is returned even if its store, field or status
  // differs from the arguments, so a caller that cares must compare them.
  if (const Index* i = getIndex(ns)) return i;
  return createRecord<Index>(
      DocType::Index, ns, FlushMessages{kSpaceVlogMsg, kSpaceIndexMsg},
      [&](Index& rec) {
        rec.id = static_cast<uint16_t>(indexes_.size() + 1);
        rec.store_id = store_id;
        rec.ns = std::string(ns);
        rec.field = std::string(field);
        rec.field_type = field_type;
        rec.unique = unique;
        rec.index_path = std::string(index_path);
        rec.status = status;
      },
      [&](std::unique_ptr<Index> rec) { insertIndex(std::move(rec)); });
}

Result<void> Catalog::markIndexReady(std::string_view ns) {
  auto it = indexes_.find(ns);
  if (it == indexes_.end()) return fail(Error::IndexNotFound);
  if (it->second->status == operation::IndexStatus::ready) return {};
  // Works on a copy, so readers keep seeing the old status if the rewrite fails.
  Index changed = *it->second;
  changed.status = operation::IndexStatus::ready;
  ORV_TRY(persistRewrite(DocType::Index, ns, changed, Error::IndexNotFound,
                         FlushMessages{"Failed to flush system vlog after marking index: ",
                                       "Failed to flush system index after marking index: "}));
  it->second->status = operation::IndexStatus::ready;
  return {};
}

Result<void> Catalog::dropIndex(std::string_view ns) {
  ORV_TRY(persistDrop(DocType::Index, ns, Error::IndexNotFound, kSpaceIndexMsg));
  eraseIndex(ns);
  return {};
}

const Index* Catalog::getIndex(std::string_view ns) const {
  auto it = indexes_.find(ns);
  return it == indexes_.end() ? nullptr : it->second.get();
}

// Points at the live list, which later insertIndex and eraseIndex calls change. Removing a store's
// last index leaves an empty list behind, so callers must handle both null and empty.
const std::vector<const Index*>* Catalog::getIndexesByStoreId(uint16_t store_id) const {
  auto it = indexes_by_store_.find(store_id);
  return it == indexes_by_store_.end() ? nullptr : &it->second;
}

// Goes through every index and resolves its store by id, so index records whose store has been
// dropped are left out.
std::vector<const Index*> Catalog::getIndexesForStore(std::string_view store_ns) const {
  std::vector<const Index*> out;
  for (const auto& [name, index] : indexes_) {
    const Store* s = getStoreById(index->store_id);
    if (s != nullptr && s->ns == store_ns) out.push_back(index.get());
  }
  return out;
}

std::vector<const Store*> Catalog::listStores() const {
  std::vector<const Store*> out;
  out.reserve(stores_.size());
  for (const auto& [name, store] : stores_) out.push_back(store.get());
  return out;
}

std::vector<const Index*> Catalog::listIndexes() const {
  std::vector<const Index*> out;
  out.reserve(indexes_.size());
  for (const auto& [name, index] : indexes_) out.push_back(index.get());
  return out;
}

// ---- users ---------------------------------------------------------------------

Result<const User*> Catalog::createUser(std::string_view username, std::string_view password_hash,
                                        uint8_t role) {
  // An existing user comes back with its old password hash and role; the arguments are ignored and
  // the result does not tell the two cases apart. Changes go through the update methods.
  if (const User* u = getUser(username)) return u;
  return createRecord<User>(
      DocType::User, username,
      FlushMessages{"Failed to flush system vlog after creating user: ", kSpaceIndexMsg},
      [&](User& rec) {
        rec.id = static_cast<uint16_t>(users_.size());
        rec.username = std::string(username);
        rec.password_hash = std::string(password_hash);
        rec.role = role;
      },
      [&](std::unique_ptr<User> rec) { users_.emplace(std::string(username), std::move(rec)); });
}

Result<void> Catalog::updateUserPassword(std::string_view username, std::string_view password_hash) {
  auto it = users_.find(username);
  if (it == users_.end()) return fail(Error::UserNotFound);
  // The copy is made durable first and then assigned into the existing object, so User pointers
  // handed out earlier stay valid and show the new value. The iterator survives because
  // persistRewrite does not touch the maps.
  User changed = *it->second;
  changed.password_hash = std::string(password_hash);
  ORV_TRY(persistRewrite(DocType::User, username, changed, Error::UserNotFound,
                         FlushMessages{"Failed to flush system vlog after updating user: ",
                                       "Failed to flush system index after updating user: "}));
  *it->second = std::move(changed);
  return {};
}

Result<void> Catalog::updateUserRole(std::string_view username, uint8_t role) {
  auto it = users_.find(username);
  if (it == users_.end()) return fail(Error::UserNotFound);
  User changed = *it->second;
  changed.role = role;
  ORV_TRY(persistRewrite(DocType::User, username, changed, Error::UserNotFound,
                         FlushMessages{"Failed to flush system vlog after updating user role: ",
                                       "Failed to flush system index after updating user role: "}));
  *it->second = std::move(changed);
  return {};
}

Result<void> Catalog::dropUser(std::string_view username) {
  ORV_TRY(persistDrop(DocType::User, username, Error::UserNotFound,
                      "Failed to flush system index after dropping user: "));
  // The user may be missing from the map although the index had it, for example when its document
  // could not be decoded at load.
  if (auto it = users_.find(username); it != users_.end()) users_.erase(it);
  return {};
}

const User* Catalog::getUser(std::string_view username) const {
  auto it = users_.find(username);
  return it == users_.end() ? nullptr : it->second.get();
}

std::vector<const User*> Catalog::listUsers() const {
  std::vector<const User*> out;
  out.reserve(users_.size());
  for (const auto& [name, user] : users_) out.push_back(user.get());
  return out;
}

// ---- backups -------------------------------------------------------------------

Result<const Backup*> Catalog::createBackup(std::string_view name, std::string_view backup_path,
                                            uint64_t size_bytes) {
  // A second backup of the same name gets the first record back, with its old path and size.
  if (const Backup* b = getBackup(name)) return b;
  return createRecord<Backup>(
      DocType::Backup, name, FlushMessages{kSpaceVlogMsg, kSpaceIndexMsg},
      [&](Backup& rec) {
        rec.id = static_cast<uint16_t>(backups_.size());
        rec.name = std::string(name);
        rec.backup_path = std::string(backup_path);
        rec.size_bytes = size_bytes;
      },
      [&](std::unique_ptr<Backup> rec) { backups_.emplace(std::string(name), std::move(rec)); });
}

Result<void> Catalog::dropBackup(std::string_view name) {
  // Searched before the file is deleted, so an unknown name leaves the disk untouched; persistDrop
  // repeats the search for its own offset. Deleting the file before the record means that a
  // failure in between leaves a record that can be dropped again, not a file that no record names.
  auto found = system_index_.search(catalogKey(DocType::Backup, name));
  if (!found) return fail(found.error());
  if (!*found) return fail(Error::BackupNotFound);
  if (const Backup* b = getBackup(name)) {
    if (auto r = ::common::file_io::removeFile(b->backup_path); !r) {
      utils::log::warn(kScope, "Failed to delete backup file %s: %s", b->backup_path.c_str(),
                       utils::log::errorText(r.error()));
    }
  }
  ORV_TRY(persistDrop(DocType::Backup, name, Error::BackupNotFound, kSpaceIndexMsg));
  if (auto it = backups_.find(name); it != backups_.end()) backups_.erase(it);
  return {};
}

const Backup* Catalog::getBackup(std::string_view name) const {
  auto it = backups_.find(name);
  return it == backups_.end() ? nullptr : it->second.get();
}

// ---- listings ------------------------------------------------------------------

Result<std::string> Catalog::listStoresBson(std::optional<std::string_view> prefix) const {
  StoreList list;
  for (const auto& [ns, s] : stores_) {
    // The record is copied into the list, so a listing briefly holds a second copy of each
    // matching record besides the encoded text.
    if (hasPrefix(ns, prefix)) list.stores.push_back(*s);
  }
  return encodeRecord(list);
}

Result<std::string> Catalog::listIndexesBson(std::optional<std::string_view> prefix) const {
  IndexList list;
  for (const auto& [ns, i] : indexes_) {
    if (hasPrefix(ns, prefix)) list.indexes.push_back(*i);
  }
  return encodeRecord(list);
}

Result<std::string> Catalog::listUsersBson() const {
  UserList list;
  for (const auto& [name, u] : users_) list.users.push_back(*u);
  return encodeRecord(list);
}

Result<std::string> Catalog::listBackupsBson() const {
  BackupList list;
  for (const auto& [name, b] : backups_) list.backups.push_back(*b);
  return encodeRecord(list);
}

// ---- recovery ------------------------------------------------------------------

Result<void> Catalog::applyEntryToMaps(DocType type, std::string_view doc) {
  switch (type) {
    case DocType::Store: {
      auto rec = decodeRecord<Store>(doc);
      if (!rec) return fail(rec.error());
      if (stores_.contains(rec->ns)) return {};
      // Computed before the record is moved from, and in 32 bits so that the highest id does not
      // wrap.
      const uint32_t next = uint32_t{rec->store_id} + 1;
      insertStore(std::make_unique<Store>(std::move(*rec)));
      raiseNextStoreId(next);
      return {};
    }
    case DocType::Index: {
      auto rec = decodeRecord<Index>(doc);
      if (!rec) return fail(rec.error());
      if (indexes_.contains(rec->ns)) return {};
      insertIndex(std::make_unique<Index>(std::move(*rec)));
      return {};
    }
    case DocType::User: {
      auto rec = decodeRecord<User>(doc);
      if (!rec) return fail(rec.error());
      if (users_.contains(rec->username)) return {};
      // Copied in a separate step because the arguments of emplace may be evaluated in either
      // order, and the move into make_unique could otherwise empty the name first.
      std::string name = rec->username;
      users_.emplace(std::move(name), std::make_unique<User>(std::move(*rec)));
      return {};
    }
    case DocType::Backup: {
      auto rec = decodeRecord<Backup>(doc);
      if (!rec) return fail(rec.error());
      if (backups_.contains(rec->name)) return {};
      std::string name = rec->name;
      backups_.emplace(std::move(name), std::make_unique<Backup>(std::move(*rec)));
      return {};
    }
    default:
      // Kinds the catalog accepts in its store but never writes.
      return {};
  }
}

// The name cannot be recovered from its hash, so the key of each name is recomputed until one
// matches; the cost grows with the number of records of that type.
void Catalog::removeFromMapsByKey(DocType type, u128 key) {
  auto matches = [&](std::string_view name) { return catalogKey(type, name) == key; };
  switch (type) {
    case DocType::Store:
      for (const auto& [ns, s] : stores_) {
        // Passes a copy of the name, since the erased entry owns the original, and returns at once
        // because the loop's iterator is no longer valid.
        if (matches(ns)) return eraseStore(std::string(ns));
      }
      return;
    case DocType::Index:
      for (const auto& [ns, i] : indexes_) {
        if (matches(ns)) return eraseIndex(std::string(ns));
      }
      return;
    case DocType::User:
      for (auto it = users_.begin(); it != users_.end(); ++it) {
        if (matches(it->first)) {
          users_.erase(it);
          return;
        }
      }
      return;
    case DocType::Backup:
      for (auto it = backups_.begin(); it != backups_.end(); ++it) {
        if (matches(it->first)) {
          backups_.erase(it);
          return;
        }
      }
      return;
    default:
      return;
  }
}

// Records are expected in log order. Comparing sequence numbers makes a repeated replay harmless:
// with a stored entry at 40, an Insert at 40 is skipped and one at 41 replaces it. Writes here set
// the dirty marker and leave it set, so finishRecovery must follow the last record.
Result<bool> Catalog::applyRecovery(const LogRecord& record) {
  const uint8_t raw_type = static_cast<uint8_t>(record.key >> 104);
  auto type = catalogDocTypeFromInt(raw_type);
  if (!type) {
    utils::log::warn(kScope, "applyRecovery: unknown doc_type %u in key %s", raw_type,
                     key_util::toDecimal(record.key).c_str());
    return false;
  }
  auto found = system_index_.search(record.key);
  if (!found) return fail(found.error());

  if (record.kind == OpKind::Insert) {
    bool replaced = false;
    const VlogEntry entry{record.key, record.lsn, record.value, record.timestamp, false, nullptr};
    if (*found) {
      auto stored = system_vlog_.get(**found);
      // An entry that cannot be read counts as skipped, not as an error, so one damaged entry does
      // not stop the replay.
      if (!stored) return false;
      // A tombstone is replaced whatever its sequence number, which completes a rewrite that
      // stopped after retiring the old entry. If a later Delete is in the log, its own replay
      // removes the record again.
      if (!stored->tombstone && stored->lsn >= record.lsn) return false;
      ORV_TRY(marker_.set());
      auto offset = system_vlog_.post(entry);
      if (!offset) return fail(offset.error());
      ORV_TRY(system_index_.update(record.key, *offset));
      // A retired entry was not loaded into the maps, so only a live one needs its old record
      // removed below.
      replaced = !stored->tombstone;
    } else {
      ORV_TRY(marker_.set());
      auto offset = system_vlog_.post(entry);
      if (!offset) return fail(offset.error());
      ORV_TRY(system_index_.insert(record.key, *offset));
    }
    if (auto r = system_index_.flush(); !r) {
      utils::log::error(kScope, "%s%s", kSpaceIndexMsg, utils::log::errorText(r.error()));
      return fail(r.error());
    }
    // A rewrite (a user's new key or role) replaces the record loaded from
    // the older entry, so memory matches what the index now names.
    if (replaced) removeFromMapsByKey(*type, record.key);
    ORV_TRY(applyEntryToMaps(*type, record.value));
    return true;
  }

  if (record.kind == OpKind::Delete) {
    // Without an index entry the drop had already completed, so neither the stores nor the maps
    // are changed.
    if (!*found) return false;
    const uint64_t offset = **found;
    auto stored = system_vlog_.get(offset);
    if (!stored) return false;
    if (!stored->tombstone) {
      // The stored version is as new as the removal or newer, for example a record created again
      // under the same name, and must stay.
      if (stored->lsn >= record.lsn) return false;
      ORV_TRY(marker_.set());
      auto retired = system_vlog_.del(offset);
      if (!retired) return fail(retired.error());
    } else {
      // The entry was retired before the stop; what remains is deleting the key, which still needs
      // the marker.
      ORV_TRY(marker_.set());
    }
    ORV_TRY(system_index_.del(record.key));
    if (auto r = system_index_.flush(); !r) {
      utils::log::error(kScope, "%s%s", kSpaceIndexMsg, utils::log::errorText(r.error()));
      return fail(r.error());
    }
    removeFromMapsByKey(*type, record.key);
    return true;
  }
  return false;
}

Result<void> Catalog::finishRecovery() {
  // Same order as flushSystem: documents first, then the index that names them, and the marker
  // last. An error in either flush keeps the marker, so the next start rebuilds the index.
  ORV_TRY(system_vlog_.flush());
  ORV_TRY(system_index_.flush());
  (void)marker_.clear();
  return {};
}

}  // namespace storage::catalog
