// The routes that read the workbench's records (or a service's catalog)
// when the read fails, for every way it can fail: each answers
// {"success":false,"error":...} with the reason, never an empty success,
// and a write that needed a read says why it did nothing. "Not found" is
// kept for a server that answered that nothing matched.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/bson/document.h"
#include "lib/orvane_client/client.h"
#include "lib/orvane_client/orql/builder.h"
#include "lib/utils/json.h"
#include "lib/utils/tests/wait.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/tests/core/harness_util.h"

namespace {

using wb_test::HttpReply;

// An admin client of its own on the system database, as a second admin
// (another workbench, orvctl) would have.
std::unique_ptr<tasks::admin_client::AdminClient> secondAdmin(uint16_t port) {
  auto admin = tasks::admin_client::AdminClient::initDirect();
  const std::string conn = "127.0.0.1:" + std::to_string(port) + ";uid=admin;key=" +
                           std::string(wb_test::adminKey());
  if (!admin->connect(conn)) return nullptr;
  return admin;
}

// Starts `wb` on `db` and connects it to it.
void startConnected(wb_test::SystemDb& db, wb_test::Workbench& wb) {
  ASSERT_TRUE(db.ok());
  wb.writeConfig(db.port());
  ASSERT_TRUE(wb.start());
  ASSERT_TRUE(wb.connectSystemDb());
}

struct Cause {
  const char* name;
  std::function<void(wb_test::SystemDb&)> apply;
  // What the reason of a failed read of the records says.
  const char* reason;
  // GET /api/health's "systemdb".
  const char* health;
  // Whether the system database's own catalog (the left pane, its live
  // statistics) can still be read.
  bool catalog_readable;
};

// What a route reads.
enum class Reads {
  records,          // the workbench's records
  service_then_records,  // the service's live figures, then the records
  catalog,          // the service's catalog only
};

struct Route {
  const char* method;
  const char* path;
  const char* form;  // POST body
  Reads reads;
};

// Every route that reads records, and the writes that read first.
const Route kRoutes[] = {
    {"GET", "/api/services", nullptr, Reads::records},
    {"GET", "/api/schedules", nullptr, Reads::records},
    {"GET", "/api/apps", nullptr, Reads::records},
    {"GET", "/api/stats?service=systemdb", nullptr, Reads::records},
    {"GET", "/api/monitor?service=systemdb", nullptr, Reads::service_then_records},
    {"GET", "/api/left-pane?service=systemdb", nullptr, Reads::catalog},
    {"POST", "/api/apps", "action=create&name=blog", Reads::records},
    {"POST", "/api/apps", "action=delete&name=shop", Reads::records},
    {"POST", "/api/schedules",
     "action=create&name=s2&service=systemdb&task_type=stats&cron_expr=0+3+*+*+*", Reads::records},
    {"POST", "/api/schedules", "action=toggle&name=s1", Reads::records},
    {"POST", "/api/schedules", "action=delete&name=s1", Reads::records},
    {"POST", "/api/deploy", "action=undeploy&app=shop&name=ghost", Reads::records},
};

// The "connected" of the service `name` in GET /api/databases.
std::optional<bool> connectedOf(const HttpReply& r, std::string_view name) {
  auto v = utils::json::parse(r.body);
  if (!v || !v->isArray()) return std::nullopt;
  for (const auto& row : v->items()) {
    const auto* n = row.find("name");
    const auto* c = row.find("connected");
    if (n != nullptr && n->isString() && n->asString() == name && c != nullptr && c->isBool()) {
      return c->asBool();
    }
  }
  return std::nullopt;
}

std::string errorOf(const HttpReply& r) {
  auto v = utils::json::parse(r.body);
  if (!v || !v->isObject()) return {};
  const auto* ok = v->find("success");
  const auto* e = v->find("error");
  if (ok == nullptr || !ok->isBool() || ok->asBool() || e == nullptr || !e->isString()) return {};
  return e->asString();
}

TEST(FailedReads, EveryReadingRouteSaysWhyUnderEveryCause) {
  const Cause causes[] = {
      {"stopped", [](wb_test::SystemDb& db) {
         db.process().signal(SIGTERM);
         (void)db.process().waitExit();
       }, "cannot be reached", "unreachable", false},
      {"killed", [](wb_test::SystemDb& db) {
         db.process().signal(SIGKILL);
         (void)db.process().waitExit();
       }, "cannot be reached", "unreachable", false},
      // A second admin changes the key the workbench logged in with: the
      // server ends the workbench's session.
      {"key changed elsewhere", [](wb_test::SystemDb& db) {
         auto admin = secondAdmin(db.port());
         ASSERT_NE(admin, nullptr);
         ASSERT_TRUE(admin->regenerateKey("admin").has_value());
       }, "refuses the workbench's login", "login_refused", false},
      // The server answers, but with a failure: the stores are gone.
      {"failed reply", [](wb_test::SystemDb& db) {
         auto admin = secondAdmin(db.port());
         ASSERT_NE(admin, nullptr);
         for (const char* ns : {"wbservices", "wbschedules", "wbstats", "wbapps"}) {
           ASSERT_TRUE(admin->drop(operation::DocType::Store, ns).has_value()) << ns;
         }
       }, "StoreNotFound", "connected", true},
  };
  for (const Cause& cause : causes) {
    SCOPED_TRACE(cause.name);
    wb_test::SystemDb db;
    wb_test::Workbench wb;
    ASSERT_NO_FATAL_FAILURE(startConnected(db, wb));
    ASSERT_NE(wb.postForm("/api/apps", "action=create&name=shop").body.find("\"success\":true"),
              std::string::npos);
    ASSERT_EQ(wb.postForm("/api/schedules",
                          "action=create&name=s1&service=systemdb&task_type=stats&cron_expr=0+3+*+*+*")
                  .body,
              R"({"success":true})");
    // Before: every route answers, and a name that is nobody's is not found.
    EXPECT_EQ(wb.postForm("/api/schedules", "action=toggle&name=nobody").body,
              R"({"success":false,"error":"Schedule not found"})");
    EXPECT_EQ(wb.postForm("/api/deploy", "action=undeploy&app=shop&name=ghost").body,
              R"({"success":false,"error":"Service not found"})");
    for (const Route& r : kRoutes) {
      if (r.form != nullptr) continue;
      HttpReply rep = wb.get(r.path);
      EXPECT_EQ(errorOf(rep), "") << r.path << " " << rep.body;
    }
    EXPECT_EQ(connectedOf(wb.get("/api/databases"), "systemdb"), true);

    cause.apply(db);

    for (const Route& r : kRoutes) {
      HttpReply rep = r.form != nullptr ? wb.postForm(r.path, r.form) : wb.get(r.path);
      const std::string what = std::string(r.method) + " " + r.path + " " +
                               (r.form != nullptr ? r.form : "") + " -> " +
                               std::to_string(rep.status) + " " + rep.body;
      EXPECT_EQ(rep.status, 200) << what;
      if (r.reads == Reads::catalog && cause.catalog_readable) {
        EXPECT_EQ(errorOf(rep), "") << what;
        continue;
      }
      const std::string why = errorOf(rep);
      EXPECT_NE(why, "") << what;
      EXPECT_EQ(why.find("not found"), std::string::npos) << what;
      // A service's own reason names the service; the records' says why.
      if (r.reads == Reads::records) {
        EXPECT_NE(why.find(cause.reason), std::string::npos) << what;
      }
    }
    const std::string health = wb.get("/api/health").body;
    EXPECT_NE(health.find(std::string("\"systemdb\":\"") + cause.health + "\""),
              std::string::npos)
        << health;
    // "connected" is a login that works now.
    EXPECT_EQ(connectedOf(wb.get("/api/databases"), "systemdb"), cause.catalog_readable);
  }
}

// A system database that takes connections but does not answer (stopped
// with SIGSTOP, as a stalled disk or a paused machine would hold it): every
// route that reads the records answers with the reason, well within the
// test client's minute, also when the requests come at once and would
// otherwise wait for the records one behind the other. Once the system
// database answers again, so do the routes.
TEST(FailedReads, ASilentSystemDbHoldsNoRoute) {
  wb_test::SystemDb db;
  wb_test::Workbench wb;
  ASSERT_NO_FATAL_FAILURE(startConnected(db, wb));
  const std::string ready = R"({"ready":true,"systemdb":"connected","role":"standalone"})";
  ASSERT_EQ(wb.get("/api/health").body, ready);
  const std::vector<std::string> paths = {"/api/health", "/api/services", "/api/apps",
                                          "/api/schedules", "/api/stats?service=systemdb"};

  db.process().signal(SIGSTOP);
  // Every route twice, all at once.
  std::vector<HttpReply> replies(2 * paths.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < replies.size(); ++i) {
    clients.emplace_back([&, i] { replies[i] = wb.get(paths[i % paths.size()]); });
  }
  for (auto& t : clients) t.join();
  db.process().signal(SIGCONT);

  for (size_t i = 0; i < replies.size(); ++i) {
    const std::string& path = paths[i % paths.size()];
    const HttpReply& r = replies[i];
    ASSERT_EQ(r.status, 200) << path << " did not answer in time";
    if (path == "/api/health") {
      // The request that waited for the reply ran out of time reading it
      // (ReadTimeout); the others were told at once (Timeout).
      EXPECT_EQ(r.body.rfind(R"({"ready":false,"systemdb":"unreachable","role":"standalone",)"
                             R"("error":")", 0),
                0u)
          << r.body;
      EXPECT_NE(r.body.find("Timeout\"}"), std::string::npos) << r.body;
    } else {
      EXPECT_NE(errorOf(r).find("The system database did not answer within 10 s"),
                std::string::npos)
          << path << " " << r.body;
    }
  }
  EXPECT_TRUE(utils_test::waitFor([&] { return wb.get("/api/health").body == ready; }));
  EXPECT_EQ(errorOf(wb.get("/api/services")), "");
}

// The Admin screen's operations on a service whose login the server ended
// (its key changed by a second admin) say that, not only what failed: the
// pool's new login is refused, or an open connection's operation is.
TEST(FailedReads, AdminOperationsSayWhyTheyFailed) {
  wb_test::SystemDb db;
  wb_test::Workbench wb;
  startConnected(db, wb);
  // The pool holds an open connection when the key changes.
  ASSERT_EQ(errorOf(wb.postForm("/api/admin", "action=list-users&service=systemdb")), "");
  auto admin = secondAdmin(db.port());
  ASSERT_NE(admin, nullptr);
  ASSERT_TRUE(admin->regenerateKey("admin").has_value());
  for (const char* form : {"action=list-users&service=systemdb",
                           "action=list-backups&service=systemdb",
                           "action=get-config&service=systemdb",
                           "action=create-user&service=systemdb&username=ann",
                           "action=delete-user&service=systemdb&username=ann"}) {
    const std::string error = errorOf(wb.postForm("/api/admin", form));
    EXPECT_NE(error.find("refuses the workbench's login"), std::string::npos)
        << form << ": " << error;
  }
}

// Old schedule records (written before run outcomes were kept) still list,
// with an empty outcome; a kept outcome and its reason are shown.
TEST(FailedReads, ScheduleListShowsTheLastRunsOutcome) {
  wb_test::SystemDb db;
  wb_test::Workbench wb;
  ASSERT_NO_FATAL_FAILURE(startConnected(db, wb));
  auto admin = secondAdmin(db.port());
  ASSERT_NE(admin, nullptr);
  auto put = [&](std::initializer_list<std::pair<const char*, const char*>> fields) {
    bson::BsonDocument d;
    for (const auto& [k, v] : fields) ASSERT_TRUE(d.putString(k, v).has_value());
    ASSERT_TRUE(d.putBool("enabled", true).has_value());
    ASSERT_TRUE(admin->putService("wbschedules", d.data()).has_value());
  };
  put({{"name", "old"}, {"service", "systemdb"}, {"task_type", "stats"}, {"cron_expr", "0 3 * * *"}});
  put({{"name", "bad"}, {"service", "systemdb"}, {"task_type", "export"}, {"cron_expr", "0 3 * * *"},
       {"last_run_status", "failed"}, {"last_run_error", "ServerError: store not found"}});
  const std::string body = wb.get("/api/schedules").body;
  EXPECT_NE(body.find(R"("name":"old",)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("last_run_status":"","last_run_error":""})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("last_run_status":"failed","last_run_error":"ServerError: store not found"})"),
            std::string::npos)
      << body;
}

}  // namespace

