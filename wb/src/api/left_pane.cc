#include "wb/src/api/left_pane.h"

#include "lib/bson/document.h"
#include "lib/orvane_client/client.h"
#include "lib/proto/operation.h"
#include "wb/src/api/json.h"
#include "wb/src/api/services_status.h"
#include "wb/src/model/responses.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/storage.h"

namespace api::left_pane {

using bson::BsonArray;
using bson::BsonDocument;

namespace {

// The records of a List reply: the elements of the array document itself,
// or of its member `member` when the reply holds one.
std::vector<BsonDocument> listRecords(std::string_view reply, std::string_view member) {
  std::vector<BsonDocument> out;
  auto doc = BsonDocument::init(reply);
  if (!doc) return out;
  std::string_view array_bytes = doc->data();
  if (auto m = doc->getField(member); m && *m) {
    const BsonArray* a = (*m)->getIf<BsonArray>();
    if (a == nullptr) return out;
    array_bytes = a->data();
  }
  auto arr = BsonArray::init(array_bytes);
  if (!arr) return out;
  bson::ElementReader r = arr->elements();
  while (true) {
    auto e = r.next();
    if (!e || !*e) break;
    if (const BsonDocument* d = (*e)->value.getIf<BsonDocument>()) out.push_back(*d);
  }
  return out;
}

std::string fieldTypeName(const BsonDocument& rec) {
  static constexpr std::string_view kNames[] = {"String", "U32", "U64", "I32",
                                                "I64",    "F32", "F64", "Boolean"};
  auto v = rec.getField("field_type");
  if (!v || !*v) return "String";
  if (const auto* s = (*v)->getIf<std::string_view>()) return std::string(*s);
  int64_t n = 0;
  if (const auto* i = (*v)->getIf<int32_t>()) n = *i;
  if (const auto* l = (*v)->getIf<int64_t>()) n = *l;
  if (n >= 1 && n <= 8) return std::string(kNames[n - 1]);
  return "String";
}

std::string text(const BsonDocument& rec, std::string_view name) {
  auto v = rec.getString(name);
  return v && *v ? std::string(**v) : std::string();
}

// The record's `status`: stored by name, or by number by a writer that
// numbers it (`names` tells which); empty when the record has none.
template <class Names>
std::string statusName(const BsonDocument& rec, const Names& names) {
  auto v = rec.getField("status");
  if (!v || !*v) return {};
  if (const auto* s = (*v)->getIf<std::string_view>()) return std::string(*s);
  int64_t n = -1;
  if (const auto* i = (*v)->getIf<int32_t>()) n = *i;
  if (const auto* l = (*v)->getIf<int64_t>()) n = *l;
  for (const auto& name : names) {
    if (static_cast<int64_t>(name.value) == n) return std::string(name.name);
  }
  return n < 0 ? std::string() : std::to_string(n);
}

}  // namespace

std::vector<StoreRecord> parseStores(std::string_view reply) {
  std::vector<StoreRecord> out;
  for (const BsonDocument& rec : listRecords(reply, "stores")) {
    StoreRecord r;
    r.ns = text(rec, "ns");
    if (auto d = rec.getString("description"); d && *d) r.description = std::string(**d);
    r.status = statusName(rec, operation::kStoreStatusNames);
    out.push_back(std::move(r));
  }
  return out;
}

std::string storeRowStatus(std::string_view server_status) {
  if (server_status.empty() || server_status == "active") return "ok";
  return std::string(server_status);
}

std::vector<model::types::IndexInfo> parseIndexes(std::string_view reply) {
  std::vector<model::types::IndexInfo> out;
  for (const BsonDocument& rec : listRecords(reply, "indexes")) {
    model::types::IndexInfo i;
    i.ns = text(rec, "ns");
    i.field = text(rec, "field");
    i.field_type = fieldTypeName(rec);
    auto u = rec.getBool("unique");
    i.unique = u && *u && **u;
    // An index still being built serves no query until it is ready; a
    // record of an older server has no status and is ready.
    i.status = statusName(rec, operation::kIndexStatusNames);
    if (i.status.empty()) i.status = "ready";
    const size_t dot = i.ns.rfind('.');
    i.short_name = dot == std::string::npos ? i.ns : i.ns.substr(dot + 1);
    out.push_back(std::move(i));
  }
  return out;
}

utils::Result<std::vector<model::types::StoreInfo>> readStores(
    orvane_client::OrvaneClient& client) {
  std::vector<model::types::StoreInfo> rows;
  auto reply = tasks::storage::listCatalog(client, operation::DocType::Store);
  if (!reply) return std::unexpected(reply.error());
  for (StoreRecord& rec : parseStores(*reply)) {
    if (rec.ns.starts_with("sys")) continue;
    model::types::StoreInfo s;
    s.ns = rec.ns;
    s.status = storeRowStatus(rec.status);
    s.short_name = rec.ns;
    s.description = std::move(rec.description);
    // A store being dropped lost its indexes when its drop began, and the
    // server refuses every request about it.
    if (rec.status != "deleting") {
      auto idx = tasks::storage::listCatalog(client, operation::DocType::Index, rec.ns);
      if (!idx) return std::unexpected(idx.error());
      s.indexes = parseIndexes(*idx);
    }
    rows.push_back(std::move(s));
  }
  return rows;
}

std::vector<model::types::ServiceStatus> LeftPaneApiHandler::statusRows() const {
  std::vector<model::types::ServiceStatus> rows;
  for (const auto& e : *services->databases()) {
    model::types::ServiceStatus s;
    s.name = e.name;
    s.service_type = "standalone";
    s.port = e.port;
    s.app = e.app;
    s.status = "unknown";
    auto st = services->serviceState(e.app, e.name);
    if (st) {
      s.status = st->first;
      s.pid = st->second;
    }
    rows.push_back(std::move(s));
  }
  return rows;
}

utils::Result<std::string> LeftPaneApiHandler::handle(const Request& req) const {
  model::responses::left_pane::LeftPaneResponse r;
  r.success = true;
  if (!req.service) return json::serialize(r);
  // A pane that could not be read says why: empty lists would show a
  // service without stores.
  auto refuse = [&](utils::Error e) {
    r.success = false;
    r.error = api::services::serviceUnreachable(*req.service, e);
    return json::serialize(r);
  };
  auto lease = services->pool().acquire(*req.service);
  if (!lease) return refuse(lease.error());
  auto stores = readStores(lease->client());
  // A connection whose exchange failed is not handed out again.
  lease->release(!stores);
  if (!stores) return refuse(stores.error());
  r.stores = std::move(*stores);
  r.services = statusRows();
  return json::serialize(r);
}

}  // namespace api::left_pane
