// The workbench reads every record of its stores, however many there are:
// listings go on page after page, a page too large for the system
// database's message limit is asked for again smaller, and the statistics
// routes show a service's newest samples while the scheduler removes those
// past their retention. Records are seeded straight into a real system
// database, many to a batch, rather than made one by one.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lib/bramb/client.h"
#include "lib/bson/document.h"
#include "lib/orvane_client/client.h"
#include "lib/utils/json.h"
#include "lib/utils/time.h"
#include "wb/src/tasks/scheduler.h"
#include "wb/src/tasks/services.h"
#include "wb/src/tasks/storage.h"
#include "wb/tests/core/harness_util.h"

// Named, as the test programs are built as one unit with the other files.
namespace record_paging {

namespace op = proto::operation;
using bson::BsonDocument;
using tasks::services::bsonGetString;
using tasks::storage::Document;
using tasks::storage::Store;
using tasks::storage::WbStorage;

constexpr int64_t kMinute = 60'000;

std::string connString(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port) + ";uid=admin;key=" +
         std::string(wb_test::adminKey());
}

// The body of a GET of `path` on the workbench at `port`, or of a POST of
// the form `form`; empty when the request fails.
std::string call(uint16_t port, std::string_view path,
                 std::optional<std::string_view> form = std::nullopt) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  bramb::client::RequestOptions o;
  o.method = form ? "POST" : "GET";
  o.url = url;
  o.body = form;
  if (form) o.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  o.timeout_ms = 60'000;
  auto r = bramb::client::Client::request(o);
  return r ? r->body : std::string();
}

// Logs the workbench at `port` in to its system database.
bool connectSystemDb(uint16_t port) {
  const std::string login = "uid=admin&key=" + wb_test::formEncode(wb_test::adminKey());
  return call(port, "/api/system-db/connect", login).find("\"success\":true") !=
         std::string::npos;
}

// Stores `docs` in the store `ns`, oldest first, through a client of its
// own, `per_batch` documents to one BatchInsert.
void seed(uint16_t port, std::string_view ns, const std::vector<std::string>& docs,
          size_t per_batch = 2'000) {
  orvane_client::OrvaneClient client;
  ASSERT_TRUE(client.connect(connString(port)).has_value());
  for (size_t at = 0; at < docs.size(); at += per_batch) {
    op::BatchInsert batch;
    batch.store_ns = ns;
    for (size_t i = at; i < std::min(docs.size(), at + per_batch); ++i) {
      batch.values.push_back(docs[i]);
    }
    auto reply = client.doOperation(batch);
    ASSERT_TRUE(reply.has_value());
    if (const auto* r = std::get_if<op::BatchReply>(&reply->op)) {
      ASSERT_EQ(r->status, op::Status::ok);
    } else {
      const auto* one = std::get_if<op::Reply>(&reply->op);
      ASSERT_NE(one, nullptr);
      ASSERT_EQ(one->status, op::Status::ok);
    }
  }
}

// Every key once, in increasing order.
void expectKeyOrder(const std::vector<Document>& docs) {
  for (size_t i = 1; i < docs.size(); ++i) {
    ASSERT_LT(docs[i - 1].key, docs[i].key) << "at " << i;
  }
}

std::string scheduleRecord(size_t i, bool enabled, std::string_view description = {}) {
  BsonDocument d;
  EXPECT_TRUE(d.putString("name", "s" + std::to_string(i)).has_value());
  EXPECT_TRUE(d.putString("service", "systemdb").has_value());
  EXPECT_TRUE(d.putString("task_type", "stats").has_value());
  EXPECT_TRUE(d.putString("cron_expr", "0 3 * * *").has_value());
  EXPECT_TRUE(d.putBool("enabled", enabled).has_value());
  if (!description.empty()) {
    EXPECT_TRUE(d.putString("description", description).has_value());
  }
  return d.release();
}

class RecordPaging : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new wb_test::SystemDb(); }
  static void TearDownTestSuite() { delete db_; }
  void SetUp() override { ASSERT_TRUE(db_->ok()); }
  static wb_test::SystemDb* db_;
};
wb_test::SystemDb* RecordPaging::db_ = nullptr;

