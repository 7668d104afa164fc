// Deletes and updates selected by a query, sent through the dispatcher as
// Delete operations without a key and as Query operations with a
// "mutation" object.

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "db/src/engine/dispatch.h"
#include "db/src/tcp/session.h"
#include "db/tests/executor/executor_util.h"
#include "lib/bson/document.h"
#include "lib/utils/coding.h"
#include "lib/utils/json.h"
#include "lib/utils/log.h"
#include "lib/utils/sync.h"
#include "lib/utils/time.h"

namespace executor_test {
namespace {

using engine::dispatch::Reply;
using proto::operation::Status;
using utils::Error;
namespace op = proto::operation;

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
  }
  return out;
}

// The number of documents in a document reply (each one's length leads it).
size_t documentsIn(std::string_view data) {
  size_t n = 0;
  while (data.size() >= 4) {
    const auto length = utils::coding::decodeFixed<uint32_t>(
        reinterpret_cast<const uint8_t*>(data.data()));
    if (length < 5 || length > data.size()) break;
    data.remove_prefix(length);
    ++n;
  }
  return n;
}

// {"age": 99, "tag": true}
std::string patchDoc() {
  bson::BsonDocument d;
  (void)d.putInt64("age", 99);
  (void)d.putBool("tag", true);
  return d.release();
}

std::string updateText(std::string_view filter_and_rest, std::string_view payload) {
  return std::string(R"({"mutation":{"type":"update","payload":")") + std::string(payload) +
         R"("},)" + std::string(filter_and_rest) + "}";
}

class MutationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Five in city a, three in b; some flushed, some still in the memtable.
    for (int i = 0; i < 8; ++i) {
      keys_.push_back(f_.insert(person(i, i < 5 ? "a" : "b", "n" + std::to_string(i))));
      if (i == 3) f_.flush();
    }
  }

  utils::Result<Reply> send(const op::Operation& operation) {
    return engine::dispatch::dispatch(f_.engine(), operation,
                                      f_.engine().config().limits.max_message_size);
  }
  utils::Result<Reply> deleteWhere(std::string_view query) {
    return send(op::Delete{.store_ns = kStore, .query_json = query});
  }
  utils::Result<Reply> queryText(std::string_view text) {
    return send(op::Query{.store_ns = kStore, .query_json = text});
  }
  // The int64 `name` of a reply's data document.
  static int64_t replyCount(const Reply& reply, std::string_view name) {
    EXPECT_TRUE(reply.data());
    if (!reply.data()) return -1;
    return intField(*reply.data(), name).value_or(-1);
  }
  // The reply refusing a query text, as its client gets it: an
  // invalid_query error saying `reason`.
  static void expectRefused(const utils::Result<Reply>& r, std::string_view reason) {
    ASSERT_TRUE(r) << utils::log::errorText(r.error());
    EXPECT_EQ(r->status(), Status::invalid_request);
    ASSERT_TRUE(r->data());
    EXPECT_EQ(r->data()->rfind(R"({"code":1302,"error":"invalid_query","message":")", 0), 0u)
        << *r->data();
    EXPECT_NE(r->data()->find(reason), std::string::npos) << *r->data();
  }
  std::vector<std::string> storedNames() {
    auto docs = f_.query("{}");
    EXPECT_TRUE(docs);
    std::vector<std::string> out;
    for (const DocEntry& e : docs.value_or(std::vector<DocEntry>{})) {
      out.push_back(stringField(e.value, "name").value_or("?"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Fixture f_;
  std::vector<Key> keys_;
};

TEST_F(MutationTest, DeleteByQueryRemovesExactlyTheSelectedDocuments) {
  // Unsorted queries read in key order, whether the documents are flushed
  // (n0 to n3) or still in the memtable (n4).
  for (const std::string text :
       {R"({"filter":{"city":"a"},"limit":2})",
        R"({"mutation":{"type":"delete"},"filter":{"city":"a"},"limit":2})"}) {
    SCOPED_TRACE(text);
    auto reply = text.find("mutation") == std::string::npos ? deleteWhere(text) : queryText(text);
    ASSERT_TRUE(reply) << utils::log::errorText(reply.error());
    EXPECT_EQ(reply->status(), Status::ok);
    EXPECT_EQ(replyCount(*reply, "deleted"), 2);
  }
  // Two rounds of two: n0, n1, then n2, n3.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"n4", "n5", "n6", "n7"}));
  for (int i : {0, 1, 2, 3}) {
    auto gone = f_.engine().get(keys_[i]);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), Error::NotFound);
  }

  auto none = deleteWhere(R"({"filter":{"city":"z"}})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status(), Status::not_found);
  EXPECT_FALSE(none->data());
}

// A text that is not a JSON object, or a filter that yields no condition,
// would select every document: every change it asks for is refused.
TEST_F(MutationTest, DoubtfulSelectionsAreRefused) {
  const std::string patch = base64(patchDoc());
  struct Case {
    std::string query;
    // The reason a refusal gives; none where the session answers
    // "invalid_query" from the error alone.
    std::string_view reason;
  };
  for (const Case& c : {
           Case{"not json", ""},
           Case{R"({"filter":{"age":{"$bogus":1}}})", ""},
           Case{R"({"filter":{"age":null}})", ""},
           Case{R"({"filter":{"$or":[]}})", ""},
           Case{R"({"filter":{"age":1},"filter":{"age":2}})", "names a key twice"},
       }) {
    const std::string& query = c.query;
    SCOPED_TRACE(query);
    auto del = deleteWhere(query);
    if (!c.reason.empty()) {
      expectRefused(del, c.reason);
    } else {
      ASSERT_FALSE(del);
      EXPECT_EQ(del.error(), Error::InvalidQuery);
      // What a client is answered on the wire.
      EXPECT_EQ(static_cast<int>(tcp::server::dataErrorCode(del.error())), 1302);
    }
    if (query.front() != '{') continue;
    const std::string rest = query.substr(1, query.size() - 2);
    for (const std::string& text :
         {std::string(R"({"mutation":{"type":"delete"},)") + rest + "}", updateText(rest, patch)}) {
      auto r = queryText(text);
      if (!c.reason.empty()) {
        expectRefused(r, c.reason);
        continue;
      }
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error(), Error::InvalidQuery) << text;
    }
  }
  EXPECT_EQ(storedNames().size(), 8u);
}

// A read whose text names a key twice, or holds bytes that are not UTF-8,
// is refused as a change would be: the default query it would otherwise
// run selects every document. A text that is not JSON at all still reads
// as the empty query.
TEST_F(MutationTest, DuplicateKeysAreRefusedForReadsToo) {
  constexpr std::string_view kTwice = "the query names a key twice in one object";
  for (const std::string& text : {
           std::string(R"({"filter":{"city":{"$eq":"a","$eq":"b"}}})"),
           std::string(R"({"filter":{"city":{"$eq":"a","$eq":"b"}},"count":true})"),
           std::string(R"({"filter":{"city":"a"},"aggregate":{"t":{"$count":true},"t":{"$count":true}}})"),
           std::string(R"({"filter":{"city":"a"},"limit":1,"limit":2})"),
       }) {
    SCOPED_TRACE(text);
    expectRefused(queryText(text), kTwice);
  }
  expectRefused(queryText("{\"filter\":{\"city\":\"\xC3\"}}"),
                "the query holds bytes that are not UTF-8");
  const std::string twice = R"({"aggregate":{"t":{"$count":true},"t":{}}})";
  expectRefused(send(op::Aggregate{.store_ns = kStore, .aggregate_json = twice}), kTwice);

  auto lenient = f_.query("not json");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->size(), 8u);
}

// A text nested one level past the JSON reader's depth is refused by every
// request that reads a query, and changes nothing; the same text one level
// shallower runs as the query it is (its nested value adds no condition).
TEST_F(MutationTest, TextsNestedPastTheReaderAreRefusedEverywhere) {
  const size_t depth = utils::json::ParseOptions{}.max_depth;
  // A condition on `city` that no index serves, beside a value nested so
  // that the whole text nests `levels` deep (the text's object and the
  // filter's are two of them).
  auto filter = [](std::string_view city, size_t levels) {
    return R"({"city":{"$startsWith":")" + std::string(city) + R"("},"deep":)" +
           std::string(levels - 2, '[') +
           "1" + std::string(levels - 2, ']') + "}";
  };
  // Operations hold views of their texts: each request is sent from a text
  // kept for the call.
  enum class Via { query, aggregate, del };
  struct Kind {
    const char* name;
    Via via;
    std::function<std::string(const std::string&)> text;
    // What the shallower text answers.
    std::string answer;
  };
  const std::string patch = base64(patchDoc());
  auto wrap = [](const char* before) {
    return [before](const std::string& f) { return before + f + "}"; };
  };
  // Answers in the order run: the update changes no city, the deletes go
  // last.
  const Kind kinds[] = {
      {"query", Via::query, wrap(R"({"filter":)"), "documents 3"},
      {"count", Via::query, wrap(R"({"count":true,"filter":)"), "count 3"},
      {"aggregation", Via::query, wrap(R"({"aggregate":{"n":{"$count":1}},"filter":)"),
       "groups 1"},
      {"Aggregate", Via::aggregate, wrap(R"({"aggregate":{"n":{"$count":1}},"filter":)"),
       "groups 1"},
      {"update", Via::query,
       [&patch](const std::string& f) { return updateText(R"("filter":)" + f, patch); },
       "updated 3"},
      {"delete", Via::query, wrap(R"({"mutation":{"type":"delete"},"filter":)"), "deleted 3"},
      {"Delete", Via::del,
       [](const std::string& f) {
         std::string a = f;
         a.replace(a.find(R"("b")"), 3, R"("a")");
         return R"({"filter":)" + a + "}";
       },
       "deleted 5"},
  };
  auto run = [&](const Kind& k, const std::string& filter) {
    const std::string text = k.text(filter);
    switch (k.via) {
      case Via::query:
        return send(op::Query{kStore, text});
      case Via::aggregate:
        return send(op::Aggregate{kStore, text});
      case Via::del:
        break;
    }
    return send(op::Delete{.store_ns = kStore, .query_json = text});
  };
  auto describe = [](const utils::Result<Reply>& r) -> std::string {
    if (!r) return std::string("error ") + utils::log::errorText(r.error());
    if (r->status() != Status::ok || !r->data()) {
      return "status " + std::to_string(static_cast<int>(r->status())) + " " +
             r->data().value_or("");
    }
    const std::string& data = *r->data();
    for (const char* name : {"count", "updated", "deleted"}) {
      if (auto n = intField(data, name)) return std::string(name) + " " + std::to_string(*n);
    }
    auto doc = bson::BsonDocument::init(data);
    if (doc && doc->getInt32("total_groups").value_or(std::nullopt)) {
      return "groups " + std::to_string(**doc->getInt32("total_groups"));
    }
    return "documents " + std::to_string(documentsIn(data));
  };

  ASSERT_TRUE(query::query_engine::readQueryJson(
      R"({"filter":)" + filter("b", depth) + "}"));
  ASSERT_EQ(query::query_engine::readQueryJson(R"({"filter":)" + filter("b", depth + 1) + "}")
                .error(),
            Error::NestingTooDeep);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    expectRefused(run(k, filter("b", depth + 1)),
                  "the query nests arrays and objects deeper than 256 levels");
  }
  EXPECT_EQ(storedNames().size(), 8u);
  EXPECT_EQ(f_.query(R"({"filter":{"age":99}})")->size(), 0u);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(describe(run(k, filter("b", depth))), k.answer);
  }
  EXPECT_TRUE(storedNames().empty());
}

