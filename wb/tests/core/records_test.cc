// The records store and the connection pool against a real database server,
// and the raw BSON readers the start-up uses.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/bson/document.h"
#include "lib/orvane_client/client.h"
#include "lib/utils/coding.h"
#include "lib/utils/time.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/config.h"
#include "wb/src/tasks/connection_pool.h"
#include "wb/src/tasks/services.h"
#include "wb/src/tasks/storage.h"
#include "wb/tests/core/harness_util.h"

namespace {

using bson::BsonDocument;
using tasks::services::bsonGetInt32;
using tasks::services::bsonGetString;
using tasks::storage::parseDocArray;
using tasks::storage::parseKeyFromJson;
using tasks::storage::Store;
using tasks::storage::WbStorage;

// Builds a record's BSON bytes, its strings in the order given and "port" last, as an int32. With
// no port the field is left out, while a port of 0 is still written. Failures are EXPECTs because
// ASSERT needs a function that returns void.
std::string doc(std::initializer_list<std::pair<const char*, const char*>> strings,
                std::optional<int32_t> port = std::nullopt) {
  BsonDocument d;
  for (const auto& [k, v] : strings) EXPECT_TRUE(d.putString(k, v).has_value());
  if (port) {
    EXPECT_TRUE(d.putInt32("port", *port).has_value());
  }
  return d.release();
}

// The key is put in as it stands. A ';' ends a setting in this format, so the key must not hold
// one.
std::string connString(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port) + ";uid=admin;key=" +
         std::string(wb_test::adminKey());
}

// The readers take a field straight from a record's bytes by name and exact type. A field of
// another type reads as absent, not converted, while an empty string is a value of its own.
TEST(RawBsonReaders, FieldsByTypeAndWalkLimits) {
  BsonDocument d;
  ASSERT_TRUE(d.putInt32("n", 7).has_value());
  ASSERT_TRUE(d.putString("empty", "").has_value());
  ASSERT_TRUE(d.putInt64("port64", 9).has_value());
  ASSERT_TRUE(d.putString("name", "svc").has_value());
  const std::string bytes = d.release();
  EXPECT_EQ(bsonGetString(bytes, "name"), "svc");
  EXPECT_EQ(bsonGetString(bytes, "empty"), "");
  EXPECT_FALSE(bsonGetString(bytes, "n").has_value());  // an int32, not a string
  EXPECT_EQ(bsonGetInt32(bytes, "n"), 7);
  EXPECT_FALSE(bsonGetInt32(bytes, "port64").has_value());  // int64 counts as absent
  // Four bytes are just the length prefix, which still announces the whole document. The reader
  // has to notice that the elements are not there.
  EXPECT_FALSE(bsonGetString(bytes.substr(0, 4), "name").has_value());

  // A decimal128 element before the wanted one ends the walk.
  std::string dec("\x13" "d\0", 3);
  // The element is type 0x13, the name "d" with its NUL, then 16 value bytes, 19 in all. The
  // literal above is split because "\x13d" would be read as a single hex escape.
  dec.append(16, '\0');
  // A well-formed string element: the type, "name" with its NUL, the int32 length 2, then "x" with
  // its NUL, 1 + 5 + 4 + 2 = 12 bytes. The count is passed because the literal holds NULs.
  std::string tail("\x02" "name\0\x02\0\0\0x\0", 12);
  // These four bytes hold the place of the length, which is known once everything has been
  // appended.
  std::string hidden(4, '\0');
  hidden += dec + tail + std::string(1, '\0');
  // The length counts itself and the closing NUL: 4 + 19 + 12 + 1 = 36. With a wrong prefix the
  // reader could fail for that reason, and the check below would prove nothing about the decimal.
  utils::coding::encodeFixed<int32_t>(reinterpret_cast<uint8_t*>(hidden.data()),
                                      static_cast<int32_t>(hidden.size()));
  EXPECT_FALSE(bsonGetString(hidden, "name").has_value());
}