// Schedules past ten thousand are listed, found and run: the newest one,
// the last in key order, gets its first run like the others would.
TEST_F(RecordPaging, SchedulesPastTenThousandAreListedAndRun) {
  auto store = WbStorage::init(connString(db_->port()));
  ASSERT_TRUE(store.has_value());
  constexpr size_t kCount = 10'050;
  std::vector<std::string> docs;
  for (size_t i = 0; i < kCount; ++i) docs.push_back(scheduleRecord(i, i == kCount - 1));
  seed(db_->port(), "wbschedules", docs);

  auto listed = (*store)->list(Store::schedules);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), kCount);
  expectKeyOrder(*listed);
  EXPECT_EQ(bsonGetString(listed->back().value, "name"), "s10049");
  auto one = (*store)->listWhere(Store::schedules, "name", "s10049");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].key, listed->back().key);

  auto scheduler =
      tasks::scheduler::Scheduler::init(std::shared_ptr<WbStorage>(std::move(*store)), nullptr,
                                        kMinute);
  scheduler->tick();
  auto last = scheduler->storage()->findByField(Store::schedules, "name", "s10049");
  ASSERT_TRUE(last && *last);
  EXPECT_GT(tasks::scheduler::bsonGetInt64((*last)->value, "next_run_at").value_or(0), 0);
}

// An app recorded after ten thousand others still has its service loaded
// when the workbench logs in, and is listed by the apps route.
TEST_F(RecordPaging, AppsPastTenThousandAreLoadedAtLogin) {
  wb_test::InProcessWorkbench wb(db_->port());
  ASSERT_TRUE(wb.ok());
  // The stores exist once a records store was opened.
  ASSERT_TRUE(WbStorage::init(connString(db_->port())).has_value());
  constexpr size_t kCount = 10'005;
  std::vector<std::string> docs;
  for (size_t i = 0; i < kCount; ++i) {
    BsonDocument app;
    EXPECT_TRUE(app.putString("name", "app" + std::to_string(i)).has_value());
    EXPECT_TRUE(app.putInt32("port", 4000).has_value());
    // The last app's one service; the others have none.
    BsonDocument entries;
    if (i == kCount - 1) {
      BsonDocument svc;
      EXPECT_TRUE(svc.putString("name", "late").has_value());
      EXPECT_TRUE(svc.putInt32("port", 24999).has_value());
      EXPECT_TRUE(svc.putString("admin_uid", "admin").has_value());
      EXPECT_TRUE(svc.putString("admin_key", wb_test::adminKey()).has_value());
      EXPECT_TRUE(entries.putDocument("0", svc).has_value());
    }
    EXPECT_TRUE(app.putArray("services", *bson::BsonArray::init(entries.data())).has_value());
    docs.push_back(app.release());
  }
  seed(db_->port(), "wbapps", docs);

  ASSERT_TRUE(connectSystemDb(wb.port()));
  bool loaded = false;
  for (const auto& e : *wb.services().databases()) loaded = loaded || e.name == "late";
  EXPECT_TRUE(loaded);
  const std::string apps = call(wb.port(), "/api/apps");
  EXPECT_NE(apps.find("\"app10004\""), std::string::npos);
  EXPECT_NE(apps.find("\"app0\""), std::string::npos);
}

// A sample of `service` taken at `ts`, its statistics {"n": n}.
std::string statsSample(std::string_view service, int64_t ts, int32_t n) {
  BsonDocument stats;
  EXPECT_TRUE(stats.putInt32("n", n).has_value());
  const std::string bytes = stats.release();
  BsonDocument d;
  EXPECT_TRUE(d.putString("service", service).has_value());
  EXPECT_TRUE(d.putInt64("ts", ts).has_value());
  EXPECT_TRUE(d.put("data", bson::Value(bson::types::Binary{
                                bytes, bson::types::BinarySubtype::generic}))
                  .has_value());
  return d.release();
}

// The "ts" of each sample in a route's reply array `key`.
std::vector<int64_t> replyTimes(const std::string& body, std::string_view key) {
  std::vector<int64_t> out;
  auto json = utils::json::parse(body);
  if (!json || !json->isObject()) return out;
  const auto* list = json->find(key);
  if (list == nullptr || !list->isArray()) return out;
  for (const auto& s : list->items()) {
    const auto* ts = s.isObject() ? s.find("ts") : nullptr;
    out.push_back(ts != nullptr && ts->isInt() ? ts->asInt() : -1);
  }
  return out;
}

