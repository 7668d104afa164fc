// End-to-end: the workbench is its system database's admins' tool. Its gate
// opens only for an admin login of that database, and the records it keeps
// there (every deployed service's admin key among them) are served to the
// database's admins only, whatever the operation. Against a real system
// database and a real workbench, with weaker users made by the admin.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/bson/document.h"
#include "lib/bson/encoder.h"
#include "lib/orvane_client/client.h"
#include "lib/proto/operation.h"
#include "lib/utils/coding.h"
#include "lib/utils/tests/child_process.h"
#include "wb/src/tasks/admin_client.h"
#include "wb/src/tasks/storage.h"
#include "wb/tests/core/harness_util.h"

// Named, as the test programs are built in unity batches where helpers of
// other files' unnamed namespaces share this one.
namespace admin_records {
namespace {

namespace fs = std::filesystem;
namespace op = proto::operation;
namespace aop = proto::protoa::operation;
using tasks::admin_client::AdminClient;
using wb_test::formEncode;
using wb_test::HttpReply;
using wb_test::SystemDb;
using wb_test::Workbench;

bool has(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

std::string connStr(uint16_t port, std::string_view uid, std::string_view key) {
  return "127.0.0.1:" + std::to_string(port) + ";uid=" + std::string(uid) +
         ";key=" + std::string(key);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The users the admin makes: one of each weaker role, with their keys.
struct Weaker {
  std::string uid;
  uint8_t role = 0;
  std::string key;
};

std::vector<Weaker> makeWeakerUsers(uint16_t port) {
  std::vector<Weaker> users = {{"nobody", 3, ""}, {"reader", 2, ""}, {"writer", 1, ""}};
  orvane_client::OrvaneClient c;
  if (!c.connect(connStr(port, "admin", wb_test::adminKey()))) return {};
  auto admin = AdminClient::init(c);
  for (Weaker& u : users) {
    auto key = admin->createUser(u.uid, u.role);
    if (!key) return {};
    u.key = *key;
  }
  return users;
}

// A system database holding the weaker users, and a workbench configured
// for it (not started).
struct WithUsers {
  SystemDb db;
  std::vector<Weaker> users;
  Workbench wb;
  // False when the database did not come up or a user was not made.
  bool prepare() {
    if (!db.ok()) return false;
    users = makeWeakerUsers(db.port());
    if (users.size() != 3) return false;
    wb.writeConfig(db.port());
    return true;
  }
};

HttpReply connectAs(Workbench& wb, std::string_view uid, std::string_view key) {
  return wb.postForm("/api/system-db/connect",
                     "uid=" + formEncode(uid) + "&key=" + formEncode(key));
}

// The gate is open when a route behind it answers.
bool gateOpen(Workbench& wb) { return wb.get("/api/services").status == 200; }

// A login of each weaker role is refused with the reason, whether the gate
// is closed or an admin holds it open: the gate, the admin's connection
// and ".credentials" stay as they were. Only the admin's login opens it.
TEST(AdminOnlyGate, OnlyAnAdminLoginOpensTheWorkbench) {
  WithUsers s;
  ASSERT_TRUE(s.prepare());
  Workbench& wb = s.wb;
  const std::vector<Weaker>& users = s.users;
  ASSERT_TRUE(wb.start()) << wb.stderrText();
  const std::string credentials = wb.dataDir() + "/.credentials";

  auto refusedEach = [&](bool open_before) {
    for (const Weaker& u : users) {
      SCOPED_TRACE(u.uid);
      const std::string before = readFile(credentials);
      HttpReply r = connectAs(wb, u.uid, u.key);
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(has(r.body, "\"success\":false")) << r.body;
      EXPECT_TRUE(has(r.body, "is not an admin of the system database")) << r.body;
      EXPECT_TRUE(has(r.body, "only for an admin login")) << r.body;
      EXPECT_EQ(gateOpen(wb), open_before);
      EXPECT_EQ(fs::exists(credentials), open_before);
      EXPECT_EQ(readFile(credentials), before);
    }
  };
  refusedEach(false);
  EXPECT_EQ(wb.get("/api/system-db/status").body.find("\"connected\":true"), std::string::npos);

  ASSERT_TRUE(wb.connectSystemDb());
  EXPECT_TRUE(gateOpen(wb));
  const std::string admin_login = "admin\n" + std::string(wb_test::adminKey()) + "\n";
  EXPECT_EQ(readFile(credentials), admin_login);

  refusedEach(true);
  EXPECT_EQ(readFile(credentials), admin_login);
  // The admin's connection still serves the records.
  HttpReply q = wb.postForm("/api/query", "service=systemdb&query=wbservices.limit(5)");
  EXPECT_TRUE(has(q.body, "\"success\":true")) << q.body;
  EXPECT_TRUE(has(wb.get("/api/services").body, "\"name\":\"systemdb\""));

  // The system database's entry connected with a reader's own login is the
  // reader's, with the reader's rights: never the admin's stored in the
  // records.
  const Weaker& reader = users[1];
  HttpReply joined = wb.postForm(
      "/api/connect", "service=systemdb&uid=reader&key=" + formEncode(reader.key));
  EXPECT_TRUE(has(joined.body, "\"success\":true")) << joined.body;
  EXPECT_FALSE(has(joined.body, "\"role\":\"admin\"")) << joined.body;
  HttpReply as_reader = wb.postForm("/api/query", "service=systemdb&query=wbservices.limit(5)");
  EXPECT_FALSE(has(as_reader.body, wb_test::adminKey())) << as_reader.body;
}

// At start-up a ".credentials" holding a weaker login is refused with a
// logged reason, and the gate stays closed.
TEST(AdminOnlyGate, StartUpRefusesAStoredLoginThatIsNotAnAdmins) {
  WithUsers s;
  ASSERT_TRUE(s.prepare());
  Workbench& wb = s.wb;
  const std::vector<Weaker>& users = s.users;
  {
    std::ofstream out(wb.dataDir() + "/.credentials");
    out << "reader\n" << users[1].key << "\n";
  }
  fs::permissions(wb.dataDir() + "/.credentials", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(wb.start()) << wb.stderrText();
  ASSERT_TRUE(wb.waitForLog("Auto-connect to system DB refused")) << wb.stderrText();
  EXPECT_TRUE(has(wb.stderrText(), "'reader' in " + wb.dataDir() + "/.credentials is not an admin"))
      << wb.stderrText();
  EXPECT_FALSE(has(wb.stderrText(), "Auto-connected to system DB"));
  EXPECT_FALSE(gateOpen(wb));
  EXPECT_FALSE(has(wb.stderrText(), users[1].key));
}

// One login over the wire, with its admin client on the same connection.
struct Actor {
  std::string uid;
  uint8_t role = 0;
  bool admin = false;
  orvane_client::OrvaneClient client;
  std::unique_ptr<AdminClient> admin_client;
};

struct Outcome {
  bool ok = false;
  std::string text;  // the reply's data, or the transport error
};

template <typename Packet>
Outcome outcomeOf(const utils::Result<Packet>& r) {
  if (!r) return {false, "error." + std::string(utils::errorName(r.error()))};
  if (const auto* reply = std::get_if<op::Reply>(&r->op)) {
    return {reply->status == op::Status::ok, std::string(reply->data.value_or(""))};
  }
  if (const auto* batch = std::get_if<op::BatchReply>(&r->op)) {
    Outcome o{batch->status == op::Status::ok, ""};
    for (std::string_view s : batch->results) o.text += std::string(s) + "\n";
    return o;
  }
  return {false, "unexpected reply kind"};
}

// The "key" text of the first document of a document reply.
std::string firstKeyText(std::string_view data) {
  if (data.size() < 4) return "";
  const uint32_t n = static_cast<uint8_t>(data[0]) | static_cast<uint8_t>(data[1]) << 8 |
                     static_cast<uint8_t>(data[2]) << 16 |
                     static_cast<uint32_t>(static_cast<uint8_t>(data[3])) << 24;
  auto doc = bson::BsonDocument::init(data.substr(0, std::min<size_t>(n, data.size())));
  if (!doc) return "";
  auto key = doc->getString("key");
  return key && *key ? std::string(**key) : "";
}

op::u128 keyOf(std::string_view hex) {
  return utils::coding::parseHex<op::u128>(hex).value_or(0);
}

// Every operation that reads or changes a store, tried by each role on the
// workbench's records: the weaker roles are refused each one and read no
// key, the admin is served each one. Listing the stores shows their names
// (the same on every server) to every role, and nothing of their contents.
TEST(RecordsAccess, EveryOperationOnTheRecordsIsForAdminsOnly) {
  WithUsers s;
  ASSERT_TRUE(s.prepare());
  SystemDb& db = s.db;
  Workbench& wb = s.wb;
  const std::vector<Weaker>& users = s.users;
  // The workbench writes its records as the admin: the system database's
  // own record with its admin key, and its backup schedule.
  ASSERT_TRUE(wb.start()) << wb.stderrText();
  ASSERT_TRUE(wb.connectSystemDb());
  utils_test::ScratchDir out{"orvane_records_"};

  std::vector<std::unique_ptr<Actor>> actors;
  for (const Weaker& u : users) {
    auto a = std::make_unique<Actor>();
    a->uid = u.uid;
    a->role = u.role;
    ASSERT_TRUE(a->client.connect(connStr(db.port(), u.uid, u.key))) << u.uid;
    actors.push_back(std::move(a));
  }
  auto root = std::make_unique<Actor>();
  root->uid = "admin";
  root->admin = true;
  ASSERT_TRUE(root->client.connect(connStr(db.port(), "admin", wb_test::adminKey())));
  actors.push_back(std::move(root));
  for (auto& a : actors) a->admin_client = AdminClient::init(a->client);
  Actor& admin = *actors.back();

  // What the weaker roles aim at: the record holding the admin key. The
  // admin's changes go to a document of its own in "wbstats", so that its
  // row leaves the workbench's records working.
  const std::string records_before = outcomeOf(admin.client.doOperation(op::Query{"wbservices", "{}"})).text;
  ASSERT_TRUE(has(records_before, wb_test::adminKey())) << "no record holds the key";
  const op::u128 record = keyOf(firstKeyText(records_before));
  ASSERT_NE(record, 0u);
  bson::BsonDocument scratch;
  ASSERT_TRUE(scratch.putString("name", "scratch") && scratch.putInt32("n", 1));
  Outcome own = outcomeOf(admin.client.doOperation(op::Insert{"wbstats", scratch.data(), false}));
  ASSERT_TRUE(own.ok) << own.text;
  const op::u128 own_key = keyOf(own.text.substr(own.text.find("\"key\":\"") + 7, 32));
  ASSERT_NE(own_key, 0u);
  bson::BsonDocument moved;
  ASSERT_TRUE(moved.putString("name", "systemdb") && moved.putString("host", "10.9.9.9") &&
              moved.putInt32("port", 1) && moved.putString("admin_uid", "writer"));
  const std::string doc(moved.data());

  auto ns = [](const Actor& a) -> std::string_view { return a.admin ? "wbstats" : "wbservices"; };
  auto key = [&](const Actor& a) { return a.admin ? own_key : record; };
  auto manifest = [&](const Actor& a, std::string_view store) {
    const std::string dir = out.path() + "/" + a.uid;
    fs::create_directories(dir);
    return "store: " + std::string(store) + "\nformat: json\noutput_dir: " + dir + "\n";
  };
  auto data = [](Actor& a, const op::Operation& o) { return outcomeOf(a.client.doOperation(o)); };
  auto adminOp = [](Actor& a, const aop::Operation& o) {
    return outcomeOf(a.admin_client->doOperation(o));
  };
  // The outcome of an admin client's call that builds its own request.
  auto asAdmin = [](Actor& a, const utils::Result<std::string>& r) {
    if (r) return Outcome{true, *r};
    return Outcome{false, a.admin_client->lastError().value_or(utils::errorText(r.error()))};
  };
  // Who is served: the admins only, or every role that may read at all.
  enum class Who { admins, readers };
  struct Row {
    std::string name;
    std::function<Outcome(Actor&)> run;
    Who who = Who::admins;
  };
  const std::vector<Row> rows = {
      {"query services", [&](Actor& a) { return data(a, op::Query{"wbservices", "{}"}); }},
      {"query schedules", [&](Actor& a) { return data(a, op::Query{"wbschedules", "{}"}); }},
      {"query apps", [&](Actor& a) { return data(a, op::Query{"wbapps", "{}"}); }},
      {"query stats", [&](Actor& a) { return data(a, op::Query{"wbstats", "{}"}); }},
      {"query count", [&](Actor& a) { return data(a, op::Query{"wbservices", R"({"count":true})"}); }},
      {"read", [&](Actor& a) { return data(a, op::Read{ns(a), key(a)}); }},
      {"scan", [&](Actor& a) { return data(a, op::Scan{"wbservices", std::nullopt, 10, 0}); }},
      {"range", [&](Actor& a) {
         return data(a, op::Range{"wbservices", 0, ~op::u128{0}});
       }},
      {"aggregate", [&](Actor& a) {
         return data(a, op::Aggregate{"wbservices", R"({"aggregate":{"c":{"$count":"name"}}})"});
       }},
      {"list stores", [&](Actor& a) {
         return data(a, op::List{op::DocType::Store, std::string_view("wbservices"), std::nullopt,
                                 std::nullopt});
       }, Who::readers},
      {"export", [&](Actor& a) {
         return asAdmin(a, a.admin_client->exportManifest(manifest(a, "wbservices")));
       }},
      {"insert", [&](Actor& a) { return data(a, op::Insert{ns(a), doc, false}); }},
      {"batch insert", [&](Actor& a) { return data(a, op::BatchInsert{ns(a), {doc}}); }},
      {"service record", [&](Actor& a) {
         return data(a, op::Create{op::DocType::Service, ns(a), doc, true, std::nullopt});
       }},
      {"update", [&](Actor& a) { return data(a, op::Update{ns(a), key(a), doc}); }},
      {"query update", [&](Actor& a) {
         // {"p": 7} as BSON, in Base64.
         return data(a, op::Query{ns(a), R"({"filter":{"name":"systemdb"},)"
                                         R"("mutation":{"type":"update","payload":"DAAAABBwAAcAAAAA"}})"});
       }},
      {"create store", [&](Actor& a) {
         return data(a, op::Create{op::DocType::Store, "wbservices", "", false, std::nullopt});
       }},
      {"create index", [&](Actor& a) {
         op::Index index;
         index.field = "n";
         index.field_type = op::FieldType::I32;
         bson::encoder::Encoder enc;
         auto payload = enc.encode(index);
         EXPECT_TRUE(payload);
         return data(a, op::Create{op::DocType::Index, std::string(ns(a)) + ".n",
                                   payload ? std::string(*payload) : std::string(), false,
                                   std::nullopt});
       }},
      {"drop", [&](Actor& a) {
         return a.admin ? adminOp(a, aop::Drop{op::DocType::Index, "wbstats.n"})
                        : adminOp(a, aop::Drop{op::DocType::Store, "wbservices"});
       }},
      {"save stats", [&](Actor& a) { return adminOp(a, aop::SaveStats{"wbstats", doc}); }},
      {"import", [&](Actor& a) {
         return asAdmin(a, a.admin_client->importManifest(manifest(a, "wbstats")));
       }},
      {"delete", [&](Actor& a) { return data(a, op::Delete{ns(a), key(a), std::nullopt}); }},
  };

  // The weaker roles' changes aim at the services' records; the workbench
  // itself may write statistics meanwhile.
  auto snapshot = [&] {
    return outcomeOf(admin.client.doOperation(op::Query{"wbservices", "{}"})).text;
  };
  const std::string before = snapshot();
  for (auto& a : actors) {
    for (const Row& row : rows) {
      SCOPED_TRACE(a->uid + ": " + row.name);
      const Outcome o = row.run(*a);
      if (a->admin) {
        EXPECT_TRUE(o.ok) << o.text;
        continue;
      }
      EXPECT_FALSE(has(o.text, wb_test::adminKey())) << o.text;
      if (row.who == Who::readers && a->role <= 2) {
        EXPECT_TRUE(o.ok) << o.text;
      } else {
        EXPECT_FALSE(o.ok) << o.text;
        EXPECT_TRUE(has(o.text, "\"code\":1203")) << o.text;
      }
    }
    // Nothing a weaker role sent changed a record or wrote a file.
    if (!a->admin) {
      EXPECT_EQ(snapshot(), before);
      EXPECT_TRUE(fs::is_empty(out.path() + "/" + a->uid));
    }
  }
  EXPECT_FALSE(fs::is_empty(out.path() + "/admin"));
  // The workbench still works with its records.
  EXPECT_TRUE(has(wb.get("/api/services").body, "\"name\":\"systemdb\""));
  HttpReply q = wb.postForm("/api/query", "service=systemdb&query=wbservices.limit(5)");
  EXPECT_TRUE(has(q.body, "\"success\":true")) << q.body;
}

// The server keeps for admins the stores the workbench writes: a store
// renamed or added on one side only would leave its records open.
TEST(RecordsAccess, TheServerKeepsEveryStoreTheWorkbenchWrites) {
  using tasks::storage::Store;
  for (Store s : {Store::services, Store::schedules, Store::stats, Store::apps}) {
    EXPECT_TRUE(proto::operation::isWorkbenchRecordStore(tasks::storage::storeNs(s)))
        << tasks::storage::storeNs(s);
  }
}

}  // namespace
}  // namespace admin_records
