// Sessions end to end against the real binary: the login gate, the data
// operations, permissions, reserved namespaces, user creation, the admin
// gate, and the framing rules.

// Operations are written with the fields a case sets; the rest keep their
// defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/bson/document.h"
#include "lib/proto/frame.h"
#include "lib/proto/operation.h"
#include "lib/utils/buffer.h"
#include "lib/utils/coding.h"

namespace {

namespace op = proto::operation;
namespace aop = proto::protoa::operation;
using wire_test::ServerProcess;
using wire_test::ServerSettings;
using wire_test::WireClient;
using wire_test::WireReply;
using wire_test::dataFrame;
using wire_test::errorJson;
using wire_test::frame;
using wire_test::rawPacket;
using wire_test::indexPayload;
using wire_test::userPayload;

// One server for the tests that need no settings of their own.
class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ServerSettings s;
    s.max_batch_size = 5;
    server_->writeConfig(s);
    ASSERT_TRUE(server_->start()) << server_->stderrText();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static WireClient connect() {
    auto c = WireClient::connect(server_->port());
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  static WireClient admin() {
    WireClient c = connect();
    EXPECT_TRUE(c.loginAdmin());
    return c;
  }
  // Creates a user through `admin` and returns its key.
  static std::string createUser(WireClient& admin, std::string_view name, uint8_t role) {
    auto r = admin.call(op::Create{op::DocType::User, "", userPayload(name, role)});
    EXPECT_TRUE(r && r->status == op::Status::ok && r->data);
    return r && r->data ? *r->data : std::string();
  }
  static WireClient loggedIn(std::string_view name, const std::string& key) {
    WireClient c = connect();
    auto r = c.login(name, key);
    EXPECT_TRUE(r && r->status == op::Status::ok) << name;
    return c;
  }

  static ServerProcess* server_;
};
ServerProcess* SessionTest::server_ = nullptr;

TEST_F(SessionTest, BeforeLoginOnlyAuthenticateIsServed) {
  WireClient c = connect();
  const std::string unauthorized = errorJson(1200, "unauthorized", "unauthorized");
  // Wrong keys leave the connection logged out. First: the refusals below
  // share the address's budget of log lines with the failed login.
  auto bad = c.login("admin", "AAAA");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, op::Status::err);
  EXPECT_EQ(bad->data, errorJson(1201, "invalid_credentials", "invalid_credentials"));
  EXPECT_TRUE(
      server_->waitForLog("Auth FAILED: uid='admin' from 127.0.0.1: error.InvalidCredentials"));
  const std::string doc = wire_test::makeDoc("a", 1);
  const op::Operation ops[] = {
      op::Logout{},
      op::Insert{"orders", doc, true},
      op::BatchInsert{"orders", {doc}},
      op::Read{"orders", 1},
      op::Update{"orders", 1, doc},
      op::Delete{"orders", op::u128{1}, std::nullopt},
      op::Query{"orders", "{}"},
      op::Aggregate{"orders", "{}"},
      op::Scan{"orders", std::nullopt, 10, 0},
      op::Range{"orders", 0, 1},
      op::List{op::DocType::Store, std::nullopt, std::nullopt, std::nullopt},
      op::NextSequence{"seq"},
      op::Create{op::DocType::Store, "orders", ""},
      op::Flush{},
  };
  for (const auto& o : ops) {
    auto r = c.call(o);
    ASSERT_TRUE(r) << static_cast<int>(op::tagOf(o));
    EXPECT_EQ(r->status, op::Status::err) << static_cast<int>(op::tagOf(o));
    EXPECT_EQ(r->data, unauthorized) << static_cast<int>(op::tagOf(o));
  }
  const aop::Operation admin_ops[] = {aop::Ping{}, aop::Shutdown{}, aop::Stats{}};
  for (const auto& o : admin_ops) {
    auto r = c.callAdmin(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, op::Status::err);
    EXPECT_EQ(r->data, unauthorized);
  }
  auto still = c.call(op::Flush{});
  ASSERT_TRUE(still);
  EXPECT_EQ(still->data, unauthorized);
}

