// Start-up of a command node after a crash: the changes its write-ahead log
// kept but its replication log lost are handed to replication again.

#include <cinttypes>
#include <optional>

#include "db/src/engine/engine.h"
#include "lib/bson/decoder.h"
#include "lib/utils/log.h"

namespace engine::engine {

namespace op = proto::operation;
using ::common::common::LogRecord;

namespace {

uint16_t reshipStoreIdOf(Key key) { return static_cast<uint16_t>(key >> 112); }

// The creation of a store or index that a catalog record of the write-ahead
// log holds.
struct RecoveredCreation {
  ShipKind kind = ShipKind::create_store;
  uint16_t store_id = 0;
  std::string ns;
  std::string description;  // stores only
  int64_t created_at = 0;
};

// Nothing for records that are not a creation.
std::optional<RecoveredCreation> recoveredCreation(const LogRecord& r) {
  if (r.kind != OpKind::Insert) return std::nullopt;
  switch (static_cast<op::DocType>(static_cast<uint8_t>(r.key >> 104))) {
    case op::DocType::Store: {
      auto store = bson::decoder::Decoder(r.value).decode<op::Store>();
      // A store being dropped is rewritten with that status: not a creation.
      if (!store || store->status != op::StoreStatus::active ||
          store->store_id < storage::catalog::kUserStoreStartId) {
        return std::nullopt;
      }
      return RecoveredCreation{.kind = ShipKind::create_store,
                               .store_id = store->store_id,
                               .ns = std::move(store->ns),
                               .description = store->description.value_or(""),
                               .created_at = store->created_at};
    }
    case op::DocType::Index: {
      auto index = bson::decoder::Decoder(r.value).decode<op::Index>();
      if (!index) return std::nullopt;
      return RecoveredCreation{.kind = ShipKind::create_index,
                               .store_id = index->store_id,
                               .ns = std::move(index->ns),
                               .description = {},
                               .created_at = index->created_at};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

void Engine::reshipRecovered(storage::db::Db& db, std::span<const LogRecord* const> records,
                             uint64_t above, const ShipFn& ship) {
  size_t shipped = 0;
  for (const LogRecord* r : records) {
    if (r->lsn <= above) continue;
    const uint16_t store_id = reshipStoreIdOf(r->key);
    if (store_id == storage::catalog::kSystemCatalogStoreId) {
      // Creations are repeated harmlessly on the query node; removals and
      // user changes carry no name in their records and are not.
      if (auto c = recoveredCreation(*r)) {
        // An index travels as its catalog record, as at its creation.
        ship(ShipRecord{.doc_id = c->store_id,
                        .store_ns = c->ns,
                        .lsn = r->lsn,
                        .timestamp = c->created_at,
                        .data = c->kind == ShipKind::create_index ? r->value
                                                                  : std::string_view(c->description),
                        .op_kind = c->kind});
        ++shipped;
      }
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

}  // namespace engine::engine
