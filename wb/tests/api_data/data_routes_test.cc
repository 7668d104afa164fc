// End-to-end: the data API of the real workbench against a real database
// server, which serves both as the system database and as the service the
// routes connect to ("systemdb").

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "lib/bson/document.h"
#include "lib/orvane_client/client.h"
#include "lib/utils/json.h"
#include "wb/tests/core/harness_util.h"

namespace {

using wb_test::HttpReply;
using wb_test::SystemDb;
using wb_test::Workbench;

class DataRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new SystemDb();
    wb_ = new Workbench();
    ASSERT_TRUE(db_->ok());
    wb_->writeConfig(db_->port());
    ASSERT_TRUE(wb_->start());
    ASSERT_TRUE(wb_->connectSystemDb());
  }
  static void TearDownTestSuite() {
    delete wb_;
    delete db_;
  }

  static utils::json::Value json(const HttpReply& r) {
    auto v = utils::json::parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : utils::json::Value();
  }
  static HttpReply query(std::string_view q) {
    return wb_->postForm("/api/query", "service=systemdb&query=" + wb_test::formEncode(q));
  }
  static HttpReply schema(std::string_view body) { return wb_->postForm("/api/schema", body); }

  static SystemDb* db_;
  static Workbench* wb_;
};

SystemDb* DataRoutes::db_ = nullptr;
Workbench* DataRoutes::wb_ = nullptr;

TEST_F(DataRoutes, StatusAfterConnectAndDatabaseList) {
  EXPECT_EQ(wb_->get("/api/system-db/status").body,
            R"({"success":true,"connected":true,"role":"standalone","version":"0.1.0"})");
  HttpReply list = wb_->get("/api/databases");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"([{"name":"systemdb","label":"127.0.0.1:)" +
                           std::to_string(db_->port()) +
                           R"(","connected":true,"role":"admin","uid":"admin","wasm_port":0}])");
}

TEST_F(DataRoutes, ConnectAndDisconnect) {
  struct Case {
    const char* body;
    const char* reply;
  } refusals[] = {
      {"uid=admin", R"({"success":false,"role":"","error":"Service name is required"})"},
      {"db=1", R"({"success":false,"role":"","error":"Service name is required"})"},
      {"db=-1", R"({"success":false,"role":"","error":"Service name is required"})"},
      {"service=nope", R"({"success":false,"role":"","error":"Service not found"})"},
  };
  for (const Case& c : refusals) EXPECT_EQ(wb_->postForm("/api/connect", c.body).body, c.reply);
  EXPECT_EQ(wb_->request("POST", "/api/connect", "").status, 400);

  // Wrong credentials for the workbench's own login to its system
  // database: refused, and the working login stays.
  EXPECT_EQ(wb_->postForm("/api/connect", "service=systemdb&uid=admin&key=bad").body,
            R"({"success":false,"role":"","error":"Authentication failed. Check your admin key."})");
  EXPECT_NE(wb_->get("/api/databases").body.find(R"("connected":true,"role":"admin","uid":"admin")"),
            std::string::npos);

  // Empty key: the stored credentials of the service's record are used, and
  // the role is read from the server's user list.
  EXPECT_EQ(wb_->postForm("/api/connect", "db=0").body, R"({"success":true,"role":"admin"})");
  EXPECT_NE(wb_->get("/api/databases").body.find(R"("connected":true,"role":"admin")"),
            std::string::npos);
  // A user id without a key takes the stored login whole: the stored key
  // belongs to the stored user id.
  EXPECT_EQ(wb_->postForm("/api/connect", "service=systemdb&uid=nobody").body,
            R"({"success":true,"role":"admin"})");
  EXPECT_NE(wb_->get("/api/databases").body.find(R"("role":"admin","uid":"admin")"),
            std::string::npos);

  // Disconnect by name keeps the entry; the next use reconnects.
  EXPECT_EQ(wb_->postForm("/api/disconnect", "service=systemdb").body, R"({"success":true})");
  EXPECT_NE(wb_->get("/api/databases").body.find(R"("connected":true)"), std::string::npos);
  EXPECT_EQ(wb_->postForm("/api/disconnect", "db=7").body, R"({"success":true})");
  EXPECT_NE(wb_->get("/api/left-pane?service=systemdb").body.find("wbapps"), std::string::npos);
}

