/*
 * Describes admin requests as plain records that generic code can walk. A record pairs a static
 * kTag with wireFields, a tuple of member pointers whose order is the wire order; the Operation
 * variant joins the records, and tagOf leads from a held record back to its tag. The tag numbers
 * stand both in OperationTag and in the records' kTag, and nothing here compares the two, so they
 * must be kept equal by hand. A new operation needs an enumerator, a record and a place in the
 * variant.
 */
#pragma once
// The wire vocabulary of the admin protocol: its operation tags and the
// payload record of every admin operation. It shares the tag numbering with
// the data protocol; the tags both know (1, 2, 50, 51, 100 to 102) use the
// data protocol's payload records, so they encode identically in both.
//
// Every numeric value here travels on the wire; the values are frozen.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/proto/operation.h"

namespace proto::protoa::operation {

using proto::operation::DocType;
using proto::operation::StatsTag;
using proto::operation::Status;
using u128 = proto::operation::u128;

// Routing does not consult this enum: isAdminOnlyTag in frame.cc repeats the numbers as ranges. A
// tag added outside 103 to 118 and 200 to 202 also needs a change there before routesToAdmin
// accepts it.
enum class OperationTag : uint8_t {
  Authenticate = 1,
  Logout = 2,
  Reply = 50,
  BatchReply = 51,
  Create = 100,
  // The data protocol knows this tag too, yet routesToAdmin picks the admin decoder for a received
  // 101, while 100 and 102 go to the data decoder.
  Drop = 101,
  Flush = 102,
  Shutdown = 103,
  SetMode = 104,
  RegenerateKey = 105,
  UpdateUser = 106,
  Backup = 107,
  Restore = 108,
  Export = 109,
  Import = 110,
  Stats = 111,
  GetConfig = 112,
  SetConfig = 113,
  Collect = 114,
  Vlogs = 115,
  Ping = 116,
  Truncate = 117,
  SaveStats = 118,
  SaveToken = 119,
  RevokeToken = 120,
  RefreshToken = 121,
  AuditLog = 122,
  ShipWal = 200,
  Demote = 201,
  Promote = 202,
};

// Payloads shared with the data protocol.
using proto::operation::Authenticate;
using proto::operation::BatchReply;
using proto::operation::Create;
using proto::operation::Drop;
using proto::operation::Flush;
using proto::operation::Logout;
using proto::operation::Reply;

// Text and byte fields are views, as in the data protocol.
struct Shutdown {
  static constexpr uint8_t kTag = 103;
  // An empty tuple means the operation has no payload fields, so the tag alone carries the
  // request. The other records without members do the same.
  static constexpr auto wireFields() { return std::make_tuple(); }
};
struct SetMode {
  static constexpr uint8_t kTag = 104;
  // A default-built record asks for offline, so a sender has to set this explicitly to bring the
  // server online.
  bool online = false;
  static constexpr auto wireFields() { return std::make_tuple(&SetMode::online); }
};
struct RegenerateKey {
  static constexpr uint8_t kTag = 105;
  std::string_view uid;
  static constexpr auto wireFields() { return std::make_tuple(&RegenerateKey::uid); }
};
struct UpdateUser {
  static constexpr uint8_t kTag = 106;
  std::string_view uid;
  // A plain number of the same type as the role in the catalog's User record; this record puts no
  // limit on its range.
  uint8_t role = 0;
  static constexpr auto wireFields() {
    return std::make_tuple(&UpdateUser::uid, &UpdateUser::role);
  }
};
// Not the catalog record of the same name: proto::operation::Backup describes a stored backup,
// while this one is a request. The using declarations above leave that name out, which keeps the
// two from colliding.
struct Backup {
  static constexpr uint8_t kTag = 107;
  std::string_view path;
  static constexpr auto wireFields() { return std::make_tuple(&Backup::path); }
};
struct Restore {
  static constexpr uint8_t kTag = 108;
  std::string_view backup_path;
  std::string_view target_path;
  static constexpr auto wireFields() {
    // Both fields have the same type, so swapping them here would still compile but would exchange
    // source and target for a peer using the old order.
    return std::make_tuple(&Restore::backup_path, &Restore::target_path);
  }
};
struct Export {
  static constexpr uint8_t kTag = 109;
  std::string_view data;
  static constexpr auto wireFields() { return std::make_tuple(&Export::data); }
};
struct Import {
  static constexpr uint8_t kTag = 110;
  std::string_view data;
  static constexpr auto wireFields() { return std::make_tuple(&Import::data); }
};
struct Stats {
  static constexpr uint8_t kTag = 111;
  // Because the byte is not checked, a value such as 42 yields a StatsTag that equals no
  // enumerator; code that switches on it must cope with that. A default-built request selects
  // AllStats (255).
  StatsTag stat = StatsTag::AllStats;  // taken from the wire without a range check
  static constexpr auto wireFields() { return std::make_tuple(&Stats::stat); }
};
struct GetConfig {
  static constexpr uint8_t kTag = 112;
  static constexpr auto wireFields() { return std::make_tuple(); }
};
struct SetConfig {
  static constexpr uint8_t kTag = 113;
  std::string_view data;  // a BSON document
  static constexpr auto wireFields() { return std::make_tuple(&SetConfig::data); }
};
struct Collect {
  static constexpr uint8_t kTag = 114;
  // As a vector, the list stays valid after the decoded bytes are gone, unlike the view fields.
  // One byte per id limits ids to 0 through 255; the bytes 3, 7 name logs 3 and 7.
  std::vector<uint8_t> vlogs;  // one value-log id per byte; a copy
  static constexpr auto wireFields() { return std::make_tuple(&Collect::vlogs); }
};
struct Vlogs {
  static constexpr uint8_t kTag = 115;
  static constexpr auto wireFields() { return std::make_tuple(); }
};
struct Ping {
  static constexpr uint8_t kTag = 116;
  static constexpr auto wireFields() { return std::make_tuple(); }
};
struct Truncate {
  static constexpr uint8_t kTag = 117;
  static constexpr auto wireFields() { return std::make_tuple(); }
};
struct SaveStats {
  static constexpr uint8_t kTag = 118;
  std::string_view store_ns;
  std::string_view data;
  static constexpr auto wireFields() {
    return std::make_tuple(&SaveStats::store_ns, &SaveStats::data);
  }
};
struct SaveToken {
  static constexpr uint8_t kTag = 119;
  std::string_view app;
  std::string_view uid;
  std::string_view provider;
  std::string_view token;
  int64_t expires_at = 0;
  // An absent optional is distinct from a present but empty text, here and in client_ip, so the
  // two cases should not be merged when filling the record.
  std::optional<std::string_view> claims;
  std::string_view role;
  std::optional<std::string_view> client_ip;
  static constexpr auto wireFields() {
    // Most of these fields are texts of one type, so the compiler cannot catch a wrong order; it
    // has to match what the peer expects.
    return std::make_tuple(&SaveToken::app, &SaveToken::uid, &SaveToken::provider,
                           &SaveToken::token, &SaveToken::expires_at, &SaveToken::claims,
                           &SaveToken::role, &SaveToken::client_ip);
  }
};
struct RevokeToken {
  static constexpr uint8_t kTag = 120;
  std::string_view app;
  std::string_view token;
  static constexpr auto wireFields() {
    return std::make_tuple(&RevokeToken::app, &RevokeToken::token);
  }
};
struct RefreshToken {
  static constexpr uint8_t kTag = 121;
  std::string_view app;
  // The token being replaced; refresh_token is a separate text, and both are plain views that are
  // easy to mix up when filling the record by position.
  std::string_view old_token;
  std::string_view refresh_token;
  std::string_view provider;
  static constexpr auto wireFields() {
    return std::make_tuple(&RefreshToken::app, &RefreshToken::old_token,
                           &RefreshToken::refresh_token, &RefreshToken::provider);
  }
};
struct AuditLog {
  static constexpr uint8_t kTag = 122;
  std::string_view event;
  // This field and the next three are optional, so an event can be recorded without a known user,
  // provider, address or reason. The event name, timestamp and app are always part of the record.
  std::optional<std::string_view> uid;
  std::optional<std::string_view> provider;
  std::optional<std::string_view> client_ip;
  std::optional<std::string_view> reason;
  int64_t timestamp = 0;
  std::string_view app;
  static constexpr auto wireFields() {
    return std::make_tuple(&AuditLog::event, &AuditLog::uid, &AuditLog::provider,
                           &AuditLog::client_ip, &AuditLog::reason, &AuditLog::timestamp,
                           &AuditLog::app);
  }
};
// One replicated change. On the wire `lsn` comes before `doc_id`.
struct ShipWal {
  static constexpr uint8_t kTag = 200;
  // The default is a valid kind, insert, so a record whose kind was left unset cannot be told from
  // a real insert.
  uint8_t op_kind = 0;  // insert 0, update 1, delete 2, flush marker 254
  std::string_view store_ns;
  uint64_t lsn = 0;
  u128 doc_id = 0;
  int64_t timestamp = 0;
  // A view like store_ns: a receiver that keeps the change beyond the life of the decoded bytes
  // must copy both.
  std::string_view data;
  static constexpr auto wireFields() {
    return std::make_tuple(&ShipWal::op_kind, &ShipWal::store_ns, &ShipWal::lsn, &ShipWal::doc_id,
                           &ShipWal::timestamp, &ShipWal::data);
  }
};
struct Demote {
  static constexpr uint8_t kTag = 201;
  static constexpr auto wireFields() { return std::make_tuple(); }
};
struct Promote {
  static constexpr uint8_t kTag = 202;
  static constexpr auto wireFields() { return std::make_tuple(); }
};

// An admin operation: the payload record that its tag selects.
using Operation =
    std::variant<Authenticate, Logout, Reply, BatchReply, Create, Drop, Flush, Shutdown, SetMode,
                 RegenerateKey, UpdateUser, Backup, Restore, Export, Import, Stats, GetConfig,
                 SetConfig, Collect, Vlogs, Ping, Truncate, SaveStats, SaveToken, RevokeToken,
                 RefreshToken, AuditLog, ShipWal, Demote, Promote>;

// Inline because the definition sits in a header that several source files may include. It returns
// this namespace's OperationTag even for the shared records: a Reply gives 50 here as in the data
// protocol, but as a different enum type. std::visit throws std::bad_variant_access if the variant
// lost its value through an exception during assignment.
inline OperationTag tagOf(const Operation& op) {
  return std::visit([](const auto& p) { return static_cast<OperationTag>(p.kTag); }, op);
}

}  // namespace proto::protoa::operation

// Also reachable by the short module name, e.g. protoa::operation::ShipWal.
namespace protoa = proto::protoa;