TEST_F(SessionTest, AdminServesEveryDataOperation) {
  WireClient c = admin();
  auto created = c.call(op::Create{op::DocType::Store, "goods", ""});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, op::Status::ok);
  auto index = c.call(op::Create{op::DocType::Index, "goods.by_name",
                                 indexPayload("name", op::FieldType::String)});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, op::Status::ok) << index->data.value_or("");

  auto ins = c.call(op::Insert{"goods", wire_test::makeDoc("apple", 1), false});
  ASSERT_TRUE(ins && ins->status == op::Status::ok);
  const std::string key = wire_test::keyOfInsertReply(*ins->data);
  const op::u128 k = wire_test::parseKeyText(key);

  auto batch = c.call(op::BatchInsert{
      "goods", {wire_test::makeDoc("pear", 2), wire_test::makeDoc("plum", 3)}});
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->batch);
  EXPECT_EQ(batch->results.size(), 2u);

  auto read = c.call(op::Read{"goods", k});
  ASSERT_TRUE(read && read->status == op::Status::ok);
  EXPECT_EQ(wire_test::keyOfDocReply(*read->data), key);

  auto upd = c.call(op::Update{"goods", k, wire_test::makeDoc("apple", 10)});
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->status, op::Status::ok);

  auto flush = c.call(op::Flush{});
  ASSERT_TRUE(flush);
  EXPECT_EQ(flush->status, op::Status::ok);

  auto query = c.call(op::Query{"goods", R"({"filter":{"name":{"$eq":"apple"}}})"});
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, op::Status::ok);
  ASSERT_TRUE(query->data);
  EXPECT_EQ(wire_test::keyOfDocReply(*query->data), key);

  auto scan = c.call(op::Scan{"goods", std::nullopt, 10, 0});
  ASSERT_TRUE(scan && scan->status == op::Status::ok && scan->data);
  auto range = c.call(op::Range{"goods", k, k});
  ASSERT_TRUE(range && range->status == op::Status::ok && range->data);
  EXPECT_EQ(wire_test::keyOfDocReply(*range->data), key);

  auto seq = c.call(op::NextSequence{"invoice"});
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->data, "1");

  auto list = c.call(op::List{op::DocType::Store, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(list && list->status == op::Status::ok && list->data);
  EXPECT_NE(list->data->find("goods"), std::string::npos);

  auto del = c.call(op::Delete{"goods", k, std::nullopt});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, op::Status::ok);
  auto gone = c.call(op::Read{"goods", k});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, op::Status::not_found);

  // A handler's error becomes an error reply and the connection goes on.
  auto missing = c.call(op::Create{op::DocType::Index, "nostore.idx",
                                   indexPayload("x", op::FieldType::String)});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, op::Status::not_found);
  EXPECT_EQ(missing->data, errorJson(1101, "store_not_found", "store_not_found"));
  auto after = c.callAdmin(aop::Ping{});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, op::Status::ok);
  EXPECT_NE(server_->logText().find("Error handling operation: error.StoreNotFound"),
            std::string::npos);
}

// The "name" of each document of a query reply (documents back to back),
// in reply order.
std::vector<std::string> namesInReply(const WireReply& reply) {
  std::vector<std::string> out;
  if (!reply.data) return out;
  std::string_view rest = *reply.data;
  while (rest.size() >= 4) {
    const uint32_t n = utils::coding::decodeFixed<uint32_t>(
        reinterpret_cast<const uint8_t*>(rest.data()));
    if (n < 5 || n > rest.size()) break;
    auto doc = bson::BsonDocument::init(rest.substr(0, n));
    auto name = doc ? doc->getString("name") : utils::Result<std::optional<std::string_view>>();
    out.emplace_back(name && *name ? **name : "?");
    rest.remove_prefix(n);
  }
  return out;
}

// A sort never answers fewer documents than the same query unsorted: those
// lacking the sorted field come last, in both directions, flushed or not.
// An F32 index holds no entries, so a sort on its field is refused as one
// on an unindexed field, naming it.
TEST_F(SessionTest, SortedQueriesAnswerEveryMatch) {
  WireClient c = admin();
  auto created = c.call(op::Create{op::DocType::Store, "marks", ""});
  ASSERT_TRUE(created && created->status == op::Status::ok);
  for (const auto& [name, field, type] :
       {std::tuple{"marks.by_n", "n", op::FieldType::I64},
        std::tuple{"marks.by_f", "f", op::FieldType::F32}}) {
    auto index = c.call(op::Create{op::DocType::Index, name, indexPayload(field, type)});
    ASSERT_TRUE(index && index->status == op::Status::ok) << name;
  }
  for (int i = 0; i < 6; ++i) {
    bson::BsonDocument d;
    (void)d.putString("name", "d" + std::to_string(i));
    if (i % 2 == 0) (void)d.putInt32("n", 10 - i);
    (void)d.putDouble("f", 0.5 * i);
    auto ins = c.call(op::Insert{"marks", d.release(), false});
    ASSERT_TRUE(ins && ins->status == op::Status::ok);
  }
  using Names = std::vector<std::string>;
  const std::pair<const char*, Names> cases[] = {
      {R"({"sort":{"n":1}})", {"d4", "d2", "d0", "d1", "d3", "d5"}},
      {R"({"sort":{"n":-1}})", {"d0", "d2", "d4", "d1", "d3", "d5"}},
      {R"({"sort":{"n":1},"offset":2,"limit":2})", {"d0", "d1"}},
      {R"({"filter":{"f":{"$gte":1}},"sort":{"n":1}})", {"d4", "d2", "d3", "d5"}},
  };
  for (const char* stage : {"unflushed", "flushed"}) {
    if (std::string_view(stage) == "flushed") {
      auto flushed = c.call(op::Flush{});
      ASSERT_TRUE(flushed && flushed->status == op::Status::ok);
    }
    auto all = c.call(op::Query{"marks", "{}"});
    ASSERT_TRUE(all && all->status == op::Status::ok);
    EXPECT_EQ(namesInReply(*all).size(), 6u) << stage;
    for (const auto& [text, want] : cases) {
      auto got = c.call(op::Query{"marks", text});
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(got->status, op::Status::ok) << stage << " " << text;
      EXPECT_EQ(namesInReply(*got), want) << stage << " " << text;
    }
    for (const char* text : {R"({"sort":{"f":1}})", R"({"filter":{"n":4},"sort":{"f":-1}})"}) {
      auto got = c.call(op::Query{"marks", text});
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(got->status, op::Status::no_index_on_field) << stage << " " << text;
      EXPECT_EQ(got->data, errorJson(1306, "no_index_on_field", "no index on field 'f'"))
          << stage << " " << text;
    }
  }
}