TEST_F(MutationTest, UpdateMergesPatchIntoWholeStoredDocument) {
  // The projection shapes what a query answers, never what is written back.
  auto reply =
      queryText(updateText(R"("filter":{"city":"b"},"select":["name"])", base64(patchDoc())));
  ASSERT_TRUE(reply) << utils::log::errorText(reply.error());
  EXPECT_EQ(reply->status(), Status::ok);
  EXPECT_EQ(replyCount(*reply, "updated"), 3);

  for (int i = 0; i < 8; ++i) {
    auto stored = f_.engine().get(keys_[i]);
    ASSERT_TRUE(stored);
    if (i < 5) {
      EXPECT_EQ(intField(*stored, "age"), i);
      EXPECT_EQ(fieldNames(*stored), (std::vector<std::string>{"age", "city", "name"}));
      continue;
    }
    // Untouched fields keep their order; the patch's fields follow, a
    // replaced one moving to the end.
    EXPECT_EQ(fieldNames(*stored), (std::vector<std::string>{"city", "name", "age", "tag"}));
    EXPECT_EQ(intField(*stored, "age"), 99);
    EXPECT_EQ(stringField(*stored, "city"), "b");
    EXPECT_EQ(stringField(*stored, "name"), "n" + std::to_string(i));
  }
  auto found = f_.query(R"({"filter":{"age":99}})");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 3u);
}