// A workbench whose statistics store holds eight days of a service's
// samples, one a minute, the oldest first in key order: the monitor and the
// statistics route show the newest, and the scheduler's clean-up leaves only
// the last day of every service's samples.
TEST_F(RecordPaging, StatisticsShowTheNewestAndKeepOneDay) {
  wb_test::InProcessWorkbench wb(db_->port());
  ASSERT_TRUE(wb.ok());
  ASSERT_TRUE(connectSystemDb(wb.port()));
  auto get = [&](std::string_view path) { return call(wb.port(), path); };

  const int64_t now = utils::time::nowMillis();
  constexpr int32_t kSamples = 8 * 1440;
  std::vector<std::string> docs;
  // Another service's samples: nine days old, and recent.
  for (int32_t i = 0; i < 10; ++i) docs.push_back(statsSample("other", now - 9 * 1440 * kMinute + i, i));
  for (int32_t i = 0; i < kSamples; ++i) {
    docs.push_back(statsSample("systemdb", now - (kSamples - 1 - i) * kMinute, i));
  }
  for (int32_t i = 0; i < 10; ++i) docs.push_back(statsSample("other", now - i * kMinute, i));
  seed(db_->port(), "wbstats", docs);

  auto expectNewest = [&](std::string_view when) {
    SCOPED_TRACE(when);
    const std::string stats = get("/api/stats?service=systemdb&limit=5");
    EXPECT_EQ(replyTimes(stats, "snapshots"),
              (std::vector<int64_t>{now - 4 * kMinute, now - 3 * kMinute, now - 2 * kMinute,
                                    now - kMinute, now}))
        << stats.substr(0, 300);
    EXPECT_NE(stats.find(std::to_string(kSamples - 1)), std::string::npos);
    const std::vector<int64_t> history = replyTimes(get("/api/monitor?service=systemdb"), "history");
    ASSERT_EQ(history.size(), 360u);
    EXPECT_EQ(history.front(), now - 359 * kMinute);
    EXPECT_EQ(history.back(), now);
  };
  expectNewest("before the clean-up");

  auto scheduler = tasks::scheduler::Scheduler::init(wb.services().storage(), nullptr, kMinute);
  const int64_t cleaned_at = utils::time::nowMillis();
  scheduler->tick();
  auto store = wb.services().storage();
  ASSERT_TRUE(store);
  auto kept = store->list(Store::stats);
  ASSERT_TRUE(kept.has_value());
  size_t ours = 0;
  size_t others = 0;
  for (const Document& d : *kept) {
    const int64_t ts = tasks::scheduler::bsonGetInt64(d.value, "ts").value_or(0);
    EXPECT_GE(ts, cleaned_at - tasks::scheduler::kStatsRetentionMs);
    (bsonGetString(d.value, "service") == "systemdb" ? ours : others) += 1;
  }
  // A day of samples, less the few minutes the test took since it seeded.
  EXPECT_LE(ours, 1441u);
  EXPECT_GE(ours, 1430u);
  EXPECT_EQ(others, 10u);
  expectNewest("after the clean-up");
}

// A page of records larger than the system database's message limit is
// asked for again at half the size, until the pages fit: every record is
// read, once, in key order.
TEST(RecordPagingSmallMessages, PagesShrinkToTheMessageLimit) {
  wire_test::ServerProcess db;
  wire_test::ServerSettings settings;
  settings.max_message_size = 65'536;
  settings.extra_yaml =
      "security:\n  admin_default_key: \"" + std::string(wb_test::adminKey()) + "\"\n";
  db.writeConfig(settings);
  ASSERT_TRUE(db.start());
  auto store = WbStorage::init(connString(db.port()));
  ASSERT_TRUE(store.has_value());
  constexpr size_t kCount = 150;
  std::vector<std::string> docs;
  for (size_t i = 0; i < kCount; ++i) {
    docs.push_back(scheduleRecord(i, false, std::string(2'000, 'a' + static_cast<char>(i % 26))));
  }
  seed(db.port(), "wbschedules", docs, 20);

  auto listed = (*store)->list(Store::schedules);
  ASSERT_TRUE(listed.has_value()) << utils::errorName(listed.error());
  ASSERT_EQ(listed->size(), kCount);
  expectKeyOrder(*listed);
  for (size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(bsonGetString((*listed)[i].value, "name"), "s" + std::to_string(i));
  }
}

}  // namespace record_paging
