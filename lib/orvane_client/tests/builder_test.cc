// The query builder against the real server: operation choice, reply
// mapping, refused mutations without a filter, and values that try to
// change the query.

#include "lib/orvane_client/orql/builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/bson/bson.h"
#include "lib/bson/json_interop.h"
#include "lib/orvane_client/orql/parser.h"
#include "lib/orvane_client/tests/test_server_util.h"
#include "lib/utils/json.h"

namespace {

using orql::ast::FilterOp;
using orql::ast::Mutation;
using orql::ast::MutationKind;
using orql::ast::Value;
using orql::builder::Query;
using orvane_client::OrvaneClient;
using utils::Error;

// Gives each test its own client, connected as admin to the server of the suite, and helpers that
// run a query and reduce the reply to something easy to compare. The helpers use EXPECT instead of
// ASSERT, because ASSERT returns without a value and cannot be used in a function that returns
// one.
class BuilderTest : public client_test::ServerSuite {
 protected:
  void SetUp() override {
    client_ = std::make_unique<OrvaneClient>();
    ASSERT_TRUE(client_->connect(client_test::adminConnStr(server_->port())));
  }

  // Inserts a document given as JSON; the key text from the reply.
  std::string insert(std::string_view store, std::string_view json) {
    auto bson = bson::json_interop::fromJson(json);
    EXPECT_TRUE(bson);
    Query q(*client_);
    // The document goes in as BSON, while the reply to an insert is read as JSON text, unlike the
    // BSON that docs() converts.
    q.store(store).mutation(Mutation{MutationKind::insert, *bson});
    auto r = q.run();
    EXPECT_TRUE(r && r->success && r->count == 1);
    if (!r || !r->data) return "";
    auto reply = utils::json::parse(*r->data);
    EXPECT_TRUE(reply) << *r->data;
    return reply ? reply->find("key")->asString() : "";
  }

  // The documents a query returns, as a JSON array.
  std::string docs(const Query& q) {
    auto r = q.run();
    EXPECT_TRUE(r) << utils::errorName(r.error());
    if (!r) return "";
    EXPECT_TRUE(r->success) << r->error_message.value_or("");
    // A successful reply without data counts as an empty result, so callers can parse the text as
    // an array in either case.
    return r->data ? *bson::json_interop::toJsonArray(*r->data) : "[]";
  }

  // Counts by fetching the documents, so it does not rely on the count query under test. It sees
  // at most 1000 of them.
  size_t countIn(std::string_view store) {
    Query q(*client_);
    q.store(store).limit(1000);
    auto arr = utils::json::parse(docs(q));
    return arr ? arr->items().size() : 0;
  }