TEST_F(DataRoutes, SchemaChangesAreVisibleOverTheWire) {
  EXPECT_EQ(schema("ns=x&service=systemdb").body,
            R"({"success":false,"error":"Action is required"})");
  EXPECT_EQ(schema("action=create-store&service=systemdb").body,
            R"({"success":false,"error":"Namespace is required"})");
  EXPECT_EQ(schema("action=create-store&ns=x").body,
            R"({"success":false,"error":"Service is required"})");
  EXPECT_EQ(schema("action=create-store&ns=x&service=nope").body,
            R"({"success":false,"error":"Not connected to service"})");
  EXPECT_EQ(schema("action=create-index&ns=x.i&service=systemdb").body,
            R"({"success":false,"error":"Field name is required"})");
  EXPECT_EQ(schema("action=rename-store&ns=x&service=systemdb").body,
            R"({"success":false,"error":"Unknown schema action"})");

  EXPECT_EQ(schema("action=create-store&ns=people&description=People&service=systemdb").body,
            R"({"success":true})");
  EXPECT_EQ(schema("action=create-index&ns=people.by_age&field=age&field_type=Integer&"
                   "unique=no&service=systemdb")
                .body,
            R"({"success":true})");
  EXPECT_EQ(schema("action=drop-index&ns=people.missing&service=systemdb").body,
            R"({"success":false,"error":"InvalidResponse"})");
  // A type name it does not know creates no index (the pane below shows
  // only by_age): one of another type would refuse the values meant for it.
  for (const char* type : {"Number", "u32", "Float", "string"}) {
    EXPECT_EQ(schema(std::string("action=create-index&ns=people.by_bad&field=age&field_type=") +
                     type + "&service=systemdb")
                  .body,
              std::string(R"({"success":false,"error":"Unknown field type ')") + type +
                  R"(': use String, U32, U64, I32, I64, F32, F64, Boolean or Integer"})");
  }

  // Over the wire, on a connection of the test's own.
  orvane_client::OrvaneClient client;
  ASSERT_TRUE(client
                  .connect("127.0.0.1:" + std::to_string(db_->port()) +
                           ";uid=admin;key=" + std::string(wb_test::adminKey()))
                  .has_value());
  auto stores = client.list(operation::DocType::Store);
  ASSERT_TRUE(stores.has_value());
  EXPECT_NE(stores->find("people"), std::string::npos);
  auto indexes = client.list(operation::DocType::Index, "people");
  ASSERT_TRUE(indexes.has_value());
  EXPECT_NE(indexes->find("people.by_age"), std::string::npos);

  // The left pane reads the same catalog in its real shape.
  HttpReply pane_reply = wb_->get("/api/left-pane?service=systemdb");
  utils::json::Value pane = json(pane_reply);
  ASSERT_TRUE(pane.find("stores") != nullptr) << pane_reply.body;
  const utils::json::Value* people = nullptr;
  for (const auto& s : pane.find("stores")->items()) {
    EXPECT_FALSE(s.find("ns")->asString().starts_with("sys"));
    if (s.find("ns")->asString() == "people") people = &s;
  }
  ASSERT_NE(people, nullptr) << pane.find("stores");
  // The description is shown exactly when the catalog keeps one.
  if (stores->find("People") != std::string::npos) {
    ASSERT_NE(people->find("description"), nullptr) << pane_reply.body;
    EXPECT_EQ(people->find("description")->asString(), "People");
  }
  ASSERT_EQ(people->find("indexes")->items().size(), 1u);
  const auto& idx = people->find("indexes")->items()[0];
  EXPECT_EQ(idx.find("ns")->asString(), "people.by_age");
  EXPECT_EQ(idx.find("field")->asString(), "age");
  EXPECT_EQ(idx.find("field_type")->asString(), "I64");
  EXPECT_FALSE(idx.find("unique")->asBool());
  EXPECT_EQ(idx.find("short")->asString(), "by_age");
  EXPECT_EQ(idx.find("description"), nullptr);
  const auto& rows = pane.find("services")->items();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].find("name")->asString(), "systemdb");
  EXPECT_EQ(rows[0].find("status")->asString(), "stopped");

  EXPECT_EQ(schema("action=drop-index&ns=people.by_age&service=systemdb").body,
            R"({"success":true})");
  EXPECT_EQ(schema("action=drop-store&ns=people&service=systemdb").body, R"({"success":true})");
  auto after = client.list(operation::DocType::Store);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->find("people"), std::string::npos);
}

