/*
 * Sends admin operations to a database server and turns the replies into results the caller owns.
 * Each public operation builds a request and passes it to one of the rule methods, which differ in
 * how they treat a refusal and a reply without data. They all go through doOperation, which
 * serialises into the shared buffer_, sends over the borrowed or the own client and keeps the raw
 * reply in last_response_. A refusal's text is left in last_error_ until a later call clears it.
 */
#include "wb/src/tasks/admin_client.h"

#include "lib/bson/bson.h"
#include "lib/bson/document.h"
#include "lib/proto/wire.h"
#include "lib/utils/log.h"

namespace tasks::admin_client {

using utils::Error;
using utils::fail;
using utils::Result;
namespace aop = proto::protoa::operation;
namespace op = proto::operation;

namespace {

constexpr std::string_view kScope = "admin_client";

// Both texts are views without a terminating NUL, so each is printed with an explicit length. A
// reply without data logs nothing, not even the prefix.
void logReplyData(std::string_view prefix, const aop::Reply& r) {
  if (!r.data) return;
  utils::log::error(kScope, "%.*s%.*s", static_cast<int>(prefix.size()), prefix.data(),
                    static_cast<int>(r.data->size()), r.data->data());
}

}  // namespace

// The template's body is in this .cc file, so it can be instantiated only here; the two create
// overloads below do that. A record that cannot be encoded fails before anything is sent.
template <typename Record>
Result<void> AdminClient::createRecord(op::DocType doc_type, std::string_view ns,
                                       const Record& record,
                                       std::optional<std::string_view> metadata) {
  auto payload = bson::encode(record);
  if (!payload) return fail(payload.error());
  auto r = createRule(aop::Create{doc_type, ns, *payload, true, metadata}, "Create failed: ");
  if (!r) return fail(r.error());
  return {};
}

Result<ConnParts> parseConnString(std::string_view conn_str) {
  auto parsed = orvane_client::parseConnStr(conn_str);
  // The parser's own error is dropped: callers see one code for every unreadable string.
  if (!parsed) return fail(Error::ConnectionFailed);
  return ConnParts{parsed->host, parsed->port, parsed->uid, parsed->key};
}

// The buffer gets its full size once and is reused by every request.
AdminClient::AdminClient() : buffer_(kMaxRequestBytes) {}

AdminClient::~AdminClient() = default;

std::unique_ptr<AdminClient> AdminClient::init(orvane_client::OrvaneClient& client) {
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  std::unique_ptr<AdminClient> a(new AdminClient());
  a->client_ = &client;
  return a;
}

std::unique_ptr<AdminClient> AdminClient::initDirect() {
  std::unique_ptr<AdminClient> a(new AdminClient());
  a->own_ = std::make_unique<orvane_client::OrvaneClient>();
  return a;
}

void AdminClient::setTimeoutConfig(const orvane_client::TimeoutConfig& config) {
  // In borrowed mode own_ is null and the call does nothing: the time limits of a borrowed client
  // stay as its owner set them.
  if (own_) own_->setTimeoutConfig(config);
}

void AdminClient::setInterruptGroup(std::shared_ptr<orvane_client::InterruptGroup> group) {
  if (own_) own_->setInterruptGroup(std::move(group));
}

Result<void> AdminClient::connect(std::string_view conn_str) {
  if (!own_) return fail(Error::ConnectionFailed);
  ORV_ASSIGN_OR_RETURN(const ConnParts parts, parseConnString(conn_str));
  if (!orvane_client::parseIpv4(parts.host)) return fail(Error::ConnectionFailed);
  last_error_.reset();
  auto auth = own_->connect(conn_str);
  if (!auth) {
    // Why it failed is kept for the caller: a refused key is not a service
    // that cannot be reached.
    if (!own_->loginRefusal().empty()) last_error_ = own_->loginRefusal();
    own_->disconnect();
    return fail(auth.error());
  }
  return {};
}

void AdminClient::disconnect() {
  if (own_) own_->disconnect();
}

Result<protoa::packet::Packet> AdminClient::doOperation(const aop::Operation& o) {
  // A refusal kept from an earlier call must not be shown after this one.
  last_error_.reset();
  protoa::packet::Packet p;
  p.op = o;
  // The id is used up before the packet is serialised, so a request that fails to serialise leaves
  // a gap: after ids 0 and 1, a failing request takes 2 and the next one carries 3.
  p.packet_id = packet_id_++;
  // Without the reset, the bytes of the previous request would still be in the buffer when this
  // one is written.
  buffer_.reset();
  auto bytes = p.serialize(buffer_);
  if (!bytes) return fail(bytes.error());
  // The admin requests carry no length of their own; the frame says it.
  utils::coding::encodeFixed<uint32_t>(buffer_.data() + proto::wire::kLengthOffset, 0);
  orvane_client::OrvaneClient* c = client_ != nullptr ? client_ : own_.get();
  if (c == nullptr) return fail(Error::ConnectionFailed);
  auto reply = c->sendOp(buffer_.writtenView());
  if (!reply) return fail(reply.error());
  // The bytes must be stored before they are decoded, because the decoded packet points into
  // last_response_ and not into the local reply. Replacing them invalidates the packet returned by
  // the previous operation.
  last_response_ = std::move(*reply);
  auto decoded = protoa::packet::Packet::deserialize(*last_response_);
  if (!decoded) return fail(Error::InvalidData);
  return decoded;
}

// Used where the reply's data is the result itself, so an ok reply without data counts as a
// failure. The log prefix is optional; with an empty one a refusal is kept in last_error_ but not
// logged.
Result<std::string> AdminClient::dataRule(const aop::Operation& o, std::string_view log_prefix) {
  auto reply = doOperation(o);
  if (!reply) return fail(reply.error());
  // The decoded packet can hold any kind of operation; one that is not a Reply is no answer to
  // this request.
  const auto* r = std::get_if<aop::Reply>(&reply->op);
  if (r == nullptr) return fail(Error::InvalidResponse);
  if (r->status != op::Status::ok) {
    if (!log_prefix.empty()) logReplyData(log_prefix, *r);
    if (r->data) last_error_ = std::string(*r->data);
    return fail(Error::ServerError);
  }
  if (!r->data) return fail(Error::InvalidResponse);
  // The copy is needed: r->data points into last_response_, which the next operation overwrites.
  return std::string(*r->data);
}

// Differs from dataRule in accepting an ok reply without data: the result is then a success
// holding an empty optional, so callers must test both the Result and the optional inside it.
Result<std::optional<std::string>> AdminClient::noteRule(const aop::Operation& o) {
  auto reply = doOperation(o);
  if (!reply) return fail(reply.error());
  const auto* r = std::get_if<aop::Reply>(&reply->op);
  if (r == nullptr) return fail(Error::InvalidResponse);
  if (r->status != op::Status::ok) {
    // The server's reason, for whoever reports the refusal.
    if (r->data) last_error_ = std::string(*r->data);
    return fail(Error::ServerError);
  }
  if (!r->data) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*r->data));
}

