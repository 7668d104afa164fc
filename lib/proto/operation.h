#pragma once
// The wire vocabulary of the data protocol: operation tags, reply status
// bytes, error codes with their names and JSON error text, document kinds,
// statistics selectors, index field types, store states, namespaces, the
// catalog records, and the payload record of every data operation.
//
// Every numeric value here travels on the wire or is stored in the catalog;
// the values are frozen.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "lib/bson/record.h"
#include "lib/utils/coding.h"
#include "lib/utils/error.h"

namespace proto::operation {

using u128 = utils::coding::u128;

enum class OperationTag : uint8_t {
  Authenticate = 1,
  Logout = 2,
  Insert = 3,
  BatchInsert = 4,
  Read = 5,
  Update = 6,
  Delete = 7,
  Query = 8,
  Aggregate = 9,
  Scan = 10,
  Range = 11,
  List = 12,
  NextSequence = 13,
  Reply = 50,
  BatchReply = 51,
  Create = 100,
  Drop = 101,
  Flush = 102,
};

// The status byte of a reply.
enum class Status : uint8_t {
  ok = 0,
  err = 1,
  not_found = 2,
  invalid_request = 3,
  server_error = 4,
  no_index_on_field = 5,
  document_too_large = 6,
  not_leader = 7,
};

// Error codes, grouped by hundreds: 10xx success, 11xx not found, 12xx
// authentication and rights, 13xx bad request, 14xx server state, 15xx
// internal failure.
enum class ErrorCode : uint16_t {
  success = 1000,
  not_found = 1100,
  store_not_found = 1101,
  user_not_found = 1103,
  index_not_found = 1104,
  key_not_found = 1105,
  unauthorized = 1200,
  invalid_credentials = 1201,
  session_expired = 1202,
  permission_denied = 1203,
  account_locked = 1204,
  user_disabled = 1205,
  user_already_exists = 1206,
  invalid_request = 1300,
  invalid_namespace = 1301,
  invalid_query = 1302,
  key_too_large = 1303,
  document_too_large = 1304,
  batch_too_large = 1305,
  no_index_on_field = 1306,
  invalid_field_type = 1307,
  missing_required_field = 1308,
  duplicate_index = 1309,
  server_offline = 1400,
  not_leader = 1401,
  read_only = 1402,
  store_already_exists = 1403,
  store_delete_in_progress = 1405,
  internal_error = 1500,
  io_error = 1501,
  wal_error = 1502,
  replication_error = 1503,
};

// The name a client sees for the code (a static text). Every 15xx code and
// `success` report "internal_error".
std::string_view toName(ErrorCode code);
// The reply status that goes with the code.
Status toStatus(ErrorCode code);
// The JSON error text of a failed request:
//   {"code":<code>,"error":"<toName>","message":"<message>"}
// The message is inserted as it is; callers pass fixed sentences and error
// names, none holding a quote, a backslash or a control character.
std::string formatError(ErrorCode code, std::string_view message);

// The kind of a catalog entry or document; also a field of document keys.
enum class DocType : uint8_t {
  Store = 2,
  Index = 3,
  Document = 4,
  User = 5,
  Backup = 6,
  Schedule = 7,
  Service = 8,
  Sequence = 9,
};

// The selector of the Stats admin operation.
enum class StatsTag : uint8_t {
  WalStats = 1,
  DbStats = 2,
  IndexStats = 3,
  VLogStats = 4,
  GcStats = 5,
  HistoryStats = 6,
  AllStats = 255,
};

// The value type of a secondary-index field; stored by name in the catalog.
enum class FieldType : uint8_t {
  String = 1,
  U32 = 2,
  U64 = 3,
  I32 = 4,
  I64 = 5,
  F32 = 6,
  F64 = 7,
  Boolean = 8,
};

// The state of a store in the catalog; stored by name.
enum class StoreStatus : uint8_t {
  active = 0,
  deleting = 1,
};

// The state of a secondary index in the catalog; stored by name. A record
// without one (written before builds ran in steps) is ready.
enum class IndexStatus : uint8_t {
  ready = 0,
  building = 1,
};

inline constexpr bson::EnumName<FieldType> kFieldTypeNames[] = {
    {"String", FieldType::String}, {"U32", FieldType::U32},         {"U64", FieldType::U64},
    {"I32", FieldType::I32},       {"I64", FieldType::I64},         {"F32", FieldType::F32},
    {"F64", FieldType::F64},       {"Boolean", FieldType::Boolean},
};
constexpr std::span<const bson::EnumName<FieldType>> bsonEnumNames(FieldType) {
  return kFieldTypeNames;
}
// The type's name as stored and shown ("I64"), "unknown" for no type.
constexpr std::string_view fieldTypeName(FieldType type) {
  for (const auto& e : kFieldTypeNames) {
    if (e.value == type) return e.name;
  }
  return "unknown";
}

inline constexpr bson::EnumName<StoreStatus> kStoreStatusNames[] = {
    {"active", StoreStatus::active},
    {"deleting", StoreStatus::deleting},
};
constexpr std::span<const bson::EnumName<StoreStatus>> bsonEnumNames(StoreStatus) {
  return kStoreStatusNames;
}

inline constexpr bson::EnumName<IndexStatus> kIndexStatusNames[] = {
    {"ready", IndexStatus::ready},
    {"building", IndexStatus::building},
};
constexpr std::span<const bson::EnumName<IndexStatus>> bsonEnumNames(IndexStatus) {
  return kIndexStatusNames;
}

// A namespace split into its store and optional index name.
struct NamespaceParts {
  std::optional<std::string> store;
  std::optional<std::string> index;  // absent when the text holds no "."
};

// Splits "store" or "store.index". Empty parts are kept as empty texts (so
// "users." has a present, empty index); nothing else is checked. Fails with
// InvalidNamespace when the text has three or more parts.
[[nodiscard]] utils::Result<NamespaceParts> parseNamespace(std::string_view ns);

// The stores in which the workbench keeps its records (the services it
// deployed with their admin keys, its apps, its scheduled tasks and their
// statistics) on its system database. The server serves them to admins
// only, so a weaker login of that database can neither read a key nor
// steer the workbench by changing a record. Exactly these names, on every
// server: a user's store named otherwise is never caught.
inline constexpr std::string_view kWorkbenchRecordStores[] = {"wbservices", "wbschedules",
                                                              "wbstats", "wbapps"};

// True when `ns` names one of kWorkbenchRecordStores, or an index of one
// ("wbservices.name"): the store part, up to the first ".", decides.
bool isWorkbenchRecordStore(std::string_view ns);

// ---- catalog records --------------------------------------------------------
// Field order is the stored order of their BSON documents.

struct Store {
  uint16_t id = 0;
  uint16_t store_id = 0;
  std::string ns{};
  std::optional<std::string> description{};
  int64_t created_at = 0;
  StoreStatus status = StoreStatus::active;