// A patch whose value an index of the store cannot hold stops the update at
// the first selected document, which keeps its stored version, and names
// the index.
TEST_F(MutationTest, UpdateAnIndexRefusesNamesTheIndex) {
  f_.createIndex("by_age", "age");
  bson::BsonDocument patch;
  (void)patch.putString("age", "old");
  auto reply = queryText(updateText(R"("filter":{"city":"b"})", base64(patch.release())));
  ASSERT_TRUE(reply) << utils::log::errorText(reply.error());
  EXPECT_EQ(reply->status(), Status::invalid_request);
  ASSERT_TRUE(reply->data());
  EXPECT_EQ(*reply->data(),
            R"({"code":1307,"error":"invalid_field_type","message":"field 'age' holds a string )"
            R"(that index 'people.by_age' of type I64 cannot hold"})");
  for (int i = 0; i < 8; ++i) {
    auto stored = f_.engine().get(keys_[i]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(intField(*stored, "age"), i);
  }
}

TEST_F(MutationTest, MalformedMutations) {
  struct Case {
    std::string text;
    Error error;
  };
  const std::string select_b = R"("filter":{"city":"b"})";
  const Case cases[] = {
      {R"({"mutation":{"type":"upsert"},"filter":{"city":"b"}})", Error::InvalidRequest},
      {R"({"mutation":"delete","filter":{"city":"b"}})", Error::InvalidRequest},
      {R"({"mutation":{"kind":"delete"}})", Error::InvalidRequest},
      {R"({"mutation":{"type":"update"},"filter":{"city":"b"}})", Error::InvalidRequest},
      {R"({"mutation":{"type":"update","payload":7},"filter":{"city":"b"}})",
       Error::InvalidRequest},
      {updateText(select_b, "AAAAAAA"), Error::InvalidPadding},
      {updateText(select_b, "AA=A"), Error::InvalidPadding},
      {updateText(select_b, "AB=="), Error::InvalidPadding},
      {updateText(select_b, "AA*A"), Error::InvalidCharacter},
      // Decodes to three zero bytes: not a document.
      {updateText(select_b, "AAAA"), Error::UnexpectedEof},
      // A declared length beyond the bytes.
      {updateText(select_b, base64(std::string("\x40\x00\x00\x00\x00", 5))),
       Error::MalformedDocument},
  };
  for (const Case& c : cases) {
    auto r = queryText(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text << ": " << utils::log::errorText(r.error());
  }
  expectRefused(
      queryText(R"({"mutation":{"type":"update","payload":"AAAA"},"mutation":{"type":"delete"}})"),
      "names a key twice");
  // A patch that is not well-formed (a string without its 0 byte, then
  // an older element kind) is refused, naming the fault, before any
  // selected document is changed.
  for (const auto& [patch, names] :
       {std::pair{std::string("\x0F\x00\x00\x00\x02s\x00\x02\x00\x00\x00xy\x00", 15),
                  "field 's': the string does not end with its 0 byte"},
        std::pair{std::string("\x0E\x00\x00\x00\x0Ex\x00\x01\x00\x00\x00\x00\x00", 14),
                  "field 'x': element type 0x0E (symbol)"}}) {
    auto r = queryText(updateText(select_b, base64(patch)));
    ASSERT_TRUE(r) << utils::log::errorText(r.error());
    EXPECT_EQ(r->status(), Status::invalid_request);
    EXPECT_NE(r->data().value_or("").find(std::string("the update's payload is not well-formed "
                                                      "BSON: ") + names),
              std::string::npos)
        << r->data().value_or("");
  }
  for (int i = 5; i < 8; ++i) {
    auto stored = f_.engine().get(keys_[i]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(fieldNames(*stored), (std::vector<std::string>{"age", "city", "name"}));
  }
  // Nothing selected: not found, before the patch is looked at.
  auto none = queryText(updateText(R"("filter":{"city":"z"})", "AAAA"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status(), Status::not_found);
  EXPECT_EQ(storedNames().size(), 8u);
}

// An update never leaves a name twice in a document: a patch that holds
// one twice is refused naming it; a document stored before names had to
// differ is refused naming it and its field, before anything is changed,
// unless the patch sets that field, which gives it one value.
TEST_F(MutationTest, UpdatesLeaveEveryNameOnce) {
  bson::BsonDocument patch;
  (void)patch.putInt64("age", 1);
  (void)patch.putInt64("age", 2);
  auto r = queryText(updateText(R"("filter":{"city":"b"})", base64(patch.release())));
  ASSERT_TRUE(r) << utils::log::errorText(r.error());
  EXPECT_EQ(r->status(), Status::invalid_request);
  EXPECT_NE(r->data().value_or("").find("the update's payload names a field twice: field 'age': "),
            std::string::npos)
      << r->data().value_or("");

  // keys_[6] as an earlier build could store it: "nick" twice.
  bson::BsonDocument old;
  (void)old.putString("city", "b");
  (void)old.putString("name", "n6");
  (void)old.putString("nick", "x");
  (void)old.putString("nick", "y");
  {
    Engine& e = f_.engine();
    utils::sync::WriterLock lock(e.dbMutex());
    ASSERT_TRUE(e.db().put(e.db().wal().currentLSN() + 1, keys_[6], old.data(),
                           utils::time::nowMillis()));
  }
  r = queryText(updateText(R"("filter":{"city":"b"})", base64(patchDoc())));
  ASSERT_TRUE(r) << utils::log::errorText(r.error());
  EXPECT_EQ(r->status(), Status::invalid_request);
  EXPECT_NE(r->data().value_or("").find("document " + engine::dispatch::keyText(keys_[6]) +
                                        " names a field twice: field 'nick': "),
            std::string::npos)
      << r->data().value_or("");
  for (int i = 5; i < 8; ++i) {
    auto stored = f_.engine().get(keys_[i]);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(intField(*stored, "age") == 99) << i;
  }

  bson::BsonDocument mend;
  (void)mend.putString("nick", "z");
  r = queryText(updateText(R"("filter":{"city":"b"})", base64(mend.release())));
  ASSERT_TRUE(r) << utils::log::errorText(r.error());
  EXPECT_EQ(r->status(), Status::ok);
  auto mended = f_.engine().get(keys_[6]);
  ASSERT_TRUE(mended);
  EXPECT_EQ(fieldNames(*mended), (std::vector<std::string>{"city", "name", "nick"}));
  EXPECT_EQ(stringField(*mended, "nick"), "z");
}

// A query that counts or aggregates never changes documents: a delete or
// an update beside either, as a Query or as a Delete's query, is refused
// naming both, and every document stays as it was.
TEST_F(MutationTest, ReadsBesideChangesAreRefused) {
  auto stored = [this] {
    std::vector<std::pair<Key, std::string>> out;
    auto docs = f_.query("{}");
    EXPECT_TRUE(docs);
    for (const DocEntry& e : docs.value_or(std::vector<DocEntry>{})) {
      out.emplace_back(e.key, std::string(e.value));
    }
    return out;
  };
  const auto before = stored();
  const std::string patch = base64(patchDoc());
  const std::string count = R"("filter":{"city":"a"},"count":true)";
  const std::string aggregate = R"("filter":{"city":"a"},"aggregate":{"n":{"$count":true}})";
  struct Case {
    std::string text;
    bool as_delete;  // sent as a Delete without a key
    std::string named;
  };
  const Case cases[] = {
      {R"({"mutation":{"type":"delete"},)" + count + "}", false, "a count and a delete"},
      {R"({"mutation":{"type":"delete"},)" + aggregate + "}", false, "an aggregation and a delete"},
      {updateText(count, patch), false, "a count and an update"},
      {updateText(aggregate, patch), false, "an aggregation and an update"},
      {"{" + count + "}", true, "a count and a delete"},
      {"{" + aggregate + R"(,"mutation":{"type":"delete"}})", true, "an aggregation and a delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.as_delete ? deleteWhere(c.text) : queryText(c.text);
    ASSERT_TRUE(r) << utils::log::errorText(r.error());
    EXPECT_EQ(r->status(), Status::invalid_request);
    const std::string said(r->data().value_or(""));
    EXPECT_NE(said.find("\"code\":1302"), std::string::npos) << said;
    EXPECT_NE(said.find(c.named), std::string::npos) << said;
  }
  EXPECT_EQ(stored(), before);
}

// A change is asked for by a top-level "mutation" member only: the word in
// a value, a nested member, or a text that is not JSON reads documents and
// changes none.
TEST_F(MutationTest, MutationWordsElsewhereReadDocuments) {
  struct Case {
    std::string text;
    size_t documents;
  };
  const Case cases[] = {
      {R"({"filter":{"city":"mutation"}})", 0},
      {R"({"filter":{"city":"b"},"note":{"mutation":{"type":"delete"}}})", 3},
      {R"({"filter":{"city":{"$ne":"mutation"}},"limit":4})", 4},
      // Broken JSON: the lenient reader takes it for the empty query.
      {R"({"mutation":{"type":"delete"})", 8},
  };
  for (const Case& c : cases) {
    auto r = queryText(c.text);
    ASSERT_TRUE(r) << c.text << ": " << utils::log::errorText(r.error());
    EXPECT_EQ(r->status(), Status::ok) << c.text;
    EXPECT_EQ(documentsIn(r->data().value_or("")), c.documents) << c.text;
  }
  EXPECT_EQ(storedNames().size(), 8u);
}

}  // namespace
}  // namespace executor_test