Result<void> AdminClient::successRule(const aop::Operation& o) {
  auto done = noteRule(o);
  if (!done) return fail(done.error());
  return {};
}

// Like noteRule, but a refusal gives InvalidResponse, the same code as a reply of the wrong kind.
// A text in lastError() tells the two apart, since doOperation cleared it and only the refusal
// branch sets it.
Result<std::optional<std::string>> AdminClient::createRule(const aop::Operation& o,
                                                           std::string_view log_prefix) {
  auto reply = doOperation(o);
  if (!reply) return fail(reply.error());
  const auto* r = std::get_if<aop::Reply>(&reply->op);
  if (r == nullptr) return fail(Error::InvalidResponse);
  if (r->status != op::Status::ok) {
    if (!log_prefix.empty()) logReplyData(log_prefix, *r);
    if (r->data) last_error_ = std::string(*r->data);
    return fail(Error::InvalidResponse);
  }
  if (!r->data) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*r->data));
}

Result<std::string> AdminClient::backup(std::string_view path) {
  return dataRule(aop::Backup{path});
}

Result<std::string> AdminClient::restore(std::string_view backup_path,
                                         std::string_view target_path) {
  return dataRule(aop::Restore{backup_path, target_path});
}

Result<std::string> AdminClient::setMode(bool online) { return dataRule(aop::SetMode{online}); }