TEST_F(SessionTest, PermissionsFollowTheRoleOfTheLogin) {
  WireClient a = admin();
  ASSERT_TRUE(a.call(op::Create{op::DocType::Store, "orders", ""}));
  const std::string ro_key = createUser(a, "reader", 2);
  const std::string rw_key = createUser(a, "writer", 1);
  const std::string none_key = createUser(a, "nobody", 7);  // clamped to none
  EXPECT_EQ(ro_key.size(), 44u);
  const std::string denied = errorJson(1203, "permission_denied", "permission_denied");

  WireClient ro = loggedIn("reader", ro_key);
  auto w = ro.call(op::Insert{"orders", wire_test::makeDoc("x", 1), true});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, op::Status::err);
  EXPECT_EQ(w->data, denied);
  auto q = ro.call(op::Query{"orders", "{}"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, op::Status::ok);
  // Readers may ping and read the configuration, nothing else of the admin
  // set.
  auto ping = ro.callAdmin(aop::Ping{});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, op::Status::ok);
  for (const aop::Operation& o : {aop::Operation(aop::Stats{}), aop::Operation(aop::Shutdown{}),
                                  aop::Operation(aop::Export{})}) {
    auto r = ro.callAdmin(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, denied);
  }

  // Users are created and listed by administrators only.
  WireClient rw = loggedIn("writer", rw_key);
  auto cu = rw.call(op::Create{op::DocType::User, "", userPayload("sneaky", 0)});
  ASSERT_TRUE(cu);
  EXPECT_EQ(cu->data, denied);
  auto lu = rw.call(op::List{op::DocType::User, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(lu);
  EXPECT_EQ(lu->data, denied);
  auto la = a.call(op::List{op::DocType::User, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(la && la->status == op::Status::ok && la->data);
  EXPECT_NE(la->data->find("reader"), std::string::npos);
  EXPECT_EQ(la->data->find("sneaky"), std::string::npos);

  WireClient none = loggedIn("nobody", none_key);
  auto nq = none.call(op::Query{"orders", "{}"});
  ASSERT_TRUE(nq);
  EXPECT_EQ(nq->data, denied);

  // A second login switches the connection to the new user's rights.
  auto relog = ro.login("writer", rw_key);
  ASSERT_TRUE(relog && relog->status == op::Status::ok);
  auto w2 = ro.call(op::Insert{"orders", wire_test::makeDoc("x", 1), true});
  ASSERT_TRUE(w2);
  EXPECT_EQ(w2->status, op::Status::ok);

  // After Logout nothing but Authenticate is served.
  auto out = ro.call(op::Logout{});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, op::Status::ok);
  auto after = ro.call(op::Query{"orders", "{}"});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, errorJson(1200, "unauthorized", "unauthorized"));
}

// The "i" fields of the documents of a document reply, in reply order.
std::vector<int32_t> fieldIOf(std::string_view data) {
  std::vector<int32_t> out;
  while (data.size() >= 4) {
    const auto length =
        utils::coding::decodeFixed<uint32_t>(reinterpret_cast<const uint8_t*>(data.data()));
    if (length < 5 || length > data.size()) break;
    auto doc = bson::BsonDocument::init(data.substr(0, length));
    auto i = doc ? doc->getInt32("i") : utils::Result<std::optional<int32_t>>(std::nullopt);
    out.push_back(i && *i ? **i : -1);
    data.remove_prefix(length);
  }
  return out;
}

// The int64 `name` of a reply's data document, or -1.
int64_t countIn(const WireReply& r, std::string_view name) {
  if (!r.data) return -1;
  auto doc = bson::BsonDocument::init(*r.data);
  auto n = doc ? doc->getInt64(name) : utils::Result<std::optional<int64_t>>(std::nullopt);
  return n && *n ? **n : -1;
}

// What a reader may send, each with the permission it needs: a reader is
// refused every change, however it is asked for, and nothing changes; it
// is answered every read, however its values are written. A writer's
// changes through a Query still go on.
TEST_F(SessionTest, QueriesNeedThePermissionOfWhatTheyDo) {
  WireClient a = admin();
  const std::string ro_key = createUser(a, "ledger_reader", 2);
  const std::string rw_key = createUser(a, "ledger_writer", 1);
  // Kinds that hold the names a Query's route is chosen by.
  const std::string_view kinds[] = {"mutation", "aggregate", "plain", "count", R"("count":true)"};
  std::vector<op::u128> keys;
  for (int32_t i = 0; i < 5; ++i) {
    bson::BsonDocument d;
    ASSERT_TRUE(d.putString("kind", kinds[i]));
    ASSERT_TRUE(d.putInt32("i", i));
    const std::string bytes = d.release();
    auto r = a.call(op::Insert{"ledger", bytes, true});
    ASSERT_TRUE(r && r->status == op::Status::ok && r->data);
    keys.push_back(wire_test::parseKeyText(wire_test::keyOfInsertReply(*r->data)));
  }
  // Everything a refused request could have changed, as the admin reads it.
  auto state = [&a] {
    std::string out;
    const op::Operation reads[] = {
        op::Scan{"ledger", std::nullopt, 100, 0},
        op::List{op::DocType::Store, std::nullopt, std::nullopt, std::nullopt},
        op::List{op::DocType::Index, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const op::Operation& o : reads) {
      auto r = a.call(o);
      EXPECT_TRUE(r && r->status == op::Status::ok) << static_cast<int>(op::tagOf(o));
      out += r ? r->data.value_or("") : "?";
      out += '\n';
    }
    return out;
  };
  const std::string before = state();

  // {"p": 7} as BSON, in Base64.
  const std::string patch = "DAAAABBwAAcAAAAA";
  // Operations hold views: every text outlives the table.
  const std::string all = R"("filter":{"i":{"$gte":0}})";
  const std::string select_all = "{" + all + "}";
  const std::string delete_all = "{" + all + R"(,"mutation":{"type":"delete"}})";
  const std::string update_all =
      "{" + all + R"(,"mutation":{"type":"update","payload":")" + patch + R"("}})";
  const std::string mutation_last =
      R"({"mutation":{"type":"delete"},"filter":{"i":{"$gte":0}},"limit":5})";
  const std::string bad_type = "{" + all + R"(,"mutation":{"type":"upsert"}})";
  const std::string bad_shape = "{" + all + R"(,"mutation":"delete"})";
  const std::string update_no_payload = "{" + all + R"(,"mutation":{"type":"update"}})";
  const std::string spaced = R"({ "filter" : {"i":{"$gte":3}} , "mutation" : {"type":"delete"} })";
  const std::string doc = wire_test::makeDoc("x", 9);
  const std::string index = indexPayload("i", op::FieldType::I32);

  enum class Need { read, write, remove };
  struct Case {
    op::Operation op;
    Need need;
    // For a read: the "i" of each document it answers, or the count.
    std::optional<std::vector<int32_t>> docs = std::nullopt;
    std::optional<int64_t> count = std::nullopt;
  };
  const Case cases[] = {
      {op::Insert{"ledger", doc, true}, Need::write},
      {op::BatchInsert{"ledger", {doc}}, Need::write},
      {op::Update{"ledger", keys[0], doc}, Need::write},
      {op::Delete{"ledger", keys[0], std::nullopt}, Need::remove},
      {op::Delete{"ledger", std::nullopt, select_all}, Need::remove},
      {op::Query{"ledger", delete_all}, Need::remove},
      {op::Query{"ledger", mutation_last}, Need::remove},
      {op::Query{"ledger", spaced}, Need::remove},
      {op::Query{"ledger", update_all}, Need::write},
      {op::Query{"ledger", bad_type}, Need::write},
      {op::Query{"ledger", bad_shape}, Need::write},
      {op::Query{"ledger", update_no_payload}, Need::write},
      {op::NextSequence{"ledger_seq"}, Need::write},
      {op::Create{op::DocType::Store, "ledger2", ""}, Need::write},
      {op::Create{op::DocType::Index, "ledger.by_i", index}, Need::write},
      {op::Flush{}, Need::write},
      {op::Read{"ledger", keys[2]}, Need::read, std::vector<int32_t>{2}},
      {op::Scan{"ledger", std::nullopt, 100, 0}, Need::read, std::vector<int32_t>{0, 1, 2, 3, 4}},
      {op::Range{"ledger", keys[1], keys[3]}, Need::read, std::vector<int32_t>{1, 2, 3}},
      {op::Query{"ledger", select_all}, Need::read, std::vector<int32_t>{0, 1, 2, 3, 4}},
      // Names inside values choose nothing.
      {op::Query{"ledger", R"({"filter":{"kind":"mutation"}})"}, Need::read,
       std::vector<int32_t>{0}},
      {op::Query{"ledger", R"({"filter":{"kind":"aggregate"}})"}, Need::read,
       std::vector<int32_t>{1}},
      {op::Query{"ledger", R"({"filter":{"kind":"plain"}})"}, Need::read, std::vector<int32_t>{2}},
      {op::Query{"ledger", R"({"filter":{"kind":"\"count\":true"}})"}, Need::read,
       std::vector<int32_t>{4}},
      {op::Query{"ledger", R"({"filter":{"i":{"$gte":1}},"note":{"mutation":{"type":"delete"}}})"},
       Need::read, std::vector<int32_t>{1, 2, 3, 4}},
      {op::Query{"ledger", R"({"filter":{"i":{"$ne":0}},"count":true})"}, Need::read,
       std::nullopt, 4},
      {op::Query{"ledger", R"({"filter":{"i":{"$ne":0}}, "count": true})"}, Need::read,
       std::nullopt, 4},
      {op::Query{"ledger", R"({"aggregate":{"c":{"$count":"i"}}})"}, Need::read},
      {op::Aggregate{"ledger", R"({"aggregate":{"c":{"$count":"i"}},"mutation":{"type":"delete"}})"},
       Need::read},
      {op::List{op::DocType::Store, std::nullopt, std::nullopt, std::nullopt}, Need::read},
  };
  const std::string denied = errorJson(1203, "permission_denied", "permission_denied");
  WireClient ro = loggedIn("ledger_reader", ro_key);
  for (const Case& c : cases) {
    const op::Operation& o = c.op;
    const auto* q = std::get_if<op::Query>(&o);
    SCOPED_TRACE(q != nullptr ? std::string(q->query_json)
                              : "tag " + std::to_string(static_cast<int>(op::tagOf(o))));
    auto r = ro.call(o);
    ASSERT_TRUE(r);
    if (c.need != Need::read) {
      EXPECT_EQ(r->status, op::Status::err);
      EXPECT_EQ(r->data, denied);
      EXPECT_EQ(state(), before);
      continue;
    }
    EXPECT_EQ(r->status, op::Status::ok) << r->data.value_or("");
    if (c.docs) {
      EXPECT_EQ(fieldIOf(r->data.value_or("")), *c.docs);
    } else if (c.count) {
      EXPECT_EQ(countIn(*r, "count"), *c.count);
    } else {
      EXPECT_TRUE(r->data);
    }
  }
  EXPECT_EQ(state(), before);

  // A writer's Query changes go on; a malformed one is still refused by
  // its shape.
  WireClient rw = loggedIn("ledger_writer", rw_key);
  for (const std::string& text : {bad_type, bad_shape, update_no_payload}) {
    auto r = rw.call(op::Query{"ledger", text});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, op::Status::invalid_request) << text;
  }
  EXPECT_EQ(state(), before);
  auto updated = rw.call(op::Query{"ledger", update_all});
  ASSERT_TRUE(updated && updated->status == op::Status::ok);
  EXPECT_EQ(countIn(*updated, "updated"), 5);
  auto patched = rw.call(op::Query{"ledger", R"({"filter":{"p":{"$exists":true}},"count":true})"});
  ASSERT_TRUE(patched);
  EXPECT_EQ(countIn(*patched, "count"), 5);
  auto some = rw.call(op::Query{"ledger", spaced});
  ASSERT_TRUE(some && some->status == op::Status::ok);
  EXPECT_EQ(countIn(*some, "deleted"), 2);
  auto rest = rw.call(op::Query{"ledger", delete_all});
  ASSERT_TRUE(rest && rest->status == op::Status::ok);
  EXPECT_EQ(countIn(*rest, "deleted"), 3);
  auto left = a.call(op::Scan{"ledger", std::nullopt, 100, 0});
  ASSERT_TRUE(left);
  EXPECT_EQ(fieldIOf(left->data.value_or("")), std::vector<int32_t>{});
}