// A reply's documents lie end to end, and parseDocArray splits them by their own lengths, taking
// each record's key from its "key" field as hex text. An unusable key gives 0 and the document is
// kept.
TEST(ReplyDocuments, KeysAndTruncation) {
  BsonDocument a;
  // 32 hex digits, of which the last two are not zero: 0xff is 255.
  ASSERT_TRUE(a.putString("key", std::string(30, '0') + "ff").has_value());
  ASSERT_TRUE(a.putString("name", "a").has_value());
  BsonDocument b;
  ASSERT_TRUE(b.putInt32("key", 5).has_value());  // not a string: key 0
  BsonDocument c;
  ASSERT_TRUE(c.putString("key", "zz").has_value());  // not hex: key 0
  std::string data(a.data());
  data += b.data();
  data += c.data();
  // Nine bytes are the length prefix (4), the type (1) and "key" with its NUL (4), so the cut
  // falls just before the value. The fragment yields no document, and the three before it are
  // still returned.
  data += std::string(a.data()).substr(0, 9);  // a document cut short
  auto docs = parseDocArray(data);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].key, 255u);
  EXPECT_EQ(docs[1].key, 0u);
  EXPECT_EQ(docs[2].key, 0u);
  // The value is the whole document, its "key" field included.
  EXPECT_EQ(docs[0].value, a.data());

  // 0x1a is 26. Empty text and text whose string is never closed both give 0, the value that
  // stands for no key.
  EXPECT_EQ(parseKeyFromJson(R"({"key":"1a"})"), 26u);
  EXPECT_EQ(parseKeyFromJson(""), 0u);
  EXPECT_EQ(parseKeyFromJson(R"({"key":"1a)"), 0u);
}

// Settings are separated by ';', so a uid or key holding one could add a setting of its own, such
// as tls=true where the caller passed false. Those are refused, not escaped. An '=' within the key
// is harmless and is kept.
TEST(ConnectionStrings, SettingsCannotBeSmuggledIn) {
  using tasks::connection_pool::ConnectionPool;
  EXPECT_EQ(ConnectionPool::connectionString("127.0.0.1", 24000, "u", "k=", false),
            "127.0.0.1:24000;uid=u;key=k=;tls=false");
  EXPECT_EQ(ConnectionPool::connectionString("127.0.0.1", 24000, "", "k", true),
            "127.0.0.1:24000;uid=;key=k;tls=true");
  EXPECT_FALSE(ConnectionPool::connectionString("h", 1, "u;tls=true", "k", false).has_value());
  EXPECT_FALSE(ConnectionPool::connectionString("h", 1, "u", "k;ca=/x", false).has_value());
}

// The tests of this suite share one database server, so what one leaves in the stores is there for
// the next. Each therefore uses app names of its own, and a test that counts all the apps needs
// the store to be empty when it starts.
class Records : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new wb_test::SystemDb(); }
  static void TearDownTestSuite() { delete db_; }
  // Checked before every test, so that a server that did not come up fails each of them here.
  void SetUp() override { ASSERT_TRUE(db_->ok()); }
  static wb_test::SystemDb* db_;
};
wb_test::SystemDb* Records::db_ = nullptr;

// Follows one app record through additions and removals. Its key must stay the same throughout,
// which shows that the record is updated and not deleted and stored anew.
TEST_F(Records, AppRecordsAreRewrittenInPlace) {
  auto store = WbStorage::init(connString(db_->port()));
  ASSERT_TRUE(store.has_value());
  WbStorage& s = **store;
  auto key = s.putApp("shop", "Shop", "/d/apps/shop", 8000);
  ASSERT_TRUE(key.has_value());
  EXPECT_NE(*key, 0u);

  ASSERT_TRUE(s.addServiceToApp("shop", doc({{"name", "a"}}, 24000)).has_value());
  ASSERT_TRUE(s.addServiceToApp("shop", doc({{"name", "b"}}, 24002)).has_value());
  // A second "a" is not merged with the first: addServiceToApp appends without looking at names,
  // hence the three entries counted below.
  ASSERT_TRUE(s.addServiceToApp("shop", doc({{"name", "a"}}, 24004)).has_value());
  EXPECT_EQ(s.addServiceToApp("nope", doc({{"name", "x"}}, 1)).error(), utils::Error::AppNotFound);

  auto apps = s.listApps();
  ASSERT_TRUE(apps.has_value());
  ASSERT_EQ(apps->size(), 1u);  // never two records for one app
  EXPECT_EQ((*apps)[0].key, *key);  // the same record, changed in place
  auto app = BsonDocument::init((*apps)[0].value);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(**app->getString("status"), "running");
  auto services = app->getField("services");
  ASSERT_TRUE(services && *services);
  EXPECT_EQ(*(*services)->getIf<bson::BsonArray>()->len(), 3u);

  // Removal goes by name and takes both entries called "a", the ones with ports 24000 and 24004,
  // which leaves "b" alone.
  ASSERT_TRUE(s.removeServiceFromApp("shop", "a").has_value());
  auto after = s.getApp("shop");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->key, *key);
  auto rebuilt = BsonDocument::init((*after)->value);
  auto left = rebuilt->getField("services");
  const bson::BsonArray* arr = (*left)->getIf<bson::BsonArray>();
  ASSERT_EQ(*arr->len(), 1u);
  auto first = arr->get(0);
  EXPECT_EQ(**(*first)->getIf<BsonDocument>()->getString("name"), "b");
  // Removing from an app that does not exist succeeds, unlike adding to one, which gives
  // AppNotFound.
  EXPECT_TRUE(s.removeServiceFromApp("unknown", "a").has_value());

  EXPECT_TRUE(s.deleteApp("shop").has_value());
  // The one dereference opens the result and leaves the optional: the lookup itself succeeds and
  // finds no record.
  EXPECT_FALSE(*s.getApp("shop"));
}

