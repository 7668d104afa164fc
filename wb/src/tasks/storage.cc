/*
 * Reads and writes BSON records in four stores of a database server over one connection that a
 * data client and an admin client share. Once init has built the object, an exchange runs inside
 * inTurn, which takes the turn, runs the exchange and ends the turn, so one reply is in before the
 * next request goes out. Query replies are split into Document values by parseDocArray, and
 * refusals become the program's errors in refusalError. Changes to the services inside an app
 * record hold app_mutex_ around a read, a rebuild and an update under the same key. Each of those
 * exchanges takes its own turn, so app_mutex_ is locked before turn_mu_ and not the other way
 * round.
 */
#include "wb/src/tasks/storage.h"

#include <chrono>
#include <functional>

#include "lib/bson/document.h"
#include "lib/orvane_client/client.h"
#include "lib/orvane_client/orql/builder.h"
#include "lib/utils/log.h"
#include "lib/utils/time.h"
#include "wb/src/tasks/admin_client.h"

namespace tasks::storage {

namespace log = utils::log;
namespace orql = orvane_client::orql;
using bson::BsonArray;
using bson::BsonDocument;
using utils::Error;
using utils::Result;

namespace {

constexpr std::string_view kScope = "wb_storage";

// A key as the server writes it: 32 lowercase hexadecimal digits.
std::string keyText(Key key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Filled from the last digit backwards, four bits at a time, so a small key keeps its leading
  // zeros: 0x1f becomes thirty "0" digits followed by "1f".
  std::string out(32, '0');
  for (size_t i = out.size(); i-- > 0; key >>= 4) out[i] = kDigits[static_cast<size_t>(key & 0xF)];
  return out;
}

// Whether the server refused a reply for being larger than its message
// limit: an invalid request whose message names that limit.
bool refusedAsTooLarge(const std::optional<std::string>& text) {
  // A text that lacks either part gives false, and readAll then reports the refusal instead of
  // asking again for a smaller page.
  return text && text->find("\"code\":1300") != std::string::npos &&
         text->find("max_message_size") != std::string::npos;
}


// The document's first top-level string element "key", read as hex; 0 when
// absent, not a string, not hex, or when a malformed element comes first.
Key documentKey(std::string_view doc) {
  auto d = BsonDocument::init(doc);
  if (!d) return 0;
  // Values before the key are skipped without being decoded. The result 0 stands for "no usable
  // key", and readAll refuses a page that holds such a document.
  bson::ElementReader r = d->elements();
  while (true) {
    auto h = r.nextHeader();
    if (!h || !*h) return 0;
    // The first "key" decides, because the server's annotation leads the document; a later one
    // would be part of the record itself.
    if ((*h)->name == "key") {
      if ((*h)->type != bson::types::TypeTag::string) return 0;
      auto v = r.readValue();
      if (!v) return 0;
      const auto* s = v->getIf<std::string_view>();
      if (s == nullptr) return 0;
      return utils::coding::parseHex<Key>(*s).value_or(0);
    }
    if (!r.skipValue()) return 0;
  }
}

// A copy of `doc` without its "key" element (the server's annotation of a
// reply) and without `drop`, with `services` appended last when given.
Result<std::string> rebuildWithout(std::string_view doc, std::string_view drop,
                                   std::optional<std::string_view> services) {
  auto d = BsonDocument::init(doc);
  if (!d) return std::unexpected(d.error());
  BsonDocument out;
  bson::ElementReader r = d->elements();
  while (true) {
    auto e = r.next();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    // Without this the server's annotation would be written back as a field of the record by the
    // next update.
    if ((*e)->name == "key" || (*e)->name == drop) continue;
    ORV_TRY(out.put((*e)->name, (*e)->value));
  }
  // Callers that pass `services` also pass "services" as `drop`, so the rebuilt record holds the
  // array once.
  if (services) {
    auto arr = BsonArray::init(*services);
    if (!arr) return std::unexpected(arr.error());
    ORV_TRY(out.putArray("services", *arr));
  }
  return out.release();
}

// The app's "services" array, or the empty array when it has none.
Result<BsonArray> servicesOf(const BsonDocument& app) {
  auto v = app.getField("services");
  if (!v) return std::unexpected(v.error());
  if (!*v) return BsonArray();
  const BsonArray* arr = (*v)->getIf<BsonArray>();
  // A "services" field of another type is an error, not an empty list, so an edit does not
  // overwrite a value it could not read.
  if (arr == nullptr) return utils::fail(Error::TypeMismatch);
  return *arr;
}

}  // namespace

// Searches the text for the first "code": and reads the decimal digits directly after it, without
// parsing the JSON. A text such as {"code":1300} gives 1300. The caller picks the fallback, which
// is how the same unlisted code reads as ServerError from a query and as StorageUpdateFailed from
// an update.
Error refusalError(std::optional<std::string_view> data, Error fallback) {
  using operation::ErrorCode;
  constexpr std::string_view kCode = "\"code\":";
  if (!data) return fallback;
  const size_t at = data->find(kCode);
  if (at == std::string_view::npos) return fallback;
  uint32_t code = 0;
  for (size_t i = at + kCode.size(); i < data->size() && (*data)[i] >= '0' && (*data)[i] <= '9';
       ++i) {
    code = code * 10 + static_cast<uint32_t>((*data)[i] - '0');
    // Tested after each digit so a long run of digits cannot overflow `code`: the largest value it
    // can reach is 65535 * 10 + 9 = 655359, well inside 32 bits.
    if (code > 65535) return fallback;
  }
  switch (static_cast<ErrorCode>(code)) {
    // The server ended the login (its key regenerated, its user changed) or
    // refuses the key: the workbench's login no longer works.
    case ErrorCode::unauthorized:
    case ErrorCode::session_expired:
    case ErrorCode::user_disabled:
      return Error::Unauthenticated;
    case ErrorCode::invalid_credentials: return Error::InvalidCredentials;
    case ErrorCode::account_locked: return Error::AccountLockedOut;
    case ErrorCode::permission_denied: return Error::PermissionDenied;
    case ErrorCode::store_not_found: return Error::StoreNotFound;
    case ErrorCode::server_offline: return Error::ServerOffline;
    default: return fallback;
  }
}

// Performs one exchange on `client` without taking a turn. On the connection of a WbStorage it
// therefore has to run inside inTurn, as listingAnswered does.
Result<std::string> listCatalog(orvane_client::OrvaneClient& client, operation::DocType type,
                                std::optional<std::string_view> ns) {
  operation::List l;
  l.doc_type = type;
  l.ns = ns;
  auto reply = client.doOperation(l);
  if (!reply) return std::unexpected(reply.error());
  const auto* r = std::get_if<operation::Reply>(&reply->op);
  if (r == nullptr) return utils::fail(Error::InvalidResponse);
  if (r->status != operation::Status::ok) {
    return utils::fail(refusalError(r->data, Error::InvalidResponse));
  }
  if (!r->data) return utils::fail(Error::NoData);
  // Copied into a string of its own because `reply` ends with this function.
  return std::string(*r->data);
}

std::string_view storeNs(Store s) {
  switch (s) {
    case Store::services: return "wbservices";
    case Store::schedules: return "wbschedules";
    case Store::stats: return "wbstats";
    case Store::apps: return "wbapps";
  }
  // Reached only by a number cast to Store that is none of the four enumerators.
  return "wbservices";
}

std::string_view storeLabel(Store s) {
  switch (s) {
    case Store::services: return "Deployed services";
    case Store::schedules: return "Scheduled tasks";
    case Store::stats: return "Service stats snapshots";
    case Store::apps: return "Registered apps with services";
  }
  return "";
}

std::vector<Document> parseDocArray(std::string_view data) {
  std::vector<Document> docs;
  size_t p = 0;
  // Five bytes is the smallest BSON document: a four-byte length and the closing zero byte. `p`
  // never passes the end, because `len` is checked against the rest before it is added, so the
  // subtraction cannot wrap.
  while (data.size() - p >= 5) {
    const uint32_t len = utils::coding::decodeFixed<uint32_t>(
        reinterpret_cast<const uint8_t*>(data.data() + p));
    // The length counts its own four bytes, so a value below 5 is malformed, and a length of 0
    // would keep the loop in place for ever. With 30 bytes holding documents of 12 and 18, `p`
    // goes 0, 12, 30. If the second claimed 40, the loop would stop with one document, and readAll
    // would notice that 12 is not 30.
    if (len < 5 || len > data.size() - p) break;
    std::string_view doc = data.substr(p, len);
    docs.push_back(Document{documentKey(doc), std::string(doc)});
    p += len;
  }
  return docs;
}

Result<std::string> withoutReplyKey(std::string_view doc) {
  return rebuildWithout(doc, "key", std::nullopt);
}

namespace {

// A copy of the record `doc` (its reply key dropped) with `field` set to
// `value`, written last.
Result<std::string> recordWithField(std::string_view doc, std::string_view field,
                                    const bson::Value& value) {
  // The old field is removed before the new one is added, so the record never holds two elements
  // of that name. Setting "status" in {key, name, status, port} gives {name, port, status}.
  auto plain = rebuildWithout(doc, field, std::nullopt);
  if (!plain) return std::unexpected(plain.error());
  auto out = BsonDocument::initOwned(std::move(*plain));
  if (!out) return std::unexpected(out.error());
  ORV_TRY(out->put(field, value));
  return out->release();
}

}  // namespace

// Takes the text between the quotes as hexadecimal: "key":"2a" gives 42. A missing closing quote
// or text that is not hexadecimal gives 0, just like a missing key.
Key parseKeyFromJson(std::string_view text) {
  constexpr std::string_view kNeedle = "\"key\":\"";
  const size_t at = text.find(kNeedle);
  if (at == std::string_view::npos) return 0;
  const size_t start = at + kNeedle.size();
  const size_t end = text.find('"', start);
  if (end == std::string_view::npos) return 0;
  return utils::coding::parseHex<Key>(text.substr(start, end - start)).value_or(0);
}

WbStorage::WbStorage() = default;

WbStorage::~WbStorage() {
  // A store whose connect failed never had a connection to close.
  if (!admin_) return;
  log::warn(kScope, "WbStorage.deinit - closing system DB connection");
  // The admin client works over *client_, so it goes before the connection is closed.
  admin_.reset();
  if (client_) client_->disconnect();
}

namespace {

// A monotonic clock keeps a change of the system time from stretching or cutting short the silent
// period.
int64_t monotonicMs() { return utils::time::monotonicNanos() / 1'000'000; }

// The errors that mark the system database as silent. Other failures, a refusal for example, leave
// the mark as it is.
bool isTimeout(Error e) {
  return e == Error::Timeout || e == Error::ReadTimeout || e == Error::WriteTimeout;
}

template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

Result<std::unique_ptr<WbStorage>> WbStorage::init(std::string_view conn_str) {
  std::unique_ptr<WbStorage> s(new WbStorage());
  s->client_ = std::make_unique<orvane_client::OrvaneClient>();
  orvane_client::TimeoutConfig limits;
  // Set before connect, so the limit is already in place for the first login.
  limits.operation_timeout_ms = kExchangeTimeoutMs;
  s->client_->setTimeoutConfig(limits);
  auto auth = s->client_->connect(conn_str);
  if (!auth) return std::unexpected(auth.error());
  // The records hold the keys of every deployed service and the workbench
  // opens to whoever it logs in as: a login without the admin right is
  // refused before it touches them.
  ORV_TRY(s->checkAdminRight());
  // Created only after the admin check, which must therefore get by with client_ alone. The
  // destructor takes a null admin_ to mean that setup did not get this far.
  s->admin_ = admin_client::AdminClient::init(*s->client_);
  // Runs at every start. No turn is taken, since no other thread can hold the object before init
  // returns it.
  for (Store st : {Store::services, Store::schedules, Store::stats, Store::apps}) {
    operation::Store rec;
    rec.ns = std::string(storeNs(st));
    rec.description = std::string(storeLabel(st));
    // A store that exists already is refused; the admin client logs that.
    (void)s->admin_->create(rec);
  }
  log::info(kScope, "wb storage connected to system db");
  return s;
}

// On success the caller owns the turn and must call endTurn. The turn is the flag busy_, not a
// lock on turn_mu_ held through the exchange, so waiting callers can give up at their deadline and
// can see the silent mark.
Result<void> WbStorage::takeTurn() {
  std::unique_lock lock(turn_mu_);
  // Fixed once before the loop, so wakeups that do not bring the turn cannot lengthen the wait.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeTimeoutMs);
  // The silent mark is tested on every pass, not just on entry: callers already queued when an
  // exchange times out wake up and fail here, instead of each starting a wait of its own.
  while (true) {
    // The system database did not answer a moment ago: waiting for it again
    // would only hold the caller.
    if (monotonicMs() < silent_until_ms_) return utils::fail(Error::Timeout);
    if (!busy_) {
      busy_ = true;
      return {};
    }
    // busy_ is read again after a timeout because the turn may have come free at that moment; the
    // loop then goes round once more and takes it.
    if (turn_cv_.wait_until(lock, deadline) == std::cv_status::timeout && busy_) {
      return utils::fail(Error::Timeout);
    }
  }
}

void WbStorage::endTurn(bool timed_out, bool answered) {
  {
    std::lock_guard lock(turn_mu_);
    busy_ = false;
    if (timed_out) {
      if (monotonicMs() >= silent_until_ms_) {
        log::warn(kScope, "the system database did not answer within %u ms: its records are "
                  "not asked for during the next %lld ms", kExchangeTimeoutMs,
                  static_cast<long long>(kSilentMs));
      }
      // Counted from the end of the failed exchange: one that starts at 0 ms and times out at
      // 10,000 ms makes operations fail until 20,000 ms.
      silent_until_ms_ = monotonicMs() + kSilentMs;
    } else if (answered) {
      silent_until_ms_ = 0;
    }
  }
  // All waiters are woken, not one, because after a timeout each of them has to see the mark and
  // fail. The lock is released first so they do not wake only to block on it.
  turn_cv_.notify_all();
}

// The turn is not recursive. An `exchange` that called another operation of this class would wait
// for the turn it holds itself until the wait timed out, so flush and the like are called after an
// exchange and not within one.
template <class Fn>
auto WbStorage::inTurn(Fn&& exchange) -> decltype(exchange()) {
  if (auto turn = takeTurn(); !turn) return std::unexpected(turn.error());
  auto result = exchange();
  const std::optional<Error> e = errorOf(result);
  // Only a success counts as answered; an error that is not a timeout ends the turn and leaves the
  // mark alone.
  endTurn(e && isTimeout(*e), !e);
  return result;
}

Result<void> WbStorage::ping() { return listingAnswered(operation::DocType::Store); }

// The server lists its users to admins only: the listing asks it for
// exactly that right, by the login's role.
Result<void> WbStorage::checkAdminRight() { return listingAnswered(operation::DocType::User); }

// Drops the listing and keeps its outcome. It uses client_ only, because init calls it through
// checkAdminRight before admin_ exists.
Result<void> WbStorage::listingAnswered(operation::DocType type) {
  return inTurn([&]() -> Result<void> {
    auto listed = listCatalog(*client_, type);
    if (!listed) return std::unexpected(listed.error());
    return {};
  });
}

Result<std::string> WbStorage::serverConfig() {
  return inTurn([&] { return admin_->getConfig(); });
}

Result<std::vector<Document>> WbStorage::list(Store store) {
  return readAll(store, std::nullopt, {});
}

Result<std::vector<Document>> WbStorage::listWhere(Store store, std::string_view field,
                                                   std::string_view value) {
  return readAll(store, field, value);
}

Result<std::vector<Document>> WbStorage::readAll(Store store,
                                                 std::optional<std::string_view> field,
                                                 std::string_view value) {
  std::vector<Document> all;
  std::optional<Key> after;
  uint32_t page = kPageDocs;
  // Other operations may run between two pages, so the result of a long listing is not a picture
  // of one moment.
  while (true) {
    const std::string cursor = after ? keyText(*after) : std::string();
    // nullopt: the page was refused as too large, to be asked for smaller.
    auto got = inTurn([&]() -> Result<std::optional<std::vector<Document>>> {
      orql::builder::Query q(*client_);
      q.store(storeNs(store)).limit(page);
      if (field) q.where(*field, orql::ast::FilterOp::eq, orql::ast::Value::string(value));
      if (after) q.after(cursor);
      auto r = q.run();
      if (!r) return std::unexpected(r.error());
      if (!r->success) {
        // A page of one document cannot be halved further, so its refusal falls through and is
        // returned as an error; otherwise the limit would drop to 0.
        if (page > 1 && refusedAsTooLarge(r->error_message)) return std::nullopt;
        return utils::fail(refusalError(r->error_message, Error::ServerError));
      }
      // A page without documents is answered with no data.
      if (!r->data) return std::vector<Document>{};
      auto docs = parseDocArray(*r->data);
      size_t parsed = 0;
      for (const Document& d : docs) parsed += d.value.size();
      // Documents cut off here would be taken for the end of the store.
      if (parsed != r->data->size()) return utils::fail(Error::InvalidResponse);
      return docs;
    });
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      // The cursor has not moved, so the same documents are asked for again. The smaller size
      // stays for the rest of the read; repeated refusals take it through 1000, 500, 250, 125, 62,
      // 31, 15, 7, 3 and 1.
      page /= 2;
      continue;
    }
    const size_t n = (*got)->size();
    // The order is checked inside a page as well as across pages: keys 5, 9, 9 fail at the third
    // document.
    for (Document& d : **got) {
      // The next page starts after the last key: a key that does not move
      // on would read the same documents again, or skip some.
      if (d.key == 0 || (after && d.key <= *after)) return utils::fail(Error::InvalidResponse);
      after = d.key;
      all.push_back(std::move(d));
    }
    // A page shorter than the size asked for is the last. 2,500 documents come as 1000, 1000 and
    // 500; exactly 2,000 need a third, empty page to show the end. The comparison uses the current
    // size, which may have been halved.
    if (n < page) return all;
  }
}

Result<uint64_t> WbStorage::removeBelow(Store store, std::string_view field, int64_t bound,
                                        uint32_t max) {
  // The builder serves only to produce the filter's JSON, which needs no exchange, so this part
  // runs before the turn is taken. A returned count equal to `max` can mean that more documents
  // match.
  orql::builder::Query q(*client_);
  q.store(storeNs(store)).where(field, orql::ast::FilterOp::lt, orql::ast::Value::integer(bound));
  q.limit(max);
  auto json = q.ast.toJson();
  if (!json) return std::unexpected(json.error());
  return inTurn([&]() -> Result<uint64_t> {
    operation::Delete op;
    op.store_ns = storeNs(store);
    op.query_json = *json;
    auto reply = client_->doOperation(op);
    if (!reply) return std::unexpected(reply.error());
    const auto* r = std::get_if<operation::Reply>(&reply->op);
    if (r == nullptr) return utils::fail(Error::InvalidResponse);
    // Nothing matched.
    if (r->status == operation::Status::not_found) return uint64_t{0};
    if (r->status != operation::Status::ok) {
      return utils::fail(refusalError(r->data, Error::ServerError));
    }
    if (!r->data) return utils::fail(Error::InvalidResponse);
    // The reply's data is itself a BSON document, whose "deleted" must be a 64-bit integer; a
    // missing field or another type is an invalid response.
    auto counted = BsonDocument::init(*r->data);
    if (!counted) return utils::fail(Error::InvalidResponse);
    auto deleted = counted->getField("deleted");
    if (!deleted || !*deleted) return utils::fail(Error::InvalidResponse);
    const auto* n = (*deleted)->getIf<int64_t>();
    // A negative count is refused because the cast below would turn -1 into 18446744073709551615.
    if (n == nullptr || *n < 0) return utils::fail(Error::InvalidResponse);
    return static_cast<uint64_t>(*n);
  });
}

Result<std::optional<Document>> WbStorage::findByField(Store store, std::string_view field,
                                                       std::string_view value) {
  return inTurn([&]() -> Result<std::optional<Document>> {
    orql::builder::Query q(*client_);
    q.store(storeNs(store))
        .where(field, orql::ast::FilterOp::eq, orql::ast::Value::string(value))
        .limit(1);
    auto r = q.run();
    if (!r) return std::unexpected(r.error());
    // A refusal is an error and not "no document"; otherwise deleteApp would report success, and
    // setServiceField a missing service, after a read that never happened.
    if (!r->success) return utils::fail(refusalError(r->error_message, Error::ServerError));
    // Only an answered query without documents means there is none.
    if (!r->data) return std::optional<Document>{};
    auto docs = parseDocArray(*r->data);
    if (docs.empty()) return std::optional<Document>{};
    return std::optional<Document>(std::move(docs.front()));
  });
}

Result<Key> WbStorage::put(Store store, std::string_view doc) {
  return inTurn([&]() -> Result<Key> {
    auto reply = admin_->putService(storeNs(store), doc);
    if (!reply) return std::unexpected(reply.error());
    // The document was accepted but the reply has no text to take a key from. This is still a
    // success, so a caller that needs the key has to test for 0.
    if (!*reply) return Key{0};
    return parseKeyFromJson(**reply);
  });
}

Result<void> WbStorage::update(Store store, Key key, std::string_view doc) {
  return inTurn([&]() -> Result<void> {
    operation::Update op;
    op.store_ns = storeNs(store);
    op.id = key;
    // The payload becomes the whole record, so a field left out of `doc` is lost. Callers in this
    // class build it from the stored document with the reply key removed.
    op.payload = doc;
    auto reply = client_->doOperation(op);
    if (!reply) return std::unexpected(reply.error());
    const auto* r = std::get_if<operation::Reply>(&reply->op);
    if (r == nullptr) return utils::fail(Error::InvalidResponse);
    if (r->status == operation::Status::ok) return {};
    const std::string text = r->data ? std::string(*r->data) : std::string("unknown");
    log::error(kScope, "update failed: %s", text.c_str());
    return utils::fail(refusalError(r->data, Error::StorageUpdateFailed));
  });
}

Result<void> WbStorage::remove(Store store, Key key) {
  return inTurn([&]() -> Result<void> {
    operation::Delete op;
    op.store_ns = storeNs(store);
    op.id = key;
    auto reply = client_->doOperation(op);
    if (!reply) return std::unexpected(reply.error());
    const auto* r = std::get_if<operation::Reply>(&reply->op);
    if (r == nullptr) return utils::fail(Error::InvalidResponse);
    // not_found is not singled out as it is in removeBelow: such a reply makes the removal fail.
    if (r->status != operation::Status::ok) {
      return utils::fail(refusalError(r->data, Error::ServerError));
    }
    return {};
  });
}

// Takes a turn of its own. The callers here flush after their write has succeeded, so a failed
// flush does not turn that write into an error.
void WbStorage::flush() {
  if (auto r = inTurn([&] { return admin_->flush(); }); !r) {
    log::warn(kScope, "flush failed: %s", log::errorText(r.error()));
  }
}

Result<void> WbStorage::saveStats(Store store, std::string_view doc) {
  return inTurn([&] { return admin_->saveStats(storeNs(store), doc); });
}

Result<void> WbStorage::deleteApp(std::string_view name) {
  // app_mutex_ is not recursive. The calls below take only the turn, so they may run while it is
  // held; editServices and its callers may not.
  std::lock_guard app_lock(app_mutex_);
  auto found = getApp(name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  ORV_TRY(remove(Store::apps, (*found)->key));
  flush();
  return {};
}

Result<Key> WbStorage::putApp(std::string_view name, std::string_view description,
                              std::string_view path, uint16_t port) {
  BsonDocument d;
  ORV_TRY(d.putString("name", name));
  ORV_TRY(d.putString("description", description));
  ORV_TRY(d.putString("path", path));
  // Every uint16_t port, up to 65535, fits a 32-bit signed integer unchanged.
  ORV_TRY(d.putInt32("port", port));
  ORV_TRY(d.putString("status", "running"));
  ORV_TRY(d.putInt64("created_at", utils::time::nowMillis()));
  ORV_TRY(d.putArray("services", BsonArray()));
  auto key = put(Store::apps, d.data());
  if (!key) return key;
  flush();
  return key;
}

// The caller must hold app_mutex_ from before it read `old`. Otherwise a change made in between
// would be overwritten by this copy of the record.
Result<void> WbStorage::rewriteApp(const Document& old, std::string_view services_array) {
  auto doc = rebuildWithout(old.value, "services", services_array);
  if (!doc) return std::unexpected(doc.error());
  ORV_TRY(update(Store::apps, old.key, *doc));
  flush();
  return {};
}

Result<void> WbStorage::editServices(
    std::string_view app, const std::function<Result<void>(const BsonArray&, BsonDocument&)>& edit) {
  std::lock_guard app_lock(app_mutex_);
  auto found = getApp(app);
  if (!found) return std::unexpected(found.error());
  if (!*found) return utils::fail(Error::AppNotFound);
  auto doc = BsonDocument::init((*found)->value);
  if (!doc) return std::unexpected(doc.error());
  auto services = servicesOf(*doc);
  if (!services) return std::unexpected(services.error());
  BsonDocument arr;
  // `edit` runs with app_mutex_ held but without the turn, and before anything is written: an
  // error from it leaves the stored record as it was.
  ORV_TRY(edit(*services, arr));
  return rewriteApp(**found, arr.data());
}

Result<void> WbStorage::addServiceToApp(std::string_view app, std::string_view service_doc) {
  // Parsed before the app is read, so a malformed service document fails without an exchange or a
  // lock.
  auto service = BsonDocument::init(service_doc);
  if (!service) return std::unexpected(service.error());
  return editServices(app, [&](const BsonArray& services, BsonDocument& arr) -> Result<void> {
    // Rebuilt element by element so the new entry gets the next index name.
    bson::ElementReader r = services.elements();
    // BSON arrays name their elements by decimal index. With two services present they are copied
    // as "0" and "1", and the new one becomes "2".
    size_t i = 0;
    while (true) {
      auto e = r.next();
      if (!e) return std::unexpected(e.error());
      if (!*e) break;
      ORV_TRY(arr.put(std::to_string(i++), (*e)->value));
    }
    return arr.putDocument(std::to_string(i), *service);
  });
}

Result<void> WbStorage::removeServiceFromApp(std::string_view app, std::string_view service) {
  std::lock_guard app_lock(app_mutex_);
  auto found = getApp(app);
  if (!found) return std::unexpected(found.error());
  // This differs from editServices, which fails with AppNotFound, and is why the method does its
  // own read. A missing or empty "services" likewise ends as success without a write.
  if (!*found) return {};
  auto doc = BsonDocument::init((*found)->value);
  if (!doc) return std::unexpected(doc.error());
  auto field = doc->getField("services");
  if (!field) return std::unexpected(field.error());
  if (!*field) return {};
  const BsonArray* services = (*field)->getIf<BsonArray>();
  if (services == nullptr) return utils::fail(Error::TypeMismatch);
  auto n = services->len();
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return {};
  BsonDocument arr;
  // Counts the entries kept, apart from the read index `i`, so the new array has no gaps: removing
  // b from a, b, c leaves a as "0" and c as "1".
  size_t next = 0;
  for (size_t i = 0; i < *n; ++i) {
    auto v = services->get(i);
    if (!v) return std::unexpected(v.error());
    if (!*v) continue;
    const BsonDocument* entry = (*v)->getIf<BsonDocument>();
    if (entry == nullptr) continue;
    auto name = entry->getString("name");
    if (!name) return std::unexpected(name.error());
    if (*name && **name == service) continue;
    ORV_TRY(arr.putDocument(std::to_string(next++), *entry));
  }
  return rewriteApp(**found, arr.data());
}

// The old entry is ignored by the callback, and the name inside `service_doc` is not compared with
// `service`, so the replacement may carry another name.
Result<void> WbStorage::replaceServiceInApp(std::string_view app, std::string_view service,
                                            std::string_view service_doc) {
  auto replacement = BsonDocument::init(service_doc);
  if (!replacement) return std::unexpected(replacement.error());
  return editFirstService(app, service,
                          [&](const BsonDocument&) -> Result<BsonDocument> { return *replacement; });
}

Result<void> WbStorage::setServiceField(std::string_view app, std::string_view service,
                                        std::string_view field, const bson::Value& value) {
  if (!app.empty()) {
    return editFirstService(app, service, [&](const BsonDocument& entry) -> Result<BsonDocument> {
      auto doc = recordWithField(entry.data(), field, value);
      if (!doc) return std::unexpected(doc.error());
      // The document takes over the rebuilt bytes, so the result does not depend on the local
      // string.
      return BsonDocument::initOwned(std::move(*doc));
    });
  }
  auto found = findByField(Store::services, "name", service);
  if (!found) return std::unexpected(found.error());
  if (!*found) return utils::fail(Error::ServiceNotFound);
  auto doc = recordWithField((*found)->value, field, value);
  if (!doc) return std::unexpected(doc.error());
  // The update uses the key that came with the record just read, so the record keeps its key and
  // only its content changes.
  ORV_TRY(update(Store::services, (*found)->key, *doc));
  flush();
  return {};
}

Result<void> WbStorage::editFirstService(
    std::string_view app, std::string_view service,
    const std::function<Result<BsonDocument>(const BsonDocument&)>& replace) {
  return editServices(app, [&](const BsonArray& services, BsonDocument& arr) -> Result<void> {
    bson::ElementReader r = services.elements();
    size_t i = 0;
    bool replaced = false;
    while (true) {
      auto e = r.next();
      if (!e) return std::unexpected(e.error());
      if (!*e) break;
      const BsonDocument* entry = (*e)->value.getIf<BsonDocument>();
      // Once one entry has been replaced, later ones of the same name are copied unchanged: for a,
      // b, b only index 1 is exchanged. Entries without a name, or that are not documents, are
      // copied as well, and the order stays the same.
      if (!replaced && entry != nullptr) {
        auto name = entry->getString("name");
        if (!name) return std::unexpected(name.error());
        if (*name && **name == service) {
          replaced = true;
          auto replacement = replace(*entry);
          if (!replacement) return std::unexpected(replacement.error());
          ORV_TRY(arr.putDocument(std::to_string(i++), *replacement));
          continue;
        }
      }
      ORV_TRY(arr.put(std::to_string(i++), (*e)->value));
    }
    // This error makes editServices return before rewriteApp, so an unknown service causes no
    // write.
    if (!replaced) return utils::fail(Error::ServiceNotFound);
    return {};
  });
}

}  // namespace tasks::storage
