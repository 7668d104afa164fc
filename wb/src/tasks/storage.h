#pragma once
// The workbench's records in its system database: four stores of BSON
// documents ("wbservices", "wbschedules", "wbstats", "wbapps") on one
// database-server instance, reached through one data client and an admin
// client over the same connection.
//
// Every basic operation holds the store's turn for its whole exchange, so
// requests and replies of the two clients never interleave on the one
// connection. A system database that does not answer (stopped, a stalled
// disk) holds no caller long: an exchange ends by kExchangeTimeoutMs, a
// caller waits at most that long for its turn, and for kSilentMs after an
// exchange timed out every operation fails at once with Timeout instead of
// queueing behind another wait (the first one after that tries again). App records are changed in place (an Update of the record's
// key), never by delete-then-put, so a failed write neither loses an app nor
// leaves two; the read-modify-write of one app's record is serialised by a
// second lock, so concurrent changes do not lose each other's services.
//
// Thread-safety: every operation may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bson/document.h"
#include "lib/proto/operation.h"
#include "lib/utils/coding.h"
#include "lib/utils/error.h"

namespace orvane_client {
class OrvaneClient;
}
namespace tasks::admin_client {
class AdminClient;
}

namespace tasks::storage {

using Key = utils::coding::u128;

// Store selectors; the numbers are the ones callers use.
enum class Store : uint16_t { services = 1, schedules = 2, stats = 3, apps = 4 };

// "wbservices", "wbschedules", "wbstats", "wbapps".
std::string_view storeNs(Store s);
// The description a store is created with.
std::string_view storeLabel(Store s);

struct Document {
  // The key the server reported, 0 when the reply carried no usable key.
  Key key = 0;
  // The whole BSON document as the server returned it (its leading "key"
  // element included).
  std::string value;
};

// Reads a Query reply's data: BSON documents back to back, each with a
// leading string element "key" of hex digits. Stops (without error) at a
// truncated or malformed document.
std::vector<Document> parseDocArray(std::string_view data);
// A copy of a stored document without the leading "key" element the server
// adds to every document it returns.
utils::Result<std::string> withoutReplyKey(std::string_view doc);
// The program's error for a reply the server refused, from the code of its
// error text: Unauthenticated when the server ended the login (the user's
// key regenerated or role changed, the user disabled), InvalidCredentials,
// AccountLockedOut, PermissionDenied, StoreNotFound, ServerOffline;
// `fallback` for any other code or a text without one.
utils::Error refusalError(std::optional<std::string_view> data, utils::Error fallback);
// The server's catalog listing of `type` (within `ns` when given) over
// `client`: the reply's data. A refusal fails with refusalError's error
// (InvalidResponse for other codes), an ok reply without data with NoData.
utils::Result<std::string> listCatalog(orvane_client::OrvaneClient& client,
                                       proto::operation::DocType type,
                                       std::optional<std::string_view> ns = std::nullopt);
// The key text after the first `"key":"` in a Create reply; 0 when none.
Key parseKeyFromJson(std::string_view text);

class WbStorage {
 public:
  // Time limit of one exchange with the system database, a reconnect and
  // its login included: its records are small, so a longer wait means it
  // does not answer.
  static constexpr uint32_t kExchangeTimeoutMs = 10'000;
  // How long after a timed-out exchange operations fail at once.
  static constexpr int64_t kSilentMs = 10'000;
  // Documents asked for in one page of a listing.
  static constexpr uint32_t kPageDocs = 1'000;

  // Connects and logs in with `conn_str`, checks with the server that the
  // login has the admin right, then ensures the four stores. Fails with
  // PermissionDenied for a login without the admin right, else with the
  // client's error.
  static utils::Result<std::unique_ptr<WbStorage>> init(std::string_view conn_str);
  ~WbStorage();
  WbStorage(const WbStorage&) = delete;
  WbStorage& operator=(const WbStorage&) = delete;

  // Every document of the store, in key order. It is read a page of at
  // most kPageDocs documents at a time, each page the documents after the
  // last key of the one before (the server's "after" key), so a store of
  // any size is read whole; a page the server refuses as larger than its
  // message limit is asked for again at half the size. Every page takes
  // the store's turn for its own exchange only. Any failure fails the whole
  // read, so a failed or partial read is never taken for the store: a query
  // the server refuses (see refusalError, ServerError for other refusals),
  // or a page holding a malformed document, one without a key or keys that
  // do not follow the previous page's (InvalidResponse).
  utils::Result<std::vector<Document>> list(Store store);
  // As list, for the documents whose `field` equals the text `value` (the
  // server filters them).
  utils::Result<std::vector<Document>> listWhere(Store store, std::string_view field,
                                                 std::string_view value);
  // Deletes at most `max` documents whose `field` is a number below
  // `bound` (the server selects them); how many it deleted. Fails as
  // remove does.
  utils::Result<uint64_t> removeBelow(Store store, std::string_view field, int64_t bound,
                                      uint32_t max);
  // The first document whose `field` equals the text `value`; nullopt only
  // when the server answered that none matches. Fails as list does.
  utils::Result<std::optional<Document>> findByField(Store store, std::string_view field,
                                                     std::string_view value);
  // Stores a new document; its key (0 when the reply names none).
  utils::Result<Key> put(Store store, std::string_view doc);
  // Replaces the document with that key. StorageUpdateFailed on a refusal.
  utils::Result<void> update(Store store, Key key, std::string_view doc);
  // Deletes the document with that key; fails when the server refuses.
  utils::Result<void> remove(Store store, Key key);
  // Asks the server to flush; a failure is logged, not returned.
  void flush();
  // One exchange that reads no records (the list of the server's stores),
  // to tell whether the login still works. Fails with the client's error
  // (InvalidCredentials when the server refused the key at a reconnect) or
  // the refusal's (Unauthenticated once the server ended the login).
  utils::Result<void> ping();
  // Asks the server whether the login has the admin right; fails with
  // PermissionDenied when it has not, else as ping.
  utils::Result<void> checkAdminRight();
  // The server's configuration as it reports it (a BSON document).
  // Fails with the admin client's error.
  utils::Result<std::string> serverConfig();
  utils::Result<void> saveStats(Store store, std::string_view doc);