TEST_F(SessionTest, UserCreation) {
  WireClient a = admin();
  // A generated key authenticates.
  const std::string key = createUser(a, "alice", 1);
  ASSERT_EQ(key.size(), 44u);
  WireClient alice = loggedIn("alice", key);
  // A name that exists is refused.
  auto dup = a.call(op::Create{op::DocType::User, "", userPayload("alice", 1)});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->status, op::Status::err);
  EXPECT_EQ(dup->data, errorJson(1206, "user_already_exists", "failed to create user"));
  // A given key is answered back and authenticates.
  const std::string given = std::string(wire_test::defaultAdminKey());
  auto withKey = a.call(op::Create{op::DocType::User, "", userPayload("bob", 2, given)});
  ASSERT_TRUE(withKey && withKey->status == op::Status::ok);
  EXPECT_EQ(withKey->data, given);
  WireClient bob = loggedIn("bob", given);
}

TEST_F(SessionTest, SystemNamespacesAreRefused) {
  WireClient a = admin();
  const std::string reserved =
      errorJson(1203, "permission_denied", "namespace is reserved for system use");
  const std::string doc = wire_test::makeDoc("x", 1);
  const op::Operation refused[] = {
      op::Insert{"sysusers", doc, true},
      op::Insert{"system_log", doc, true},
      op::BatchInsert{"sys", {doc}},
      op::Read{"sys.x", 1},
      op::Query{"sysusers", "{}"},
      op::Scan{"sysusers", std::nullopt, 10, 0},
      op::Create{op::DocType::Service, "sysservices", doc},
      op::List{op::DocType::Store, std::string_view("sys"), std::nullopt, std::nullopt},
  };
  for (const auto& o : refused) {
    auto r = a.call(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, op::Status::invalid_request) << static_cast<int>(op::tagOf(o));
    EXPECT_EQ(r->data, reserved) << static_cast<int>(op::tagOf(o));
  }
  for (std::string_view ns : {"sy", "users"}) {
    auto r = a.call(op::Insert{ns, doc, true});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, op::Status::ok) << ns;
  }
  auto service = a.call(op::Create{op::DocType::Service, "services", doc});
  ASSERT_TRUE(service);
  EXPECT_EQ(service->status, op::Status::ok);
  EXPECT_EQ(wire_test::keyOfInsertReply(*service->data).size(), 32u);
}