// One field of a service's record changes, in its app's entry or, for a
// service of no app, in its "wbservices" record; the rest stays.
TEST_F(Records, ServiceFieldsAreSetInTheirOwnRecord) {
  auto store = WbStorage::init(connString(db_->port()));
  ASSERT_TRUE(store.has_value());
  WbStorage& s = **store;
  ASSERT_TRUE(s.putApp("typed", "", "/d/apps/typed", 8000).has_value());
  ASSERT_TRUE(s.addServiceToApp("typed", doc({{"name", "a"}, {"service_type", "standalone"}}, 24000)));
  ASSERT_TRUE(s.addServiceToApp("typed", doc({{"name", "b"}}, 24002)));
  const bson::Value query(std::string_view("query"));
  ASSERT_TRUE(s.setServiceField("typed", "a", "service_type", query));
  // Entry "b" has no "query_port" yet, so here the field is added, whereas "service_type" of "a"
  // above is replaced.
  ASSERT_TRUE(s.setServiceField("typed", "b", "query_port", bson::Value(int32_t{24003})));
  // The two errors tell the cases apart: here the app exists and has no such entry, below the app
  // itself is unknown.
  EXPECT_EQ(s.setServiceField("typed", "zz", "service_type", query).error(),
            utils::Error::ServiceNotFound);
  EXPECT_EQ(s.setServiceField("nope", "a", "service_type", query).error(),
            utils::Error::AppNotFound);
  std::vector<std::string> entries;
  auto app = s.getApp("typed");
  ASSERT_TRUE(app && *app);
  // The callback gets views, so the entries are copied into strings that can be used after the
  // walk.
  tasks::services::forEachAppService((*app)->value, [&](std::string_view, std::string_view e) {
    entries.emplace_back(e);
  });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(bsonGetString(entries[0], "name"), "a");
  EXPECT_EQ(bsonGetString(entries[0], "service_type"), "query");
  // The three fields are name, service_type and port, as many as were stored; a duplicate
  // "service_type" would make four.
  EXPECT_EQ(BsonDocument::init(entries[0])->getFieldNames()->size(), 3u);  // replaced, not added
  EXPECT_EQ(bsonGetInt32(entries[0], "port"), 24000);
  EXPECT_EQ(bsonGetString(entries[1], "name"), "b");
  EXPECT_EQ(bsonGetInt32(entries[1], "query_port"), 24003);
  EXPECT_TRUE(s.deleteApp("typed").has_value());

  ASSERT_TRUE(s.put(Store::services, doc({{"name", "solo"}, {"service_type", "standalone"}}, 1)));
  // An empty app name selects the service's own record in the services store.
  ASSERT_TRUE(s.setServiceField("", "solo", "service_type", bson::Value(std::string_view("command"))));
  auto solo = s.findByField(Store::services, "name", "solo");
  ASSERT_TRUE(solo && *solo);
  EXPECT_EQ(bsonGetString((*solo)->value, "service_type"), "command");
  EXPECT_EQ(bsonGetInt32((*solo)->value, "port"), 1);
  EXPECT_EQ(s.setServiceField("", "ghost", "service_type", query).error(),
            utils::Error::ServiceNotFound);
  // The database outlives this test, so the record is taken out again.
  ASSERT_TRUE(s.remove(Store::services, (*solo)->key));
}

