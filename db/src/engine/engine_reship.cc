// Start-up of a command node after a crash: the changes its write-ahead log
// kept but its replication log lost are handed to replication again.

#include <cinttypes>
#include <set>

#include "db/src/engine/engine.h"
#include "lib/bson/decoder.h"
#include "lib/bson/encoder.h"
#include "lib/utils/log.h"

namespace engine::engine {

namespace op = proto::operation;
using ::common::common::LogRecord;

namespace {

uint16_t reshipStoreIdOf(Key key) { return static_cast<uint16_t>(key >> 112); }

// Ships again the changes that catalog record `r` stands for, as they were
// shipped when it was made; returns how many. `users` holds the users whose
// records came earlier in this replay: a user's first record is its
// creation unless it carries a later time than the creation it keeps.
size_t reshipCatalogRecord(const LogRecord& r, std::set<Key>& users, const ShipFn& ship) {
  const auto type = static_cast<op::DocType>(static_cast<uint8_t>(r.key >> 104));
  auto send = [&](ShipKind kind, std::string_view name, std::string_view data, uint16_t store_id,
                  int64_t ts) {
    ship(ShipRecord{.doc_id = store_id,
                    .store_ns = name,
                    .lsn = r.lsn,
                    .timestamp = ts,
                    .data = data,
                    .op_kind = kind});
  };
  if (r.kind == OpKind::Delete) {
    // A removal record names what it removes; older ones carry nothing.
    if (r.value.empty()) return 0;
    switch (type) {
      case op::DocType::Store: send(ShipKind::drop_store, r.value, {}, 0, r.timestamp); return 1;
      case op::DocType::Index: send(ShipKind::drop_index, r.value, {}, 0, r.timestamp); return 1;
      case op::DocType::User:
        users.erase(r.key);  // a user created again under the name is new
        send(ShipKind::drop_user, r.value, {}, 0, r.timestamp);
        return 1;
      default: return 0;
    }
  }
  if (r.kind != OpKind::Insert) return 0;
  switch (type) {
    case op::DocType::Store: {
      auto store = bson::decoder::Decoder(r.value).decode<op::Store>();
      // A store being dropped is rewritten with that status: not a creation.
      if (!store || store->status != op::StoreStatus::active ||
          store->store_id < storage::catalog::kUserStoreStartId) {
        return 0;
      }
      send(ShipKind::create_store, store->ns, store->description.value_or(""), store->store_id,
           store->created_at);
      return 1;
    }
    case op::DocType::Index: {
      // An index travels as its catalog record, as at its creation: the
      // record that marks its build ended (a record marked building is
      // none).
      auto index = bson::decoder::Decoder(r.value).decode<op::Index>();
      if (!index || index->status != op::IndexStatus::ready) return 0;
      send(ShipKind::create_index, index->ns, r.value, index->store_id, index->created_at);
      return 1;
    }
    case op::DocType::User: {
      // The record holds the stored "hash:salt" text, never the key.
      auto user = bson::decoder::Decoder(r.value).decode<op::User>();
      if (!user) return 0;
      if (users.insert(r.key).second && r.timestamp == user->created_at) {
        send(ShipKind::create_user, user->username, r.value, 0, user->created_at);
        return 1;
      }
      const char role = static_cast<char>(user->role);
      send(ShipKind::user_key, user->username, user->password_hash, 0, r.timestamp);
      send(ShipKind::user_role, user->username, {&role, 1}, 0, r.timestamp);
      return 2;
    }
    default:
      return 0;
  }
}

}  // namespace

void Engine::reshipRecovered(storage::db::Db& db, std::span<const LogRecord* const> records,
                             uint64_t above, const ShipFn& ship) {
  size_t shipped = 0;
  std::set<Key> users;
  for (const LogRecord* r : records) {
    if (r->lsn <= above) continue;
    const uint16_t store_id = reshipStoreIdOf(r->key);
    if (store_id == storage::catalog::kSystemCatalogStoreId) {
      // A catalog change the query node already has leaves its catalog as
      // it was when it comes again.
      shipped += reshipCatalogRecord(*r, users, ship);
      continue;
    }
    // The server's own stores are not replicated as documents.
    if (store_id < storage::catalog::kUserStoreStartId) continue;
    if (r->kind != OpKind::Insert && r->kind != OpKind::Update && r->kind != OpKind::Delete) {
      continue;
    }
    const op::Store* store = db.catalog().getStoreById(store_id);
    ship(ShipRecord{.doc_id = r->key,
                    .store_ns = store != nullptr ? std::string_view(store->ns) : std::string_view(),
                    .lsn = r->lsn,
                    .timestamp = r->timestamp,
                    .data = r->kind == OpKind::Delete ? std::string_view() : r->value,
                    .op_kind = ::common::common::shipKindOf(r->kind)});
    ++shipped;
  }
  if (shipped > 0) {
    utils::log::info(kScope,
                     "Replication: %zu changes recovered from the WAL above LSN %" PRIu64
                     " handed to the query node again",
                     shipped, above);
  }
}

void Engine::visitSchema(const ShipFn& fn) {
  utils::sync::ReaderLock catalog(catalog_mutex_);
  const auto& records = db_->catalog();
  for (const op::Store* store : records.listStores()) {
    if (store->store_id < storage::catalog::kUserStoreStartId ||
        store->status != op::StoreStatus::active) {
      continue;
    }
    fn(ShipRecord{.doc_id = store->store_id,
                  .store_ns = store->ns,
                  .lsn = 0,
                  .timestamp = store->created_at,
                  .data = store->description ? std::string_view(*store->description)
                                             : std::string_view(),
                  .op_kind = ShipKind::create_store});
  }
  for (const op::Index* index : records.listIndexes()) {
    // Shipped once built.
    if (index->status != op::IndexStatus::ready) continue;
    bson::encoder::Encoder enc;
    auto doc = enc.encode(*index);
    if (!doc) continue;  // shipped when made, or refused then
    fn(ShipRecord{.doc_id = index->store_id,
                  .store_ns = index->ns,
                  .lsn = 0,
                  .timestamp = index->created_at,
                  .data = *doc,
                  .op_kind = ShipKind::create_index});
  }
}

}  // namespace engine::engine