// The workbench's record stores are served to admins only, by their exact
// names (an index names its store before the "."): a writer's stores that
// merely look like them stay its own.
TEST_F(SessionTest, WorkbenchRecordStoresAreForAdmins) {
  WireClient a = admin();
  WireClient rw = loggedIn("records_writer", createUser(a, "records_writer", 1));
  const std::string kept =
      errorJson(1203, "permission_denied", "store holds the workbench's records: admins only");
  const std::string doc = wire_test::makeDoc("x", 1);
  struct Case {
    std::string_view ns;
    bool kept;
  };
  const Case cases[] = {
      {"wbservices", true},   {"wbschedules", true}, {"wbstats", true},
      {"wbapps", true},       {"wbservices.", true},  {"wb", false},
      {"wbservice", false},   {"wbservicesx", false}, {"xwbservices", false},
      {"WBSERVICES", false},  {"wbapps_archive", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ns));
    auto ins = rw.call(op::Insert{c.ns, doc, true});
    ASSERT_TRUE(ins);
    if (c.kept) {
      EXPECT_EQ(ins->status, op::Status::invalid_request);
      EXPECT_EQ(ins->data, kept);
    } else {
      EXPECT_EQ(ins->status, op::Status::ok) << ins->data.value_or("");
    }
  }
  // An index on a kept store names it before the "."; the admin may make it.
  ASSERT_EQ(a.call(op::Insert{"wbapps", doc, true})->status, op::Status::ok);
  const std::string index = indexPayload("n", op::FieldType::I32);
  auto refused = rw.call(op::Create{op::DocType::Index, "wbapps.n", index});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->data, kept);
  auto made = a.call(op::Create{op::DocType::Index, "wbapps.n", index});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, op::Status::ok) << made->data.value_or("");
}