  utils::Result<std::vector<Document>> listApps() { return list(Store::apps); }
  utils::Result<std::optional<Document>> getApp(std::string_view name) {
    return findByField(Store::apps, "name", name);
  }
  // Removes the app's record when there is one (nothing to do for an app
  // the server answers it has not); fails when the record could not be
  // read or removed.
  utils::Result<void> deleteApp(std::string_view name);
  // Stores a new app record (no services, status "running") and flushes.
  utils::Result<Key> putApp(std::string_view name, std::string_view description,
                            std::string_view path, uint16_t port);
  // Appends the service record to the app's "services". AppNotFound.
  utils::Result<void> addServiceToApp(std::string_view app, std::string_view service_doc);
  // Removes every service of that name from the app; nothing for an unknown
  // app.
  utils::Result<void> removeServiceFromApp(std::string_view app, std::string_view service);
  // Replaces the first service of that name in the app with `service_doc`
  // in one write, so the service is never missing from the record.
  // AppNotFound; ServiceNotFound when the app has no such service.
  utils::Result<void> replaceServiceInApp(std::string_view app, std::string_view service,
                                          std::string_view service_doc);
  // Sets `field` of the service's record to `value` (replacing the field,
  // else appending it) in one write: its entry in the app's "services" when
  // `app` is not empty, else its "wbservices" record. AppNotFound;
  // ServiceNotFound when there is no such record.
  utils::Result<void> setServiceField(std::string_view app, std::string_view service,
                                      std::string_view field, const bson::Value& value);

  // Held by everyone who reads a schedule record and then writes or
  // removes it (the schedule routes, the scheduler writing a run's outcome,
  // undeploy), so a write is never based on a record that was deleted or
  // changed after it was read. Not held across a task's run.
  [[nodiscard]] std::unique_lock<std::mutex> lockSchedules() {
    return std::unique_lock(schedules_mutex_);
  }

 private:
  WbStorage();
  // One listing of the server's catalog (`type`), for its answer only.
  utils::Result<void> listingAnswered(proto::operation::DocType type);
  // list and listWhere: every document of the store, or those whose
  // `field` equals `value` when a field is given.
  utils::Result<std::vector<Document>> readAll(Store store, std::optional<std::string_view> field,
                                               std::string_view value);
  // Under the app lock: reads the app's "services" (AppNotFound without the
  // app), lets `edit` build the new array and writes it back.
  utils::Result<void> editServices(
      std::string_view app,
      const std::function<utils::Result<void>(const bson::document::BsonArray&,
                                              bson::document::BsonDocument&)>& edit);
  // Under the app lock: replaces the first service of that name in the
  // app's "services" with what `replace` makes of it. AppNotFound;
  // ServiceNotFound.
  utils::Result<void> editFirstService(
      std::string_view app, std::string_view service,
      const std::function<utils::Result<bson::document::BsonDocument>(
          const bson::document::BsonDocument&)>& replace);
  // Writes `doc` over the stored app record `old` (same key) and flushes.
  utils::Result<void> rewriteApp(const Document& old, std::string_view services_array);

  // Runs `exchange` (returning a Result) in the store's turn; fails with
  // Timeout without running it when the turn does not come within
  // kExchangeTimeoutMs or the system database is taken as silent.
  template <class Fn>
  auto inTurn(Fn&& exchange) -> decltype(exchange());
  utils::Result<void> takeTurn();
  // Ends the turn; `timed_out` marks the system database silent for
  // kSilentMs, `answered` clears that mark.
  void endTurn(bool timed_out, bool answered);

  std::unique_ptr<orvane_client::OrvaneClient> client_;
  std::unique_ptr<admin_client::AdminClient> admin_;
  std::mutex turn_mu_;
  std::condition_variable turn_cv_;
  bool busy_ = false;  // guarded by turn_mu_
  // Monotonic ms until which operations fail at once; guarded by turn_mu_.
  int64_t silent_until_ms_ = 0;
  // Held across the read-modify-write of an app record.
  std::mutex app_mutex_;
  // See lockSchedules.
  std::mutex schedules_mutex_;
};

}  // namespace tasks::storage