// All services of an app sit in one record, so adding one means reading the record, extending it
// and writing it back. Two overlapping additions could each write a list lacking the other's
// entry; 4 threads with 5 additions each must leave all 20.
TEST_F(Records, ConcurrentServiceAdditionsAreAllKept) {
  auto store = WbStorage::init(connString(db_->port()));
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->putApp("busy", "", "/d", 0).has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string name = "s" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE((*store)->addServiceToApp("busy", doc({{"name", name.c_str()}}, 1)));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto app = (*store)->getApp("busy");
  ASSERT_TRUE(app && *app);
  auto d = BsonDocument::init((*app)->value);
  EXPECT_EQ(*(*d->getField("services"))->getIf<bson::BsonArray>()->len(), 20u);
}

TEST_F(Records, PoolHandsOneClientToOneTaskAndReplacesABrokenOne) {
  // One connection per service: a second holder waits for the first.
  tasks::connection_pool::ConnectionPool pool(1);
  EXPECT_EQ(pool.acquire("db").error(), utils::Error::ServiceNotRegistered);
  pool.registerService("db", "127.0.0.1", db_->port(), "admin", std::string(wb_test::adminKey()),
                       false);
  auto first = pool.acquire("db");
  ASSERT_TRUE(first.has_value());
  // Kept to compare addresses later: the same address means that the same connection was handed
  // on.
  orvane_client::OrvaneClient* client = &first->client();

  std::atomic<bool> second_got_it{false};
  std::thread other([&] {
    auto second = pool.acquire("db");
    ASSERT_TRUE(second.has_value());
    second_got_it = true;
    EXPECT_EQ(&second->client(), client);  // the same connection, in turn
  });
  // Gives the other thread time to reach its acquire. On a slow machine the check below may pass
  // without having tested the wait, but the delay cannot make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_got_it.load());  // waits while the first holds it
  // Must come before the join: the other thread is waiting for this very connection, so joining
  // first would never return.
  first->release(false);
  other.join();
  EXPECT_TRUE(second_got_it.load());

  // A broken release closes the connection; the next acquire reconnects.
  auto again = pool.acquire("db");
  ASSERT_TRUE(again.has_value());
  again->release(true);
  auto fresh = pool.acquire("db");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->client().connected());
  fresh->release();

  // With a bound of two, two holders get two connections at once, and a
  // re-registration closes the held one when it comes back.
  tasks::connection_pool::ConnectionPool wide(2);
  wide.registerService("db", "127.0.0.1", db_->port(), "admin", std::string(wb_test::adminKey()),
                       false);
  auto a = wide.acquire("db");
  auto b = wide.acquire("db");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Both leases are held at this point, so one client given out twice would show here.
  EXPECT_NE(&a->client(), &b->client());
  // One connection is idle and one still held when the service is registered again, so both states
  // meet the change.
  b->release();
  wide.registerService("db", "127.0.0.1", db_->port(), "admin", std::string(wb_test::adminKey()),
                       false);
  EXPECT_TRUE(a->client().connected());  // held: still usable by its holder
  a->release();
  auto c = wide.acquire("db");
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->client().connected());
  c->release();

  // Wrong credentials: the entry stays registered without a connection.
  pool.registerService("bad", "127.0.0.1", db_->port(), "admin", "wrong", false);
  // The login is refused when a connection is first needed, in acquire. Registering alone reports
  // nothing.
  EXPECT_FALSE(pool.acquire("bad").has_value());
  EXPECT_TRUE(pool.isRegistered("bad"));
  pool.unregister("bad");
  EXPECT_FALSE(pool.isRegistered("bad"));
  // For a name that is not registered the role is empty text and the port is absent.
  EXPECT_EQ(pool.getRole("bad"), "");
  EXPECT_FALSE(pool.getPort("bad").has_value());
}

