/*
 * Answers the start-up questions about users from a live engine and adds users to its catalog.
 * Reads of the catalog hold its lock shared and hand back results built under it; adding a user
 * holds the WAL and catalog locks exclusively. The legacy documents take two steps, a store lookup
 * and then a key-range scan.
 */
#include "db/src/security/user_source.h"


#include "db/src/common/keygen.h"
#include "db/src/engine/engine.h"
#include "db/src/storage/catalog.h"

namespace security::user_source {


namespace {
// The legacy store is read with the engine's bounded listing.
constexpr uint32_t kLegacyUsersLimit = 100;
}  // namespace

// Returns the id rather than the store pointer, which is used only while the lock is held.
std::optional<uint16_t> EngineUserSource::findUsersStoreId() {
  utils::sync::ReaderLock lock(engine_.catalogMutex());
  const auto* store = engine_.catalog().getStore(security::kUsersStoreName);
  if (store == nullptr) return std::nullopt;
  return store->store_id;
}

std::vector<security::CatalogUser> EngineUserSource::catalogUsers() {
  utils::sync::ReaderLock lock(engine_.catalogMutex());
  std::vector<security::CatalogUser> users;
  for (const auto* u : engine_.catalog().listUsers()) {
    users.push_back({u->username, u->password_hash, u->role, u->created_at});
  }
  return users;
}

// The lookup's catalog lock is released before the scan starts. A missing store fails with
// StoreNotFound, so callers can tell it from an existing store with no documents, which gives an
// empty list.
utils::Result<std::vector<security::StoredDoc>> EngineUserSource::listUsersStoreDocs() {
  auto store_id = findUsersStoreId();
  if (!store_id) return utils::fail(utils::Error::StoreNotFound);
  const auto range = ::common::keygen::KeyGen::storeKeyRange(*store_id);
  auto docs = engine_.scanDocs(range.min, range.max, kLegacyUsersLimit, 0);
  if (!docs) return utils::fail(docs.error());
  std::vector<security::StoredDoc> out;
  out.reserve(docs->size());
  for (auto& d : *docs) out.push_back({d.key, std::move(d.value)});
  return out;
}

utils::Result<void> EngineUserSource::recordUser(std::string_view username,
                                                 std::string_view password_hash,
                                                 security::Role role) {
  return recordCatalogUser(engine_, username, password_hash, static_cast<uint8_t>(role));
}

// Only success or the error reaches the caller; the created record is not handed out past the
// locks.
utils::Result<void> recordCatalogUser(::engine::engine::Engine& engine, std::string_view username,
                                      std::string_view password_hash, uint8_t role) {
  // WAL lock, then catalog lock: the engine's lock order.
  utils::sync::MutexLock wal_lock(engine.walMutex());
  utils::sync::WriterLock catalog_lock(engine.catalogMutex());
  auto user = engine.catalog().createUser(username, password_hash, role);
  if (!user) return utils::fail(user.error());
  return {};
}

}  // namespace security::user_source