  static constexpr auto bsonFields() {
    return std::make_tuple(
        bson::field("id", &Store::id), bson::field("store_id", &Store::store_id),
        bson::field("ns", &Store::ns), bson::field("description", &Store::description),
        bson::field("created_at", &Store::created_at), bson::field("status", &Store::status));
  }
  bool operator==(const Store&) const = default;
};

struct Index {
  uint16_t id = 0;
  uint16_t store_id = 0;
  std::string ns{};
  std::string field{};
  FieldType field_type = FieldType::String;
  bool unique = true;
  std::optional<std::string> description{};
  int64_t created_at = 0;
  std::string index_path{};
  IndexStatus status = IndexStatus::ready;

  static constexpr auto bsonFields() {
    return std::make_tuple(bson::field("id", &Index::id), bson::field("store_id", &Index::store_id),
                           bson::field("ns", &Index::ns), bson::field("field", &Index::field),
                           bson::field("field_type", &Index::field_type),
                           bson::field("unique", &Index::unique),
                           bson::field("description", &Index::description),
                           bson::field("created_at", &Index::created_at),
                           bson::field("index_path", &Index::index_path),
                           bson::field("status", &Index::status));
  }
  bool operator==(const Index&) const = default;
};

struct User {
  uint16_t id = 0;
  std::string username{};
  std::string password_hash{};
  uint8_t role = 0;
  int64_t created_at = 0;

  static constexpr auto bsonFields() {
    return std::make_tuple(bson::field("id", &User::id), bson::field("username", &User::username),
                           bson::field("password_hash", &User::password_hash),
                           bson::field("role", &User::role),
                           bson::field("created_at", &User::created_at));
  }
  bool operator==(const User&) const = default;
};

struct Backup {
  uint16_t id = 0;
  std::string name{};
  std::string backup_path{};
  uint64_t size_bytes = 0;
  int64_t created_at = 0;
  std::optional<std::string> description{};