TEST_F(SessionTest, BatchOverTheLimitIsRefused) {
  WireClient a = admin();
  const std::string doc = wire_test::makeDoc("x", 1);
  auto at_limit = a.call(op::BatchInsert{"batches", std::vector<std::string_view>(5, doc)});
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, op::Status::ok);
  EXPECT_EQ(at_limit->results.size(), 5u);
  auto over = a.call(op::BatchInsert{"batches2", std::vector<std::string_view>(6, doc)});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, op::Status::invalid_request);
  EXPECT_EQ(over->data,
            errorJson(1305, "batch_too_large", "batch too large (6 docs, max 5)"));
  // Nothing of the refused batch was stored.
  auto scan = a.call(op::List{op::DocType::Store, std::string_view("batches2"), std::nullopt,
                              std::nullopt});
  ASSERT_TRUE(scan && scan->data);
  EXPECT_EQ(scan->data->find("batches2"), std::string::npos);
}

// ---- framing -----------------------------------------------------------------

TEST_F(SessionTest, RepliesEchoThePacketIdAndCarryTheirOwnLength) {
  WireClient c = connect();
  // Two requests in one send: both are answered, in order.
  ASSERT_TRUE(c.sendRaw(frame(rawPacket(0xABCDEF01, 102)) + frame(rawPacket(7, 2))));
  for (uint32_t id : {0xABCDEF01u, 7u}) {
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->packet_id, id);
    EXPECT_EQ(r->checksum, 0u);
    EXPECT_EQ(r->frame_length, r->packet_length);
    EXPECT_GT(r->timestamp, 0);
  }
}

TEST_F(SessionTest, PipelinedRequestsAreAnsweredInOrder) {
  WireClient c = admin();
  ASSERT_TRUE(c.call(op::Create{op::DocType::Store, "piped", ""}));
  // 150 inserts of 1 KiB, a scan whose reply outgrows the reply buffer, and
  // reads, all sent at once: frames cross the server's read boundaries and
  // replies wait behind one another.
  constexpr uint32_t kInserts = 150;
  std::string burst;
  for (uint32_t i = 0; i < kInserts; ++i) {
    burst += dataFrame(op::Insert{"piped", wire_test::makeDoc("p", static_cast<int32_t>(i), 1024),
                                  false},
                       1000 + i);
  }
  burst += dataFrame(op::Scan{"piped", std::nullopt, 100, 0}, 5000);
  for (uint32_t i = 0; i < 10; ++i) burst += dataFrame(op::Read{"piped", op::u128{i}}, 6000 + i);
  ASSERT_TRUE(c.sendRaw(burst));

  std::vector<std::string> keys;
  for (uint32_t i = 0; i < kInserts; ++i) {
    auto r = c.readReply();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->packet_id, 1000 + i);
    ASSERT_EQ(r->status, op::Status::ok);
    keys.push_back(wire_test::keyOfInsertReply(*r->data));
  }
  auto scan = c.readReply();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->packet_id, 5000u);
  ASSERT_EQ(scan->status, op::Status::ok);
  ASSERT_TRUE(scan->data);
  EXPECT_GT(scan->data->size(), 100u * 1024);
  for (uint32_t i = 0; i < 10; ++i) {
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->packet_id, 6000 + i);
    EXPECT_EQ(r->status, op::Status::not_found);
  }
  // Every pipelined insert was stored under the key it was answered with.
  for (uint32_t i = 0; i < kInserts; i += 37) {
    auto read = c.call(op::Read{"piped", wire_test::parseKeyText(keys[i])});
    ASSERT_TRUE(read && read->status == op::Status::ok && read->data);
    EXPECT_EQ(wire_test::keyOfDocReply(*read->data), keys[i]);
  }

  // A frame that does not decode ends the session, after the requests
  // before it in the same burst were answered.
  WireClient d = admin();
  ASSERT_TRUE(d.sendRaw(dataFrame(op::Read{"piped", op::u128{1}}, 1) +
                        dataFrame(op::Read{"piped", op::u128{2}}, 2) +
                        frame(rawPacket(3, 77))));
  for (uint32_t id : {1u, 2u}) {
    auto r = d.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->packet_id, id);
  }
  EXPECT_TRUE(d.closedByPeer());
}