  std::unique_ptr<OrvaneClient> client_;
};

TEST_F(BuilderTest, InsertFilterCountAndReadById) {
  // Counting by a field needs an index on it.
  proto::operation::Index index;
  index.field = "age";
  index.field_type = proto::operation::FieldType::I32;
  index.unique = false;
  auto payload = bson::encode(index);
  ASSERT_TRUE(payload);
  // The store has to exist before the index, whose name starts with it.
  ASSERT_TRUE(client_->doOperation(
      proto::operation::Create{proto::operation::DocType::Store, "people", "", true, std::nullopt}));
  auto created = client_->doOperation(
      proto::operation::Create{proto::operation::DocType::Index, "people.by_age", *payload, true,
                               std::nullopt});
  ASSERT_TRUE(created);
  // That an answer came back does not mean the index was made; the reply carries its own status.
  ASSERT_EQ(std::get<proto::operation::Reply>(created->op).status, proto::operation::Status::ok);

  // The key is kept for the read by id further down; the other two inserts need none.
  const std::string key = insert("people", R"({"name":"ann","age":41})");
  insert("people", R"({"name":"bob","age":17})");
  insert("people", R"({"name":"dee","age":41})");

  Query same_age(*client_);
  same_age.store("people").where("age", FilterOp::eq, Value::integer(41));
  const std::string found = docs(same_age);
  EXPECT_NE(found.find("\"dee\""), std::string::npos) << found;
  EXPECT_NE(found.find("\"ann\""), std::string::npos) << found;
  // bob is 17, so his absence shows that the condition was applied.
  EXPECT_EQ(found.find("\"bob\""), std::string::npos) << found;

  Query count(*client_);
  count.store("people").where("age", FilterOp::eq, Value::integer(41)).countOnly();
  auto counted = count.run();
  ASSERT_TRUE(counted);
  ASSERT_TRUE(counted->success) << counted->error_message.value_or("");
  // For a count query the number travels in the data, as {"count":2} for ann and dee, while the
  // count field of the response stays 0.
  EXPECT_EQ(counted->count, 0u);
  ASSERT_TRUE(counted->data);
  EXPECT_EQ(*bson::json_interop::toJson(*counted->data), R"({"count":2})");

  // Parsed statements run the same way.
  auto parsed = orql::parse("people.filter(name = 'ann' or name = 'bob').pluck(name)");
  ASSERT_TRUE(parsed);
  Query from_text(*client_);
  from_text.store("people");
  // The tree holds views into the statement. That works here because the statement is a string
  // literal, which lives as long as the program.
  from_text.ast = std::move(*parsed);
  const std::string two = docs(from_text);
  EXPECT_NE(two.find("\"ann\""), std::string::npos) << two;
  EXPECT_NE(two.find("\"bob\""), std::string::npos) << two;
  // pluck(name) leaves out the other fields, so age must not show up in the text.
  EXPECT_EQ(two.find("\"age\""), std::string::npos) << two;

  // Read by key wins over conditions; a missing key is DocumentNotFound.
  const auto id = (static_cast<utils::coding::u128>(std::stoull(key.substr(0, 16), nullptr, 16))
                   << 64) |
                  std::stoull(key.substr(16), nullptr, 16);
  // The key text is read as hexadecimal: its first 16 digits fill the upper 64 bits of id and the
  // rest the lower 64. The condition on "nobody" matches none of the documents, so finding ann
  // shows that the key alone selected her.
  Query by_id(*client_);
  by_id.store("people").readById(id).where("name", FilterOp::eq, Value::string("nobody"));
  auto one = by_id.run();
  ASSERT_TRUE(one && one->success);
  EXPECT_EQ(one->count, 1u);
  EXPECT_NE(bson::json_interop::toJson(*one->data)->find("\"ann\""), std::string::npos);
  Query missing(*client_);
  // An offset from a real key gives a well-formed id under which this test inserted nothing.
  missing.store("people").readById(id + 12345);
  EXPECT_EQ(missing.run().error(), Error::DocumentNotFound);

  Query no_store(*client_);
  // A query without a store ends in an Error, unlike the refused mutations in the next test, which
  // come back as a response with success set to false.
  EXPECT_EQ(no_store.run().error(), Error::NoStoreSpecified);
}

// The two documents differ only in t, so a condition on t can tell a change to one of them from a
// change to both.
TEST_F(BuilderTest, MutationsWithoutFilterAreRefused) {
  insert("tasks", R"({"t":"a","done":false})");
  insert("tasks", R"({"t":"b","done":false})");

  // An update without a condition is not sent at all.
  auto patch = bson::json_interop::fromJson(R"({"done":true})");
  Query update_all(*client_);
  update_all.store("tasks").mutation(Mutation{MutationKind::update, *patch});
  // Looking at the id does not use it up, so an equal value after run() shows that no packet was
  // sent in between.
  const uint32_t id_before = client_->nextPacketId();
  auto refused = update_all.run();
  // The refusal is an ordinary response with success false and a message, so the Result itself
  // must hold a value.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->error_message, std::string(orql::builder::kUpdateWithoutFilter));
  EXPECT_EQ(client_->nextPacketId(), id_before);

  // Nor is a delete without one, which names no document: it is refused
  // saying why.
  Query delete_all(*client_);
  delete_all.store("tasks").mutation(Mutation{MutationKind::delete_, {}});
  auto del = delete_all.run();
  ASSERT_TRUE(del);
  EXPECT_FALSE(del->success);
  EXPECT_EQ(del->error_message, std::string(orql::builder::kDeleteWithoutFilter));
  EXPECT_EQ(client_->nextPacketId(), id_before);
  // Comes after the id comparison because countIn() sends a query of its own.
  EXPECT_EQ(countIn("tasks"), 2u);

  // With a condition both apply to the matching documents only.
  Query update_a(*client_);
  update_a.store("tasks").where("t", FilterOp::eq, Value::string("a"));
  update_a.mutation(Mutation{MutationKind::update, *patch});
  auto upd = update_a.run();
  ASSERT_TRUE(upd);
  EXPECT_TRUE(upd->success) << upd->error_message.value_or("");
  Query done(*client_);
  done.store("tasks").where("done", FilterOp::eq, Value::boolean(true));
  const std::string done_docs = docs(done);
  EXPECT_NE(done_docs.find("\"a\""), std::string::npos) << done_docs;
  // The patch sets done on a alone; finding b here would mean that the update ignored its
  // condition.
  EXPECT_EQ(done_docs.find("\"b\""), std::string::npos) << done_docs;

  Query delete_b(*client_);
  delete_b.store("tasks").where("t", FilterOp::eq, Value::string("b"));
  delete_b.mutation(Mutation{MutationKind::delete_, {}});
  auto del_b = delete_b.run();
  ASSERT_TRUE(del_b);
  EXPECT_TRUE(del_b->success) << del_b->error_message.value_or("");
  // Two documents were there and only b matched the delete, so one is left.
  EXPECT_EQ(countIn("tasks"), 1u);
}

// A statement reads or changes documents, never both: a read joined to a
// change is refused naming the two, with nothing sent, and no query text
// is written for it (a scheduled export refuses it too).
TEST_F(BuilderTest, ReadsJoinedToChangesAreRefused) {
  insert("tasks", R"({"t":"a","done":false})");
  insert("tasks", R"({"t":"b","done":false})");
  Query all(*client_);
  all.store("tasks").limit(100);
  // The full text is kept rather than a count, so a changed field would be noticed as well as a
  // missing or added document.
  const std::string before = docs(all);
  struct Case {
    std::string_view stmt;
    std::string_view read;
    std::string_view change;
  };
  // count() stands both before and after delete(), since the order in the chain must not matter;
  // the message names the read first either way. The insert case shows that the rule also holds
  // without a filter.
  const Case cases[] = {
      {"tasks.filter(t = 'a').delete().count()", "count()", "delete()"},
      {"tasks.filter(t = 'a').count().delete()", "count()", "delete()"},
      {R"(tasks.filter(t = 'a').set({"done":true}).count())", "count()", "set()"},
      {"tasks.filter(t = 'a').aggregate(n: count).delete()", "aggregate()", "delete()"},
      {"tasks.filter(t = 'a').groupBy(t).delete()", "groupBy()", "delete()"},
      {R"(tasks.filter(t = 'a').pluck(t).set({"done":true}))", "pluck()", "set()"},
      {R"(tasks.insert({"t":"c"}).count())", "count()", "insert()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stmt);
    auto parsed = orql::parse(c.stmt);
    ASSERT_TRUE(parsed) << utils::errorName(parsed.error());
    const std::string want = std::string(c.read) + " cannot be joined to " + std::string(c.change);
    // Only the start of the message is fixed; the wording after it may change without breaking the
    // test.
    EXPECT_TRUE(parsed->readJoinedToChange().value_or("").starts_with(want))
        << parsed->readJoinedToChange().value_or("(none)");
    EXPECT_FALSE(parsed->toJson());
    Query q(*client_);
    q.store("tasks");
    q.ast = std::move(*parsed);
    // Taken anew for each case, just before run(), so that each statement is shown to send nothing
    // on its own account.
    const uint32_t id_before = client_->nextPacketId();
    auto r = q.run();
    ASSERT_TRUE(r) << utils::errorName(r.error());
    EXPECT_FALSE(r->success);
    EXPECT_TRUE(r->error_message.value_or("").starts_with(want)) << r->error_message.value_or("");
    EXPECT_EQ(client_->nextPacketId(), id_before);
  }
  EXPECT_EQ(docs(all), before);
  // Each alone is what it was.
  for (std::string_view ok : {"tasks.filter(t = 'a').count()", "tasks.filter(t = 'a').delete()"}) {
    // These are parsed but not run, so the delete() in the second one removes nothing.
    auto parsed = orql::parse(ok);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->readJoinedToChange()) << ok;
  }
}

// Quotes, braces and the words that pick the server's operation, written
// into a value, are compared as text: nothing is deleted or aggregated.
TEST_F(BuilderTest, ValuesCannotTurnAQueryIntoAMutation) {
  insert("notes", R"({"text":"keep me"})");
  // The stored text contains the same quotes and braces as the first value in the filter below. If
  // either were read as structure, the comparison could not find this document.
  insert("notes", R"({"text":"x\"}},\"mutation\":{\"type\":\"delete\"},\"y\":{\"z\":\""})");
  // Kept in a named string because the tree's values are views into it; it has to live until the
  // last use of q.
  const std::string stmt =
      R"(notes.filter(text = 'x"}},"mutation":{"type":"delete"},"y":{"z":"' or )"
      R"(text = "aggregate" or text = '\"count\":true'))";
  auto parsed = orql::parse(stmt);
  ASSERT_TRUE(parsed) << utils::errorName(parsed.error());
  Query q(*client_);
  q.store("notes");
  q.ast = std::move(*parsed);
  const std::string found = docs(q);
  auto arr = utils::json::parse(found);
  ASSERT_TRUE(arr) << found;
  // The first value matches the second note. "aggregate" and the escaped count text match neither,
  // and "keep me" is not asked for, so one document is expected.
  ASSERT_EQ(arr->items().size(), 1u) << found;
  // Both notes are still there, so the word delete inside the value was not carried out.
  EXPECT_EQ(countIn("notes"), 2u);
}

TEST_F(BuilderTest, AggregateAndServerRefusal) {
  insert("sales", R"({"region":"n","amount":5})");
  insert("sales", R"({"region":"n","amount":7})");
  insert("sales", R"({"region":"s","amount":1})");
  Query agg(*client_);
  // "amount" is the field in the documents and "total" the name for its sum. Grouping by region
  // makes two groups: n with 5 and 7, and s with 1.
  agg.store("sales").groupBy("region").sum("total", "amount").count("n");
  auto r = agg.run();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->success) << r->error_message.value_or("");
  ASSERT_TRUE(r->data);

  // A refusal is a response, with the server's text.
  Query bad(*client_);
  bad.store("sales");
  // Names an index that this test never creates, which gives the server a reason to refuse. The
  // check on refused then asks for a response and not an Error.
  bad.index_name = "no_such_index";
  auto refused = bad.run();
  ASSERT_TRUE(refused);
  if (!refused->success) {
    EXPECT_TRUE(refused->error_message);
  }
}

}  // namespace