  static constexpr auto bsonFields() {
    return std::make_tuple(bson::field("id", &Backup::id), bson::field("name", &Backup::name),
                           bson::field("backup_path", &Backup::backup_path),
                           bson::field("size_bytes", &Backup::size_bytes),
                           bson::field("created_at", &Backup::created_at),
                           bson::field("description", &Backup::description));
  }
  bool operator==(const Backup&) const = default;
};

// ---- data operation payloads ------------------------------------------------
// Text and byte fields are views. In a decoded packet they point into the
// bytes that were decoded; in a packet built for sending, into strings the
// builder keeps alive until the packet is serialized. Each record names its
// tag (kTag) and lists its fields in wire order (wireFields, see wire.h).

struct Authenticate {
  static constexpr uint8_t kTag = 1;
  std::string_view uid;
  std::string_view key;
  static constexpr auto wireFields() {
    return std::make_tuple(&Authenticate::uid, &Authenticate::key);
  }
};
struct Logout {
  static constexpr uint8_t kTag = 2;
  static constexpr auto wireFields() { return std::make_tuple(); }
};
struct Insert {
  static constexpr uint8_t kTag = 3;
  std::string_view store_ns;
  std::string_view payload;  // one BSON document
  bool auto_create = false;
  static constexpr auto wireFields() {
    return std::make_tuple(&Insert::store_ns, &Insert::payload, &Insert::auto_create);
  }
};
struct BatchInsert {
  static constexpr uint8_t kTag = 4;
  std::string_view store_ns;
  std::vector<std::string_view> values;  // each one BSON document
  static constexpr auto wireFields() {
    return std::make_tuple(&BatchInsert::store_ns, &BatchInsert::values);
  }
};
struct Read {
  static constexpr uint8_t kTag = 5;
  std::string_view store_ns;
  u128 id = 0;
  static constexpr auto wireFields() { return std::make_tuple(&Read::store_ns, &Read::id); }
};
struct Update {
  static constexpr uint8_t kTag = 6;
  std::string_view store_ns;
  u128 id = 0;
  std::string_view payload;
  static constexpr auto wireFields() {
    return std::make_tuple(&Update::store_ns, &Update::id, &Update::payload);
  }
};
struct Delete {
  static constexpr uint8_t kTag = 7;
  std::string_view store_ns;
  std::optional<u128> id;
  std::optional<std::string_view> query_json;
  static constexpr auto wireFields() {
    return std::make_tuple(&Delete::store_ns, &Delete::id, &Delete::query_json);
  }
};
struct Query {
  static constexpr uint8_t kTag = 8;
  std::string_view store_ns;
  std::string_view query_json;
  static constexpr auto wireFields() {
    return std::make_tuple(&Query::store_ns, &Query::query_json);
  }
};
struct Aggregate {
  static constexpr uint8_t kTag = 9;
  std::string_view store_ns;
  std::string_view aggregate_json;
  static constexpr auto wireFields() {
    return std::make_tuple(&Aggregate::store_ns, &Aggregate::aggregate_json);
  }
};
struct Scan {
  static constexpr uint8_t kTag = 10;
  std::string_view store_ns;
  std::optional<u128> start_key;
  uint32_t limit = 0;
  uint32_t skip = 0;
  static constexpr auto wireFields() {
    return std::make_tuple(&Scan::store_ns, &Scan::start_key, &Scan::limit, &Scan::skip);
  }
};
struct Range {
  static constexpr uint8_t kTag = 11;
  std::string_view store_ns;
  u128 start_key = 0;
  u128 end_key = 0;
  static constexpr auto wireFields() {
    return std::make_tuple(&Range::store_ns, &Range::start_key, &Range::end_key);
  }
};
struct List {
  static constexpr uint8_t kTag = 12;
  DocType doc_type = DocType::Store;  // taken from the wire without a range check
  std::optional<std::string_view> ns;
  std::optional<uint32_t> limit;
  std::optional<uint32_t> offset;
  static constexpr auto wireFields() {
    return std::make_tuple(&List::doc_type, &List::ns, &List::limit, &List::offset);
  }
};
struct NextSequence {
  static constexpr uint8_t kTag = 13;
  std::string_view name;
  static constexpr auto wireFields() { return std::make_tuple(&NextSequence::name); }
};
struct Reply {
  static constexpr uint8_t kTag = 50;
  Status status = Status::ok;  // taken from the wire without a range check
  std::optional<std::string_view> data;
  static constexpr auto wireFields() { return std::make_tuple(&Reply::status, &Reply::data); }
};
struct BatchReply {
  static constexpr uint8_t kTag = 51;
  Status status = Status::ok;
  std::vector<std::string_view> results;
  // Set when the reply was built from owned strings (`results` points into
  // them); empty for a decoded reply, whose results point into the packet.
  // Shared so that copies of the reply stay valid.
  std::shared_ptr<const std::vector<std::string>> owned;

  // A reply that owns its result strings.
  static BatchReply owning(Status status, std::vector<std::string> results);
  static constexpr auto wireFields() {
    return std::make_tuple(&BatchReply::status, &BatchReply::results);
  }
};
struct Create {
  static constexpr uint8_t kTag = 100;
  DocType doc_type = DocType::Store;
  std::string_view ns;
  std::string_view payload;
  bool auto_create = false;
  std::optional<std::string_view> metadata;
  static constexpr auto wireFields() {
    return std::make_tuple(&Create::doc_type, &Create::ns, &Create::payload, &Create::auto_create,
                           &Create::metadata);
  }
};
struct Drop {
  static constexpr uint8_t kTag = 101;
  DocType doc_type = DocType::Store;
  std::string_view name;
  static constexpr auto wireFields() { return std::make_tuple(&Drop::doc_type, &Drop::name); }
};
struct Flush {
  static constexpr uint8_t kTag = 102;
  static constexpr auto wireFields() { return std::make_tuple(); }
};

// A data operation: the payload record that its tag selects.
using Operation =
    std::variant<Authenticate, Logout, Insert, BatchInsert, Read, Update, Delete, Query, Aggregate,
                 Scan, Range, List, NextSequence, Reply, BatchReply, Create, Drop, Flush>;

OperationTag tagOf(const Operation& op);

}  // namespace proto::operation

// Also reachable by the short module name, e.g. operation::Store.
namespace operation = proto::operation;