TEST_F(SessionTest, FramesThatDoNotDecodeEndTheSession) {
  struct Case {
    const char* what;
    std::string packet;
  };
  const Case cases[] = {
      {"ten bytes", std::string(10, '\x01')},
      {"drop without its payload", rawPacket(1, 101)},
      {"token tag on the data path", rawPacket(1, 119, std::string(8, '\0'))},
      {"unknown tag", rawPacket(1, 77)},
  };
  for (const Case& k : cases) {
    WireClient c = admin();
    ASSERT_TRUE(c.sendRaw(frame(k.packet)));
    EXPECT_TRUE(c.closedByPeer()) << k.what;
  }
  EXPECT_TRUE(server_->waitForLog("Session error: error.InvalidData"));

  // Before login nothing but Authenticate and Logout is decoded: a whole
  // header is enough to be answered, whatever follows it, and the
  // connection may still log in.
  WireClient c = connect();
  for (const Case& k : cases) {
    if (k.packet.size() < proto::wire::kHeaderSize) continue;
    ASSERT_TRUE(c.sendRaw(frame(k.packet))) << k.what;
    auto r = c.readReply();
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->data, errorJson(1200, "unauthorized", "unauthorized")) << k.what;
  }
  EXPECT_TRUE(c.loginAdmin());
}

TEST(SessionFramingTest, MessageSizeLimitIsInclusive) {
  ServerProcess server;
  ServerSettings s;
  s.max_message_size = 4096;
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  auto c = WireClient::connect(server.port());
  ASSERT_TRUE(c && c->loginAdmin());
  // An Insert frame of exactly the limit is served: answered, here with the
  // refusal of a document too large to be read back alone under the limit.
  const std::string head = rawPacket(9, 3);
  std::string payload;
  auto put_text = [&](std::string_view t) {
    char len[4];
    utils::coding::encodeFixed<uint32_t>(reinterpret_cast<uint8_t*>(len),
                                         static_cast<uint32_t>(t.size()));
    payload.append(len, 4);
    payload.append(t);
  };
  put_text("limits");
  const size_t doc_size = 4096 - head.size() - payload.size() - 4 - 1;
  put_text(wire_test::makeDoc("d", 1, doc_size));
  payload.push_back('\x01');
  const std::string exact = head + payload;
  ASSERT_EQ(exact.size(), 4096u);
  ASSERT_TRUE(c->sendRaw(frame(exact)));
  auto r = c->readReply();
  ASSERT_TRUE(r);
  EXPECT_NE(r->data.value_or("").find("document_too_large"), std::string::npos)
      << r->data.value_or("");
  EXPECT_EQ(r->packet_id, 9u);
  // A reply that would pass the limit is refused by name; the connection
  // goes on.
  {
    auto d = WireClient::connect(server.port());
    ASSERT_TRUE(d && d->loginAdmin());
    std::vector<op::u128> keys;
    for (int i = 0; i < 4; ++i) {
      auto ins = d->call(op::Insert{"big", wire_test::makeDoc("b", i, 1500), true});
      ASSERT_TRUE(ins && ins->status == op::Status::ok && ins->data);
      keys.push_back(wire_test::parseKeyText(wire_test::keyOfInsertReply(*ins->data)));
    }
    std::sort(keys.begin(), keys.end());
    auto all = d->call(op::Range{"big", keys.front(), keys.back()});
    ASSERT_TRUE(all) << "connection closed instead of a reply";
    EXPECT_NE(all->status, op::Status::ok);
    EXPECT_NE(all->data.value_or("").find("larger than limits.max_message_size (4096 bytes)"),
              std::string::npos)
        << all->data.value_or("");
    auto one = d->call(op::Range{"big", keys.front(), keys.front()});
    ASSERT_TRUE(one && one->status == op::Status::ok && one->data);
  }
  // One byte more ends the session without a reply.
  ASSERT_TRUE(c->sendRaw(frame(exact + "x")));
  EXPECT_TRUE(c->closedByPeer());
  EXPECT_TRUE(server.waitForLog("[ERROR][server] Message too large: 4097 bytes (max 4096)"));
  // Sent in one burst behind a request, the oversized frame still lets
  // the request before it be answered.
  {
    auto d = WireClient::connect(server.port());
    ASSERT_TRUE(d && d->loginAdmin());
    ASSERT_TRUE(d->sendRaw(frame(rawPacket(11, 102)) + frame(exact + "x")));
    auto flushed = d->readReply();
    ASSERT_TRUE(flushed);
    EXPECT_EQ(flushed->packet_id, 11u);
    EXPECT_TRUE(d->closedByPeer());
  }
  // A client that stops inside a length prefix or a packet.
  {
    auto d = WireClient::connect(server.port());
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->sendRaw(std::string("\x10\x00", 2)));
  }
  {
    auto d = WireClient::connect(server.port());
    ASSERT_TRUE(d && d->loginAdmin());
    ASSERT_TRUE(d->sendRaw(frame(exact).substr(0, 100)));
  }
  EXPECT_TRUE(server.waitForLog("Failed to read complete message: error.EndOfStream"));
  EXPECT_EQ(server.logText().find("Failed to read message length"), std::string::npos);
}

}  // namespace