TEST_F(DataRoutes, LeftPaneWithoutServiceIsEmpty) {
  const char* empty = R"({"success":true,"stores":[],"services":[]})";
  EXPECT_EQ(wb_->get("/api/left-pane").body, empty);
  EXPECT_EQ(wb_->get("/api/left-pane?service=").body, empty);
  // A service the workbench holds no connection to cannot be read: that
  // is said, not shown as a service without stores.
  EXPECT_EQ(wb_->get("/api/left-pane?service=unknown").body,
            R"({"success":false,"stores":[],"services":[],)"
            R"("error":"Not connected to service 'unknown': connect to it first"})");
}

// A value an index cannot hold is refused with the server's reason, and so
// is an index over stored values it cannot hold.
TEST_F(DataRoutes, IndexRefusalsNameTheIndex) {
  ASSERT_EQ(schema("action=create-store&ns=prices&service=systemdb").body, R"({"success":true})");
  ASSERT_EQ(schema("action=create-index&ns=prices.by_p&field=p&field_type=I64&unique=false&"
                   "service=systemdb")
                .body,
            R"({"success":true})");
  HttpReply held = query(R"(prices.insert({"p": 5.0, "q": 1}))");
  EXPECT_NE(held.body.find("\"success\":true"), std::string::npos) << held.body;
  HttpReply refused = query(R"(prices.insert({"p": 5.5}))");
  EXPECT_NE(refused.body.find("\"success\":false"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("field 'p' holds a double that index 'prices.by_p' of type I64 "
                              "cannot hold"),
            std::string::npos)
      << refused.body;
  HttpReply index = schema("action=create-index&ns=prices.by_q&field=q&field_type=Boolean&"
                           "unique=false&service=systemdb");
  EXPECT_NE(index.body.find(R"("success":false,"error":"1 stored document cannot be indexed: )"
                            R"(field 'q' holds an int32 that index 'prices.by_q' of type )"
                            R"(Boolean cannot hold (document key )"),
            std::string::npos)
      << index.body;
}