Result<std::string> AdminClient::listVlogs() { return dataRule(aop::Vlogs{}); }

Result<std::string> AdminClient::collect(std::string_view vlogs) {
  aop::Collect c;
  // Copies byte by byte: a view holding the bytes 1 and 3 becomes the two entries 1 and 3.
  c.vlogs.assign(vlogs.begin(), vlogs.end());
  return dataRule(c, "Collect failed: ");
}

Result<std::string> AdminClient::stats() {
  return dataRule(aop::Stats{op::StatsTag::AllStats});
}

Result<std::string> AdminClient::exportManifest(std::string_view manifest,
                                                std::optional<std::string_view> query) {
  // The document must live until dataRule returns, as the request is serialised inside that call.
  auto doc = bson::BsonDocument::empty();
  ORV_TRY(doc.putString("manifest", manifest));
  if (query) ORV_TRY(doc.putString("query_json", *query));
  return dataRule(aop::Export{doc.data()}, "Export failed: ");
}

Result<std::string> AdminClient::importManifest(std::string_view manifest) {
  auto doc = bson::BsonDocument::empty();
  ORV_TRY(doc.putString("manifest", manifest));
  return dataRule(aop::Import{doc.data()}, "Import failed: ");
}

Result<std::string> AdminClient::getConfig() { return dataRule(aop::GetConfig{}); }

Result<std::string> AdminClient::regenerateKey(std::string_view uid) {
  return dataRule(aop::RegenerateKey{uid});
}

Result<std::string> AdminClient::createUser(std::string_view username, uint8_t role) {
  return createUserWithKey(username, "", role);
}

Result<std::string> AdminClient::createUserWithKey(std::string_view username, std::string_view key,
                                                   uint8_t role) {
  op::User user;
  user.username = std::string(username);
  // Despite the field's name, the key is stored as passed; no hashing happens on this side.
  user.password_hash = std::string(key);
  user.role = role;
  auto payload = bson::encode(user);
  if (!payload) return fail(payload.error());
  // Goes through dataRule and not createRule because the reply's data is the result: a refusal is
  // therefore ServerError here, unlike in the other creates.
  return dataRule(aop::Create{op::DocType::User, username, *payload, true, std::nullopt});
}

Result<std::optional<std::string>> AdminClient::setConfig(std::string_view config) {
  return noteRule(aop::SetConfig{config});
}
Result<std::optional<std::string>> AdminClient::promote() { return noteRule(aop::Promote{}); }

Result<std::optional<std::string>> AdminClient::demote() { return noteRule(aop::Demote{}); }

Result<void> AdminClient::flush() { return successRule(aop::Flush{}); }

Result<void> AdminClient::truncate() { return successRule(aop::Truncate{}); }

Result<void> AdminClient::saveStats(std::string_view store_ns, std::string_view data) {
  return successRule(aop::SaveStats{store_ns, data});
}

Result<void> AdminClient::updateUser(std::string_view uid, uint8_t role) {
  return successRule(aop::UpdateUser{uid, role});
}

Result<void> AdminClient::create(const op::Store& store) {
  std::optional<std::string_view> description;
  // A view into the caller's store, which outlives the request because the whole exchange ends
  // before create returns.
  if (store.description) description = *store.description;
  return createRecord(op::DocType::Store, store.ns, store, description);
}

Result<void> AdminClient::create(const op::Index& index) {
  return createRecord(op::DocType::Index, index.ns, index);
}

Result<std::optional<std::string>> AdminClient::putService(std::string_view store_ns,
                                                           std::string_view document) {
  // The document is already BSON, so it skips the encoding step of createRecord.
  return createRule(aop::Create{op::DocType::Service, store_ns, document, true, std::nullopt},
                    "putService failed: ");
}

Result<void> AdminClient::drop(op::DocType doc_type, std::string_view name) {
  // The empty prefix means a refused drop is not logged; its text is only in lastError().
  auto r = createRule(aop::Drop{doc_type, name}, {});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace tasks::admin_client