// A server ends sessions idle past session.idle_timeout_ms. A pooled
// connection it has closed is never what a request runs on: the first
// request after the idle time succeeds, every time.
TEST(PoolIdle, FirstRequestAfterTheServerIdledTheSessionOutSucceeds) {
  wire_test::ServerProcess server;
  wire_test::ServerSettings s;
  // Short, so that each round's session runs out quickly.
  s.idle_timeout_ms = 300;
  s.extra_yaml = "security:\n  admin_default_key: \"" + std::string(wb_test::adminKey()) + "\"\n";
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  tasks::connection_pool::ConnectionPool pool;
  pool.registerService("db", "127.0.0.1", server.port(), "admin",
                       std::string(wb_test::adminKey()), false);
  // Counts the sessions the server's log says it has ended for idleness. The log keeps growing, so
  // the count is a total over all rounds.
  auto idleEnds = [&] {
    const std::string log = server.logText();
    size_t n = 0;
    for (size_t at = log.find("idle time-out"); at != std::string::npos;
         at = log.find("idle time-out", at + 1)) {
      ++n;
    }
    return n;
  };
  for (size_t round = 0; round < 3; ++round) {
    // Before round n the server must have ended at least n sessions, so the connection left by the
    // round before is known to be closed when acquire is called. Round 0 has no earlier connection
    // to wait for.
    if (round > 0) {
      ASSERT_TRUE(utils_test::waitFor([&] { return idleEnds() >= round; })) << server.logText();
    }
    auto lease = pool.acquire("db");
    ASSERT_TRUE(lease.has_value()) << round;
    // A real request is sent, because a lease alone does not show that the server still answers on
    // its connection.
    auto stores = lease->client().list(proto::operation::DocType::Store);
    // The text after << is evaluated just when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(stores.has_value()) << round << ": " << utils::errorName(stores.error());
    // A connection whose request failed goes back as broken, so that the pool does not hand it out
    // again.
    lease->release(!stores.has_value());
  }
}

// The app is written directly to the database, behind the running workbench's back, so the new
// process can list it only by reading the records.
TEST_F(Records, ServicesSurviveAWorkbenchRestart) {
  wb_test::Workbench wb;
  wb.writeConfig(db_->port());
  ASSERT_TRUE(wb.start());
  ASSERT_TRUE(wb.connectSystemDb());
  {
    auto store = WbStorage::init(connString(db_->port()));
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->putApp("kept", "", wb.dataDir() + "/apps/kept", 0).has_value());
    // A service without credentials and without a directory: listed, and
    // its start at boot fails at once without holding the start-up up.
    ASSERT_TRUE((*store)->addServiceToApp("kept", doc({{"name", "kept.db.command"}}, 1)));
  }
  wb.kill();
  ASSERT_TRUE(wb.start());
  // Nobody logs in after the restart. This line shows that the workbench did so by itself, and the
  // list is read after it.
  ASSERT_TRUE(wb.waitForLog("Auto-connected to system DB"));
  const std::string list = wb.get("/api/databases").body;
  EXPECT_NE(list.find("\"name\":\"kept.db.command\""), std::string::npos) << list;
  EXPECT_NE(list.find("\"name\":\"systemdb\""), std::string::npos) << list;
}

}  // namespace

namespace {

// The first connect of a workbench registers the system database as a
// service, in the pool and with its nightly backup; a second connect finds
// both records and adds none.
TEST(SystemDbConnect, RegistersTheSystemDatabaseOnce) {
  // A server of its own, as the test counts every service and schedule record in the stores.
  wb_test::SystemDb db;
  ASSERT_TRUE(db.ok());
  // The process id keeps test runs going on at the same time out of each other's directories.
  const std::string data_dir = "/tmp/wb-records-" + std::to_string(::getpid());
  const auto config = tasks::config::WbConfig::parse(
      "role: query\ndata_dir: " + data_dir + "\nsystem_db:\n  port: " +
      std::to_string(db.port()) + "\n");
  auto services = tasks::services::AppServices::init(config);
  // Taken ahead of the first connect, so a first run computed during it must lie later.
  const int64_t before = utils::time::nowMillis();
  for (int round = 0; round < 2; ++round) {
    auto r = services->connectSystemDb("admin", wb_test::adminKey());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->role, "admin");
  }
  auto store = services->storage();
  ASSERT_NE(store, nullptr);

  auto records = store->list(Store::services);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  const std::string& rec = (*records)[0].value;
  EXPECT_EQ(bsonGetString(rec, "name"), "systemdb");
  EXPECT_EQ(bsonGetString(rec, "admin_uid"), "admin");
  EXPECT_EQ(bsonGetString(rec, "service_type"), "query");
  EXPECT_EQ(bsonGetString(rec, "status"), "running");
  EXPECT_EQ(bsonGetInt32(rec, "port"), db.port());
  EXPECT_TRUE(services->pool().isRegistered("systemdb"));
  EXPECT_EQ(services->pool().getRole("systemdb"), "admin");
  EXPECT_EQ(services->getPortForService("systemdb"), db.port());