namespace {

// The message of a successful reply; empty when there is none.
std::string messageOf(const HttpReply& r) {
  auto v = utils::json::parse(r.body);
  if (!v || !v->isObject()) return {};
  const auto* m = v->find("message");
  return m != nullptr && m->isString() ? m->asString() : std::string();
}

}  // namespace

// The records answer with a failure (their stores gone): the connect routes
// say what a login could not do instead of a plain success, and a connect
// without a login refuses before it touches the working registration.
TEST(FailedReads, ConnectRoutesSayWhatTheLoginCouldNotDo) {
  wb_test::SystemDb db;
  wb_test::Workbench wb;
  ASSERT_NO_FATAL_FAILURE(startConnected(db, wb));
  auto admin = secondAdmin(db.port());
  ASSERT_NE(admin, nullptr);
  for (const char* ns : {"wbservices", "wbschedules", "wbstats", "wbapps"}) {
    ASSERT_TRUE(admin->drop(operation::DocType::Store, ns).has_value()) << ns;
  }
  const std::string login = "uid=admin&key=" + wb_test::formEncode(wb_test::adminKey());

  // No login posted: the stored one cannot be read.
  HttpReply r = wb.postForm("/api/connect", "service=systemdb");
  EXPECT_NE(errorOf(r).find("cannot be read"), std::string::npos) << r.body;
  EXPECT_NE(errorOf(r).find("StoreNotFound"), std::string::npos) << r.body;
  EXPECT_EQ(connectedOf(wb.get("/api/databases"), "systemdb"), true);

  // The working key, posted again: it cannot be recorded, said once.
  for (const char* route : {"/api/system-db/connect", "/api/connect"}) {
    const std::string body =
        std::string(route) == "/api/connect" ? "service=systemdb&" + login : login;
    r = wb.postForm(route, body);
    EXPECT_NE(r.body.find("\"success\":true"), std::string::npos)
        << route << " " << r.body << wb.stderrText();
    const std::string message = messageOf(r);
    const size_t at = message.find("could not record");
    EXPECT_NE(at, std::string::npos) << route << " " << r.body;
    EXPECT_EQ(message.find("could not record", at + 1), std::string::npos)
        << route << " " << r.body;
  }

  // A new login whose deployed services cannot be loaded: an app record
  // whose services are no list.
  EXPECT_EQ(wb.request("POST", "/api/system-db/logout").body, R"({"success":true})");
  ASSERT_NE(wb.postForm("/api/system-db/connect", login).body.find("\"success\":true"),
            std::string::npos);
  orvane_client::OrvaneClient client;
  ASSERT_TRUE(client.connect("127.0.0.1:" + std::to_string(db.port()) + ";uid=admin;key=" +
                             std::string(wb_test::adminKey())));
  bson::document::BsonDocument broken;
  ASSERT_TRUE(broken.putString("name", "broken") && broken.putInt32("services", 1));
  orvane_client::orql::builder::Query insert(client);
  insert.store("wbapps").mutation(
      {orvane_client::orql::ast::MutationKind::insert, std::string(broken.data())});
  auto inserted = insert.run();
  ASSERT_TRUE(inserted && inserted->success);
  EXPECT_EQ(wb.request("POST", "/api/system-db/logout").body, R"({"success":true})");
  r = wb.postForm("/api/system-db/connect", login);
  EXPECT_NE(r.body.find("\"success\":true"), std::string::npos) << r.body;
  EXPECT_NE(messageOf(r).find("could not be loaded"), std::string::npos) << r.body;
  EXPECT_NE(messageOf(r).find("none of them was started"), std::string::npos) << r.body;
}