// A writer names stores and indexes after the engine's own files (the
// primary index, the catalog's index, the collector's copy, in any case):
// every such index is refused, naming it, and the admin's stores, users
// and keys are what they were after a clean restart and after a kill.
TEST(SessionIndexNamesTest, WritersCannotNameAnIndexAfterTheEnginesFiles) {
  ServerProcess server;
  server.writeConfig(ServerSettings{});
  ASSERT_TRUE(server.start()) << server.stderrText();
  std::string admin_key;
  std::string clerk_key;
  {
    auto a = WireClient::connect(server.port());
    ASSERT_TRUE(a && a->loginAdmin());
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(a->call(op::Insert{"orders", wire_test::makeDoc("o", i), true})->status,
                op::Status::ok);
    }
    auto clerk = a->call(op::Create{op::DocType::User, "", userPayload("clerk", 1)});
    ASSERT_TRUE(clerk && clerk->status == op::Status::ok && clerk->data);
    clerk_key = *clerk->data;
    auto rekeyed = a->callAdmin(aop::RegenerateKey{.uid = "admin"});
    ASSERT_TRUE(rekeyed && rekeyed->status == op::Status::ok && rekeyed->data);
    admin_key = *rekeyed->data;
  }
  auto rw = WireClient::connect(server.port());
  ASSERT_TRUE(rw);
  ASSERT_EQ(rw->login("clerk", clerk_key)->status, op::Status::ok);
  const std::string index = indexPayload("x", op::FieldType::U32);
  const struct {
    std::string_view store;
    std::string_view index;
    std::string_view why;
  } cases[] = {
      {"primary", "primary", "its file would be the engine's own primary.idx"},
      {"system", "system.catalog", "its file would be the engine's own system.catalog.idx"},
      {"gc_primary", "gc_primary", "its file would be the engine's own gc_primary.idx"},
      {"SYSTEM", "SYSTEM.CATALOG",
       "its file would be the engine's own system.catalog.idx where file names ignore case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.index));
    ASSERT_EQ(rw->call(op::Create{op::DocType::Store, c.store, ""})->status, op::Status::ok);
    auto r = rw->call(op::Create{op::DocType::Index, c.index, index});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, op::Status::invalid_request);
    EXPECT_EQ(r->data, errorJson(1301, "invalid_namespace",
                                 "index name '" + std::string(c.index) + "' is refused: " +
                                     std::string(c.why)));
  }
  // An index of such a store under a name of its own is the writer's.
  EXPECT_EQ(rw->call(op::Create{op::DocType::Index, "system.by_x", index})->status, op::Status::ok);

  // What the admin sees: its key works and the retired one does not, the
  // clerk logs in, the stores are all there with the admin's documents.
  auto same = [&](const char* when) {
    SCOPED_TRACE(when);
    auto a = WireClient::connect(server.port());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->login("admin", wire_test::defaultAdminKey())->status, op::Status::err);
    auto a2 = WireClient::connect(server.port());
    ASSERT_TRUE(a2);
    ASSERT_EQ(a2->login("admin", admin_key)->status, op::Status::ok);
    auto scan = a2->call(op::Scan{"orders", std::nullopt, 100, 0});
    ASSERT_TRUE(scan && scan->status == op::Status::ok && scan->data);
    for (int i = 0; i < 5; ++i) {
      EXPECT_NE(scan->data->find(wire_test::makeDoc("o", i).substr(4)), std::string::npos) << i;
    }
    auto stores = a2->call(op::List{op::DocType::Store, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(stores && stores->data);
    for (std::string_view s : {"orders", "primary", "system", "gc_primary", "sysusers"}) {
      EXPECT_NE(stores->data->find(std::string(s) + '\0'), std::string::npos) << s;
    }
    auto users = a2->call(op::List{op::DocType::User, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(users && users->data);
    EXPECT_NE(users->data->find("clerk"), std::string::npos);
    auto c = WireClient::connect(server.port());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->login("clerk", clerk_key)->status, op::Status::ok);
  };
  same("running");
  server.signal(SIGTERM);
  ASSERT_EQ(server.waitExit(), 0);
  ASSERT_TRUE(server.start()) << server.stderrText();
  same("after a clean restart");
  server.signal(SIGKILL);
  server.waitExit();
  ASSERT_TRUE(server.start()) << server.stderrText();
  same("after a kill");
  // The admin was made once, at the first start, and nothing was set aside.
  const std::string log = server.logText();
  EXPECT_EQ(log.find("First startup"), log.rfind("First startup"));
  EXPECT_EQ(log.find("set aside"), std::string::npos);
}