  auto schedules = store->list(Store::schedules);
  ASSERT_TRUE(schedules.has_value());
  ASSERT_EQ(schedules->size(), 1u);
  auto s = BsonDocument::init((*schedules)[0].value);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(**s->getString("name"), "systemdb-backup");
  EXPECT_EQ(**s->getString("service"), "systemdb");
  EXPECT_EQ(**s->getString("task_type"), "backup");
  EXPECT_EQ(**s->getString("cron_expr"), "0 3 * * *");  // a query node's hour
  EXPECT_EQ(**s->getBool("enabled"), true);
  EXPECT_EQ(**s->getString("backup_path"), data_dir + "/backups/systemdb/");
  EXPECT_EQ(**s->getInt64("last_run_at"), 0);
  const int64_t next = **s->getInt64("next_run_at");
  EXPECT_GT(next, before);
  // At most a day ahead (86,400,000 ms), with a minute's slack for the time the connect takes.
  EXPECT_LE(next, before + 86'400'000 + 60'000);
  // The remainder within a day is 10,800,000 ms, exactly 03:00 with no odd seconds. Epoch days
  // begin at midnight UTC, so the cron hour is taken as UTC.
  EXPECT_EQ(next % 86'400'000, 3 * 3'600'000);

  // A user's role on a server: a listed user's by its number, anyone else
  // read-only.
  orvane_client::OrvaneClient client;
  ASSERT_TRUE(client.connect(connString(db.port())).has_value());
  auto admin = tasks::admin_client::AdminClient::init(client);
  ASSERT_TRUE(admin->createUser("writer", 1).has_value());
  ASSERT_TRUE(admin->createUser("nobody", 3).has_value());
  // User number 1 reads back as "read_write" and 3 as "none". "Writer" differs from "writer" in
  // case alone and still counts as unlisted, so names are matched exactly.
  const struct {
    const char* uid;
    const char* role;
  } cases[] = {{"admin", "admin"}, {"writer", "read_write"}, {"nobody", "none"},
               {"stranger", "read_only"}, {"Writer", "read_only"}};
  for (const auto& c : cases) {
    EXPECT_EQ(tasks::services::AppServices::detectRole(client, c.uid), c.role) << c.uid;
  }
  std::filesystem::remove_all(data_dir);
}

// ".credentials" holds the system database's key: it is written through a
// new owner-only file, whatever lies under the temporary name before, and
// never through a link to somewhere else.
TEST(Credentials, SavedThroughANewPrivateFile) {
  enum class Before { nothing, open_file, link };
  // Each case gets a fresh directory, so no file of an earlier one can affect it.
  for (Before before : {Before::nothing, Before::open_file, Before::link}) {
    utils_test::ScratchDir dir("orv_creds_");
    const auto config = tasks::config::WbConfig::parse("data_dir: " + dir.path() + "\n");
    const auto services = tasks::services::AppServices::init(config);
    const std::string path = services->credentialsPath();
    const std::string tmp = path + ".tmp";
    const std::string elsewhere = dir.path() + "/elsewhere";
    std::ofstream(elsewhere) << "not a key";
    if (before == Before::open_file) {
      std::ofstream(tmp) << "left over";
      // Readable by others: if the leftover were reused rather than replaced, its mode would carry
      // over and the 0600 check would fail.
      std::filesystem::permissions(tmp, std::filesystem::perms(0644));
    } else if (before == Before::link) {
      // Writing through this link would overwrite "elsewhere", and renaming the link into place
      // would make the credentials path a link. The checks below cover both.
      std::filesystem::create_symlink(elsewhere, tmp);
    }
    // A scoped enum cannot be streamed into a failure message, so its number is.
    const int kind = static_cast<int>(before);
    ASSERT_TRUE(services->saveCredentials("admin", "s3cret")) << kind;
    EXPECT_EQ(utils_test::fileText(path), "admin\ns3cret\n") << kind;
    EXPECT_FALSE(std::filesystem::is_symlink(path)) << kind;
    EXPECT_EQ(wb_test::fileMode(path), 0600) << kind;
    // symlink_status looks at the name itself without following it, so a link left behind would be
    // noticed even if its target were gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp))) << kind;
    EXPECT_EQ(utils_test::fileText(elsewhere), "not a key") << kind;
  }
}

}  // namespace