TEST_F(DataRoutes, QueryRoute) {
  ASSERT_EQ(schema("action=create-store&ns=orders&service=systemdb").body, R"({"success":true})");
  // The server filters and sorts through secondary indexes.
  ASSERT_EQ(schema("action=create-index&ns=orders.by_n&field=n&field_type=I32&unique=false&"
                   "service=systemdb")
                .body,
            R"({"success":true})");
  ASSERT_EQ(schema("action=create-index&ns=orders.by_kind&field=kind&unique=false&"
                   "service=systemdb")
                .body,
            R"({"success":true})");
  for (int i = 1; i <= 6; ++i) {
    const std::string doc = "orders.insert({\"n\": " + std::to_string(i) + ", \"kind\": \"" +
                            (i % 2 == 0 ? "even" : "odd") + "\", \"amount\": " +
                            std::to_string(i * 10) + "})";
    HttpReply r = query(doc);
    ASSERT_NE(r.body.find("\"success\":true"), std::string::npos) << r.body;
  }
  auto ns = [&](const HttpReply& r) {
    std::vector<int64_t> out;
    utils::json::Value v = json(r);
    if (!v.find("data") || !v.find("data")->isArray()) {
      ADD_FAILURE() << r.body;
      return out;
    }
    for (const auto& d : v.find("data")->items()) out.push_back(d.find("n")->asInt());
    return out;
  };
  EXPECT_EQ(ns(query("orders.filter(kind = \"even\").orderBy(n, desc)")),
            (std::vector<int64_t>{6, 4, 2}));
  EXPECT_EQ(ns(query("orders.filter(kind = \"odd\").orderBy(n, desc).skip(1).limit(1)")),
            (std::vector<int64_t>{3}));
  EXPECT_EQ(ns(query("orders.filter(n > 4)")), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(ns(query("orders.filter(n = 1 or n = 5)")), (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(ns(query("orders.filter(amount >= 20 and amount < 40)")),
            (std::vector<int64_t>{2, 3}));

  HttpReply counted = query("orders.filter(kind = \"odd\").count()");
  EXPECT_NE(counted.body.find("\"success\":true"), std::string::npos) << counted.body;
  EXPECT_NE(counted.body.find('3'), std::string::npos) << counted.body;

  HttpReply agg = query("orders.groupBy(kind).aggregate(total: sum(amount), c: count())");
  EXPECT_NE(agg.body.find("\"success\":true"), std::string::npos) << agg.body;
  EXPECT_NE(agg.body.find("120"), std::string::npos) << agg.body;  // 20 + 40 + 60
  EXPECT_NE(agg.body.find("90"), std::string::npos) << agg.body;   // 10 + 30 + 50

  EXPECT_EQ(query("orders.filter(n > 100)").body, R"({"success":true,"data":[]})");
  // Sorted through the index of the sorted field, with the documents not
  // flushed yet.
  EXPECT_EQ(ns(query("orders.orderBy(n)")), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ns(query("orders.filter(n > 1).orderBy(n).limit(2)")), (std::vector<int64_t>{2, 3}));
  // A sort on a field without an index says what to do about it.
  HttpReply unindexed = query("orders.orderBy(amount)");
  EXPECT_NE(unindexed.body.find("no index on field 'amount' (create an index on 'amount' on the "
                                "Schema screen to sort or filter on it)"),
            std::string::npos)
      << unindexed.body;

  struct Case {
    std::string body;
    const char* reply;
  } errors[] = {
      {"service=systemdb&query=", R"({"success":false,"error":"Query is required"})"},
      {"query=orders", R"({"success":false,"error":"Service is required"})"},
      {"query=orders&db=1", R"({"success":false,"error":"Service is required"})"},
      {"query=orders&db=-1", R"({"success":false,"error":"Service is required"})"},
      {"query=orders&service=nope", R"({"success":false,"error":"Not connected to service"})"},
      {"service=systemdb&query=" + wb_test::formEncode("orders.filter(("),
       R"x({"success":false,"error":"Parse error. Use: store.filter(...).limit(n)"})x"},
      {"service=systemdb&query=" + wb_test::formEncode("orders.insert({bad json})"),
       nullptr},
      // Not "Query failed": the reply says why.
      {"service=systemdb&query=" + wb_test::formEncode("orders.delete()"),
       R"x({"success":false,"error":"delete without a filter is refused: say which documents, )x"
       R"x(as in store.filter(...).delete()"})x"},
  };
  for (const Case& c : errors) {
    HttpReply r = wb_->postForm("/api/query", c.body);
    if (c.reply) {
      EXPECT_EQ(r.body, c.reply) << c.body;
    } else {
      EXPECT_NE(r.body.find("\"success\":false"), std::string::npos) << r.body;
    }
  }
  // `db` selects a registered service when `service` is absent.
  EXPECT_EQ(ns(wb_->postForm("/api/query", "db=0&query=" + wb_test::formEncode(
                                                 "orders.filter(n = 2)"))),
            (std::vector<int64_t>{2}));
  // In a JSON body `db` may be a number or a string holding one.
  for (const char* db : {"0", R"("0")"}) {
    HttpReply r = wb_->request(
        "POST", "/api/query",
        R"x({"query":"orders.filter(n = 3)","db":)x" + std::string(db) + "}",
        {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << db;
    EXPECT_EQ(ns(r), (std::vector<int64_t>{3})) << db;
  }
  HttpReply connect = wb_->request("POST", "/api/connect", R"({"db":"0"})",
                                   {{"Content-Type", "application/json"}});
  EXPECT_EQ(connect.status, 200);
  EXPECT_NE(connect.body.find("\"success\":true"), std::string::npos) << connect.body;
}

// A statement that counts, aggregates, groups or plucks never changes a
// document, whichever way round it is joined to a delete or a set: the
// route refuses it naming both, and the store reads the same after.
TEST_F(DataRoutes, ReadsJoinedToChangesChangeNothing) {
  ASSERT_EQ(schema("action=create-store&ns=people&service=systemdb").body, R"({"success":true})");
  ASSERT_EQ(schema("action=create-index&ns=people.by_name&field=name&unique=false&"
                   "service=systemdb")
                .body,
            R"({"success":true})");
  for (std::string_view name : {"gil", "fresh", "ada"}) {
    HttpReply r = query("people.insert({\"name\": \"" + std::string(name) + "\", \"age\": 30})");
    ASSERT_NE(r.body.find("\"success\":true"), std::string::npos) << r.body;
  }
  const std::string before = query("people.limit(100)").body;
  struct Case {
    std::string_view stmt;
    std::string_view named;
  } cases[] = {
      {"people.filter(name = 'gil').delete().count()", "count() cannot be joined to delete()"},
      {R"(people.filter(name = 'gil').set({"age": 5}).count())", "count() cannot be joined to set()"},
      {"people.filter(name = 'gil').count().delete()", "count() cannot be joined to delete()"},
      {"people.filter(name = 'gil').aggregate(n: count).delete()",
       "aggregate() cannot be joined to delete()"},
      {"people.filter(name = 'gil').groupBy(age).delete()", "groupBy() cannot be joined to delete()"},
      {"people.filter(name = 'gil').pluck(age).delete()", "pluck() cannot be joined to delete()"},
  };
  for (const Case& c : cases) {
    HttpReply r = query(c.stmt);
    EXPECT_NE(r.body.find("\"success\":false,\"error\":\"" + std::string(c.named)),
              std::string::npos)
        << c.stmt << ": " << r.body;
  }
  EXPECT_EQ(query("people.limit(100)").body, before);
  // What the Count button sends for the delete counts what it would take.
  HttpReply counted = query("people.filter(name = 'gil').count()");
  EXPECT_NE(counted.body.find("\"count\":1"), std::string::npos) << counted.body;
  EXPECT_EQ(query("people.limit(100)").body, before);
}

// Two conditions with one operator on one field select what both select,
// or the statement is refused naming the field; never every document.
TEST_F(DataRoutes, QueryKeepsBothConditionsOnOneField) {
  ASSERT_EQ(schema("action=create-store&ns=pets&service=systemdb").body, R"({"success":true})");
  ASSERT_EQ(schema("action=create-index&ns=pets.by_n&field=n&field_type=I32&unique=false&"
                   "service=systemdb")
                .body,
            R"({"success":true})");
  for (const char* doc : {R"({"n": 1, "tags": "x"})", R"({"n": 7, "tags": "y"})",
                          R"({"n": 9, "tags": "xy"})"}) {
    HttpReply r = query(std::string("pets.insert(") + doc + ")");
    ASSERT_NE(r.body.find("\"success\":true"), std::string::npos) << r.body;
  }
  const auto ns = [&](std::string_view q) {
    std::vector<int64_t> out;
    utils::json::Value v = json(query(q));
    if (!v.find("data") || !v.find("data")->isArray()) return std::vector<int64_t>{-1};
    for (const auto& d : v.find("data")->items()) out.push_back(d.find("n")->asInt());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ns("pets.filter(n > 5 and n > 8)"), (std::vector<int64_t>{9}));
  EXPECT_EQ(ns("pets.filter(n < 8 and n > 0 and n < 5)"), (std::vector<int64_t>{1}));
  EXPECT_EQ(ns("pets.filter(n = 1 and n = 9)"), (std::vector<int64_t>{}));
  EXPECT_EQ(ns("pets.filter(n = 7 or n = 1 and n = 9)"), (std::vector<int64_t>{7}));
  EXPECT_EQ(ns("pets.filter(tags contains 'x' and tags contains 'xy')"),
            (std::vector<int64_t>{9}));
  EXPECT_EQ(query("pets.filter(n = 1 and n = 9).count()").body,
            R"({"success":true,"data":[{"count":0}]})");

  EXPECT_EQ(query("pets.filter(tags contains 'x' and tags contains 'y')").body,
            R"({"success":false,"error":"the two 'contains' conditions on field 'tags' cannot be )"
            R"(sent as one query: give one of them"})");
  EXPECT_EQ(query("pets.filter(n > 5).aggregate(t: sum(n), t: count)").body,
            R"({"success":false,"error":"the aggregation name 't' is given twice"})");
}

// What the Query screen shows of a document can be written back as it is.
TEST_F(DataRoutes, ShownDoublesReadBackAsTheSameValue) {
  ASSERT_EQ(schema("action=create-store&ns=nums&service=systemdb").body, R"({"success":true})");
  ASSERT_NE(query(R"(nums.insert({"n": 1, "d": 9.2336387e18}))").body.find("\"success\":true"),
            std::string::npos);
  const std::string shown = query("nums.filter(n = 1)").body;
  const size_t at = shown.find("\"d\":");
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string number = shown.substr(at + 4, shown.find_first_of(",}", at) - at - 4);
  HttpReply again = query("nums.insert({\"n\": 2, \"d\": " + number + "})");
  ASSERT_NE(again.body.find("\"success\":true"), std::string::npos) << number << ": " << again.body;
  utils::json::Value v = json(query("nums.filter(n = 2)"));
  ASSERT_TRUE(v.find("data") && v.find("data")->items().size() == 1) << number;
  EXPECT_EQ(v.find("data")->items()[0].find("d")->asDouble(), 9.2336387e18);
}

// A document an insert or a set cannot store as written is refused saying
// why (a field named twice by its path, a number no kind holds); NaN and
// -0.0 are shown as the JSON export writes them, and that text inserted
// again stores the same values.
TEST_F(DataRoutes, ConversionRefusalsSayWhyAndShownNonFiniteReadsBack) {
  ASSERT_EQ(schema("action=create-store&ns=odd&service=systemdb").body, R"({"success":true})");
  ASSERT_NE(query(R"(odd.insert({"n": 1, "x": {"$numberDouble": "NaN"}, "z": -0.0}))")
                .body.find("\"success\":true"),
            std::string::npos);
  const struct {
    const char* stmt;
    const char* error;
  } refused[] = {
      {R"(odd.insert({"n": 2, "a": 1, "a": 2}))",
       "Failed to convert document to BSON: field 'a': the name stands twice in one document"},
      {R"(odd.filter(n = 1).set({"o": {"b": 1, "b": 2}}))",
       "Failed to convert update to BSON: field 'o.b': the name stands twice"},
      {R"(odd.insert({"v": 9223372036854775808}))",
       "Failed to convert document to BSON: the number 9223372036854775808 does not fit a "
       "64-bit integer"},
  };
  for (const auto& c : refused) {
    const std::string body = query(c.stmt).body;
    EXPECT_NE(body.find(std::string(R"("success":false,"error":")") + c.error),
              std::string::npos)
        << c.stmt << ": " << body;
  }
  const std::string shown = query("odd.filter(n = 1)").body;
  EXPECT_NE(shown.find(R"("n":1,"x":{"$numberDouble":"NaN"},"z":-0})"), std::string::npos)
      << shown;
  const size_t from = shown.find(R"("x":)");
  ASSERT_NE(from, std::string::npos) << shown;
  // The members after "n" as shown: "x":{...},"z":-0
  const size_t to = shown.find('}', shown.find('}', from) + 1);
  const std::string again = "{\"n\":3," + shown.substr(from, to - from) + "}";
  ASSERT_NE(query("odd.insert(" + again + ")").body.find("\"success\":true"), std::string::npos)
      << again;
  EXPECT_NE(query("odd.filter(n = 3)").body.find(R"("n":3,"x":{"$numberDouble":"NaN"},"z":-0})"),
            std::string::npos);
}

}  // namespace
