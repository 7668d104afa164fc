// The query executor over a real engine: the same answers whichever access
// path serves a query (memtable, frozen lists, primary index, secondary
// index), sorting and paging, counting, aggregation and the fallbacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/src/engine/dispatch.h"
#include "db/src/query/query_executor.h"
#include "db/tests/executor/executor_util.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"

namespace executor_test {
namespace {

using utils::Error;
using FT = proto::operation::FieldType;
using ::common::common::OpKind;

std::vector<Key> sortedKeys(std::vector<Key> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> namesOf(const std::vector<DocEntry>& entries) {
  std::vector<std::string> out;
  for (const DocEntry& e : entries) out.push_back(stringField(e.value, "name").value_or("?"));
  return out;
}

const char* err(Error e) { return utils::log::errorText(e); }

// Group `i` of an aggregation result, or nothing past the last.
std::optional<bson::BsonDocument> groupAt(const std::string& result, size_t i) {
  auto doc = bson::BsonDocument::init(result).value();
  auto groups = doc.getField("groups").value();
  if (!groups || !groups->getIf<bson::BsonArray>()) return std::nullopt;
  auto g = groups->getIf<bson::BsonArray>()->get(i).value();
  if (!g || !g->getIf<bson::BsonDocument>()) return std::nullopt;
  return *g->getIf<bson::BsonDocument>();
}

// ---- the same keys on every path --------------------------------------------------

struct Doc {
  int64_t age;
  std::string city;
};
using Model = std::map<Key, Doc>;

struct FilterCase {
  const char* name;
  const char* text;
  std::function<bool(const Doc&)> want;
};

const std::vector<FilterCase>& filterCases() {
  static const std::vector<FilterCase> cases = {
      {"range", R"({"filter":{"age":{"$gte":100,"$lt":200}}})",
       [](const Doc& d) { return d.age >= 100 && d.age < 200; }},
      {"between", R"({"filter":{"age":{"$between":[250,260]}}})",
       [](const Doc& d) { return d.age >= 250 && d.age <= 260; }},
      {"equality", R"({"filter":{"age":500}})", [](const Doc& d) { return d.age == 500; }},
      {"value list", R"({"filter":{"age":{"$in":[1,7,999,1150]}}})",
       [](const Doc& d) { return d.age == 1 || d.age == 7 || d.age == 999 || d.age == 1150; }},
      {"or of equalities", R"({"filter":{"$or":[{"age":3},{"age":4}]}})",
       [](const Doc& d) { return d.age == 3 || d.age == 4; }},
      {"range and another field", R"({"filter":{"age":{"$gt":900},"city":{"$ne":"c1"}}})",
       [](const Doc& d) { return d.age > 900 && d.city != "c1"; }},
      {"range and not-equal on one field", R"({"filter":{"age":{"$gte":10,"$lte":30,"$ne":20}}})",
       [](const Doc& d) { return d.age >= 10 && d.age <= 30 && d.age != 20; }},
  };
  return cases;
}

// Every filter answers the model's keys; with an index the count agrees.
void expectModel(Fixture& f, const Model& model, bool indexed, const std::string& phase) {
  for (const FilterCase& c : filterCases()) {
    SCOPED_TRACE(phase + " / " + c.name);
    std::vector<Key> want;
    for (const auto& [key, d] : model) {
      if (c.want(d)) want.push_back(key);
    }
    auto got = f.query(c.text);
    ASSERT_TRUE(got) << err(got.error());
    EXPECT_EQ(sortedKeys(keysOf(*got)), want);
    for (const DocEntry& e : *got) EXPECT_EQ(intField(e.value, "age"), model.at(e.key).age);
    // A page is that slice of the whole answer, however the index walk is
    // cut short and resumed to fill it.
    const std::string text(c.text);
    for (auto [offset, limit] : {std::pair{0, 1}, {2, 3}, {5, 40}, {30, 1000}}) {
      const std::string paged = text.substr(0, text.size() - 1) + R"(,"offset":)" +
                                std::to_string(offset) + R"(,"limit":)" + std::to_string(limit) +
                                "}";
      auto page = f.query(paged);
      ASSERT_TRUE(page) << paged << ": " << err(page.error());
      const std::vector<Key> all = keysOf(*got);
      const size_t from = std::min<size_t>(offset, all.size());
      const size_t to = std::min<size_t>(from + limit, all.size());
      EXPECT_EQ(keysOf(*page), std::vector<Key>(all.begin() + from, all.begin() + to)) << paged;
    }
    if (indexed) {
      auto n = f.count(c.text);
      ASSERT_TRUE(n) << err(n.error());
      EXPECT_EQ(*n, want.size());
    }
  }
}

TEST(QueryExecutor, IndexAndScanAgreeThroughFlushesAndMemtableChanges) {
  Fixture f;
  Model model;
  auto add = [&](int64_t age) {
    std::string city = "c" + std::to_string(age % 4);
    model[f.insert(person(age, city))] = Doc{age, city};
  };
  // Enough documents that the memtable fills and flushes on its own, with
  // the last of them still in it.
  for (int64_t i = 0; i < 1000; ++i) add(i);
  expectModel(f, model, false, "no index, partly flushed");

  f.createIndex("by_age", "age");
  expectModel(f, model, true, "index after its creation");

  // Changes that only the memtable holds: moved values (old entries still in
  // the index), deletes and new documents without index entries.
  int step = 0;
  for (auto it = model.begin(); it != model.end(); ++step) {
    if (step % 53 == 0) {
      f.remove(it->first);
      it = model.erase(it);
      continue;
    }
    if (step % 37 == 0) {
      it->second.age += 150;
      f.update(it->first, person(it->second.age, it->second.city));
    }
    ++it;
  }
  for (int64_t age = 150; age < 160; ++age) add(age);
  expectModel(f, model, true, "index with unflushed changes");

  f.flush();
  expectModel(f, model, true, "index after flush");

  ASSERT_TRUE(f.engine().dropIndexWithLocks(std::string(kStore) + ".by_age"));
  expectModel(f, model, false, "index dropped");
}

// A key held by several memtable lists is decided by the newest list,
// whatever older lists, the primary index or a secondary index hold.
TEST(QueryExecutor, NewestFrozenListDecides) {
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "with index" : "without index");
    Fixture f;
    const Key moved = f.insert(person(5, "a", "moved"));
    const Key gone = f.insert(person(6, "a", "gone"));
    const Key plain = f.insert(person(65, "b", "plain"));
    if (indexed) {
      f.createIndex("by_age", "age");
    } else {
      f.flush();
    }
    {
      // Two frozen lists, older first, as a flush that has not run yet
      // leaves them.
      std::unique_lock lock(f.engine().dbMutex());
      auto& mem = f.engine().db().memtable();
      auto post = [&](Key key, const std::string& value, OpKind kind, uint64_t lsn) {
        auto r = mem.post({.key = key, .lsn = lsn, .value = value, .timestamp = 1, .kind = kind});
        ASSERT_TRUE(r);
      };
      post(moved, person(50, "a", "moved"), OpKind::Update, 100);
      post(gone, person(60, "a", "gone"), OpKind::Update, 101);
      ASSERT_TRUE(mem.switchActive());
      post(moved, person(70, "a", "moved"), OpKind::Update, 102);
      post(gone, person(60, "a", "gone"), OpKind::Delete, 103);
      ASSERT_TRUE(mem.switchActive());
      ASSERT_EQ(mem.lists().len(), 2u);
    }

    auto high = f.query(R"({"filter":{"age":{"$gte":60}}})");
    ASSERT_TRUE(high) << err(high.error());
    EXPECT_EQ(sortedKeys(keysOf(*high)), sortedKeys({moved, plain}));
    for (const DocEntry& e : *high) {
      if (e.key == moved) {
        EXPECT_EQ(intField(e.value, "age"), 70);
      }
    }
    for (const char* stale : {R"({"filter":{"age":50}})", R"({"filter":{"age":5}})",
                              R"({"filter":{"age":{"$in":[6,60]}}})"}) {
      auto r = f.query(stale);
      ASSERT_TRUE(r) << err(r.error());
      EXPECT_TRUE(r->empty()) << stale;
    }

    auto all = f.count("{}");
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, 2u);
    auto not50 = f.count(R"({"filter":{"age":{"$ne":50}}})");
    ASSERT_TRUE(not50);
    EXPECT_EQ(*not50, 2u);
    if (indexed) {
      auto n = f.count(R"({"filter":{"age":{"$gte":60}}})");
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 2u);
      auto stale = f.count(R"({"filter":{"age":{"$in":[5,6,50,60]}}})");
      ASSERT_TRUE(stale);
      EXPECT_EQ(*stale, 0u);
    }

    auto agg = f.engine().aggregateDocs(kStore, R"({"aggregate":{"s":{"$sum":"age"}}})");
    ASSERT_TRUE(agg) << err(agg.error());
    auto group = groupAt(*agg, 0);
    ASSERT_TRUE(group);
    auto values = group->getDocument("values").value().value();
    auto sum = values.getField("s").value().value();
    EXPECT_EQ(*sum.getIf<double>(), 135.0);
  }
}

// ---- sorting and paging -----------------------------------------------------------

class SortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ties on age within no city, so orders after a final sort are exact.
    const std::vector<std::pair<int64_t, const char*>> docs = {
        {30, "a"}, {10, "b"}, {20, "a"}, {10, "a"}, {40, "b"}, {20, "b"}, {50, "a"}};
    for (size_t i = 0; i < docs.size(); ++i) {
      f_.insert(person(docs[i].first, docs[i].second, "n" + std::to_string(i)));
    }
    f_.createIndex("by_age", "age");
    f_.createIndex("by_city", "city", FT::String);
  }
  Fixture f_;
};

TEST_F(SortTest, OrdersAndPages) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* text;
    Names want;
  };
  const Case cases[] = {
      // Index order; ties by key, reversed with the direction.
      {R"({"sort":{"age":1}})", {"n1", "n3", "n2", "n5", "n0", "n4", "n6"}},
      {R"({"sort":{"age":-1}})", {"n6", "n4", "n0", "n5", "n2", "n3", "n1"}},
      {R"({"orderBy":{"field":"age","direction":"desc"},"limit":2})", {"n6", "n4"}},
      {R"({"sort":{"age":1},"limit":3,"offset":2})", {"n2", "n5", "n0"}},
      {R"({"sort":{"age":1},"offset":7})", {}},
      {R"({"sort":{"age":1},"offset":4294967295,"limit":4294967295})", {}},
      {R"({"sort":{"age":1},"offset":5,"limit":4294967295})", {"n4", "n6"}},
      {R"({"filter":{"age":{"$lte":20}},"sort":{"age":-1}})", {"n5", "n2", "n3", "n1"}},
      // Two keys: the second orders the ties of the first.
      {R"({"sort":{"age":1,"city":-1}})", {"n1", "n3", "n5", "n2", "n0", "n4", "n6"}},
      {R"({"sort":{"age":-1,"city":1},"limit":2,"offset":1})", {"n4", "n0"}},
      {R"({"sort":{"age":1,"city":-1},"limit":1,"offset":2})", {"n5"}},
      {R"({"filter":{"age":{"$gte":20}},"sort":{"age":1,"city":-1},"limit":3})",
       {"n5", "n2", "n0"}},
      // Descending, filtered through the index of another field, then sorted
      // (with pruning of the working list when limited).
      {R"({"filter":{"city":"a"},"sort":{"age":-1}})", {"n6", "n0", "n2", "n3"}},
      {R"({"filter":{"city":{"$in":["a","b"]}},"sort":{"age":-1},"limit":2})", {"n6", "n4"}},
      {R"({"filter":{"city":{"$in":["a","b"]}},"sort":{"age":-1},"limit":2,"offset":1})",
       {"n4", "n0"}},
      {R"({"filter":{"city":"b"},"sort":{"age":-1},"limit":0})", {}},
      // A first orderBy entry without a field still leaves a sorted query.
      {R"({"orderBy":[{"nofield":1},{"field":"age","direction":"desc"}],"filter":{"city":"b"}})",
       {"n4", "n5", "n1"}},
  };
  for (const Case& c : cases) {
    auto got = f_.query(c.text);
    ASSERT_TRUE(got) << c.text << ": " << err(got.error());
    EXPECT_EQ(namesOf(*got), c.want) << c.text;
  }
}

// The orderBy form the client library writes, ascending, alone and with a
// filter on the sorted field, before and after the documents are flushed.
TEST_F(SortTest, AscendingOrderByFormBeforeAndAfterFlush) {
  using Names = std::vector<std::string>;
  const std::pair<const char*, Names> cases[] = {
      {R"({"filter":{},"orderBy":{"field":"age","direction":"asc"}})",
       {"n1", "n3", "n2", "n5", "n0", "n4", "n6"}},
      {R"({"filter":{"age":{"$gt":10}},"orderBy":{"field":"age","direction":"asc"}})",
       {"n2", "n5", "n0", "n4", "n6"}},
      {R"({"filter":{"age":{"$gt":10}},"sort":{"age":1},"limit":2})", {"n2", "n5"}},
  };
  for (bool flushed : {false, true}) {
    if (flushed) f_.flush();
    for (const auto& [text, want] : cases) {
      auto got = f_.query(text);
      ASSERT_TRUE(got) << text << ": " << err(got.error());
      EXPECT_EQ(namesOf(*got), want) << text << (flushed ? " (flushed)" : "");
    }
  }
}

TEST_F(SortTest, ProjectionKeepsOnlyTheNamedFields) {
  for (const char* text :
       {R"({"sort":{"age":1},"limit":2,"select":["name"]})",
        R"({"filter":{"city":"a"},"sort":{"age":-1},"limit":2,"select":["name"]})",
        R"({"filter":{"city":"a"},"limit":2,"select":["name"]})"}) {
    auto got = f_.query(text);
    ASSERT_TRUE(got) << text;
    ASSERT_EQ(got->size(), 2u) << text;
    for (const DocEntry& e : *got) EXPECT_EQ(fieldNames(e.value), std::vector<std::string>{"name"});
  }
}

// A bound on the reply's bytes refuses exactly the answers that pass it,
// on every access path, and an answer that fits it is the unbounded one.
// Projected documents count as the reply carries them.
TEST_F(SortTest, ReplyBoundRefusesOnlyAnswersThatPassIt) {
  f_.insert(person(60, "c", std::string(3000, 'x')));  // one large document
  f_.flush();
  f_.insert(person(15, "a", "fresh"));  // and one in the memtable
  auto replyBytes = [](const std::vector<DocEntry>& docs) {
    uint64_t n = 0;
    for (const DocEntry& e : docs) n += e.value.size() + engine::engine::kKeyElementBytes;
    return n;
  };
  for (const char* text : {
           "{}",                                                   // full scan
           R"({"filter":{"city":{"$in":["a","c"]}}})",             // index lookup
           R"({"sort":{"age":1}})",                                // index order
           R"({"sort":{"age":-1},"offset":1})",                    // index order, paged
           R"({"sort":{"age":1,"city":-1}})",                      // several sort keys
           R"({"filter":{"city":{"$in":["a","c"]}},"sort":{"age":-1}})",  // sorted after
           R"({"select":["age"]})",                                // projected while read
           R"({"sort":{"age":1},"select":["age"]})",
       }) {
    auto whole = f_.engine().queryDocs(kStore, text);
    ASSERT_TRUE(whole) << text << ": " << err(whole.error());
    const uint64_t bytes = replyBytes(*whole);
    auto fits = f_.engine().queryDocs(kStore, text, bytes);
    ASSERT_TRUE(fits) << text << ": " << err(fits.error());
    EXPECT_EQ(keysOf(*fits), keysOf(*whole)) << text;
    EXPECT_EQ(replyBytes(*fits), bytes) << text;
    auto over = f_.engine().queryDocs(kStore, text, bytes - 1);
    ASSERT_FALSE(over) << text;
    EXPECT_EQ(over.error(), Error::ReplyTooLarge) << text;
  }
  // A projection that leaves little of large documents fits a bound their
  // whole bytes would pass.
  auto small = f_.engine().queryDocs(kStore, R"({"select":["age"]})", 1000);
  ASSERT_TRUE(small) << err(small.error());
  EXPECT_EQ(small->size(), 9u);

  // Scans and ranges by key, and an aggregation's document, alike.
  const Key first = 0;
  const Key last = ~Key{0};
  auto scanned = f_.engine().scanDocs(first, last, 100, 0);
  ASSERT_TRUE(scanned);
  const uint64_t scan_bytes = replyBytes(*scanned);
  using Walk = std::function<utils::Result<std::vector<DocEntry>>(uint64_t)>;
  for (const Walk& walk : {Walk([&](uint64_t max) { return f_.engine().scanDocs(first, last, 100, 0, max); }),
                           Walk([&](uint64_t max) { return f_.engine().rangeQuery(first, last, max); })}) {
    auto fits = walk(scan_bytes);
    ASSERT_TRUE(fits);
    EXPECT_EQ(keysOf(*fits), keysOf(*scanned));
    auto over = walk(scan_bytes - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), Error::ReplyTooLarge);
  }
  // An aggregation's groups also count what they hold in memory, which is
  // more than their share of the document: a bound with room for that
  // gives the whole document, one below the document's size never does.
  const char* agg = R"({"group_by":["city","name"],"aggregate":{"n":{"$count":1}}})";
  auto whole = f_.engine().aggregateDocs(kStore, agg);
  ASSERT_TRUE(whole) << err(whole.error());
  auto fits = f_.engine().aggregateDocs(kStore, agg, 64 * 1024);
  ASSERT_TRUE(fits) << err(fits.error());
  EXPECT_EQ(*fits, *whole);
  auto over = f_.engine().aggregateDocs(kStore, agg, whole->size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::ReplyTooLarge);
}

TEST_F(SortTest, SortOnFieldWithoutIndexIsRefused) {
  for (const char* text :
       {R"({"sort":{"name":1}})", R"({"filter":{"age":999},"sort":{"name":-1}})",
        R"({"sort":{"age":1,"name":1}})", R"({"orderBy":{"field":"name"},"limit":1})"}) {
    auto got = f_.query(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), Error::NoIndexOnField) << text;
  }
}

// An index the catalog lists but the store has not open fails its lookup:
// the query answers from a full scan, still sorted, paged and projected,
// while a count reports the failure.
TEST_F(SortTest, FailedLookupFallsBackToScanButCountFails) {
  {
    std::unique_lock lock(f_.engine().dbMutex());
    ASSERT_TRUE(f_.engine().db().removeSecondaryIndex(std::string(kStore) + ".by_city"));
  }
  auto got = f_.query(
      R"({"filter":{"city":"a"},"sort":{"age":-1},"limit":2,"offset":1,"select":["name"]})");
  ASSERT_TRUE(got) << err(got.error());
  EXPECT_EQ(namesOf(*got), (std::vector<std::string>{"n0", "n2"}));
  for (const DocEntry& e : *got) EXPECT_EQ(fieldNames(e.value), std::vector<std::string>{"name"});

  auto unsorted = f_.query(R"({"filter":{"city":"b"},"limit":2})");
  ASSERT_TRUE(unsorted);
  EXPECT_EQ(unsorted->size(), 2u);

  auto n = f_.count(R"({"filter":{"city":"a"}})");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), Error::IndexNotFound);

  auto agg = f_.engine().aggregateDocs(kStore,
                                       R"({"filter":{"city":"a"},"aggregate":{"n":{"$count":1}}})");
  ASSERT_TRUE(agg) << err(agg.error());
  auto group = groupAt(*agg, 0);
  ASSERT_TRUE(group);
  auto values = group->getDocument("values").value().value();
  EXPECT_EQ(values.getInt64("n").value(), 4);
}

// A String index keeps the first 256 bytes of a string, zero-padded, so
// strings equal there, or up to trailing zero bytes, share one entry value
// and the index lists them by key. Sorted answers still follow the values,
// with a run of such strings split between the memtable and the index, and
// every page is the matching slice of the whole answer.
TEST(QueryExecutor, StringsSharingAnIndexEntrySortByValue) {
  using Names = std::vector<std::string>;
  const std::string p(256, 'p');
  const std::string z("\0", 1);
  // Stored in this order; names say where each sorts ascending.
  const std::pair<std::string, int64_t> values[] = {
      {p + "b", 1},    {p + "a", 2},     {"a" + z, 1}, {"a", 2},
      {"a" + z + z, 3}, {"a", 4},        {"a" + z, 5}, {p, 3},
  };
  const char* names[] = {"pb", "pa", "az1", "a2", "azz", "a4", "az5", "p"};
  Fixture f;
  ASSERT_TRUE(f.engine().createStore(kStore, std::nullopt));
  f.createIndex("by_s", "s", FT::String);
  f.createIndex("by_t", "t", FT::I64);
  auto insert = [&](size_t i) {
    bson::BsonDocument d;
    (void)d.putString("s", values[i].first);
    (void)d.putInt64("t", values[i].second);
    (void)d.putString("name", names[i]);
    f.insert(d.release());
  };
  const Names up = {"a2", "a4", "az1", "az5", "azz", "p", "pa", "pb"};
  const Names down = {"pb", "pa", "p", "azz", "az5", "az1", "a4", "a2"};
  const std::pair<std::string, Names> queries[] = {
      {R"({"sort":{"s":1}})", up},
      {R"({"sort":{"s":-1}})", down},
      {R"({"sort":{"s":1},"limit":3})", {"a2", "a4", "az1"}},
      {R"({"sort":{"s":1},"offset":2,"limit":3})", {"az1", "az5", "azz"}},
      {R"({"sort":{"s":-1},"offset":1,"limit":2})", {"pa", "p"}},
      {R"({"filter":{"t":{"$gte":1}},"sort":{"s":1},"offset":5})", {"p", "pa", "pb"}},
      {R"({"filter":{"t":{"$gte":1}},"sort":{"s":-1},"limit":4})", {"pb", "pa", "p", "azz"}},
      {R"({"filter":{"s":{"$startsWith":"p"}},"sort":{"s":1,"t":1}})", {"p", "pa", "pb"}},
      {R"({"filter":{"s":{"$startsWith":"p"}},"sort":{"s":1,"t":1},"limit":1})", {"p"}},
      {R"({"filter":{"s":{"$startsWith":"p"}},"sort":{"s":-1,"t":1},"limit":1})", {"pb"}},
      {R"({"sort":{"s":1,"t":-1},"offset":1,"limit":3})", {"a2", "az5", "az1"}},
      {R"({"sort":{"s":-1,"t":1},"offset":4,"limit":3})", {"az1", "az5", "a2"}},
  };
  // Half flushed, half in the memtable; then all flushed; then reopened.
  for (size_t i = 0; i < std::size(values); ++i) {
    if (i == std::size(values) / 2) f.flush();
    insert(i);
  }
  for (const char* stage : {"mixed", "flushed", "reopened"}) {
    if (std::string_view(stage) == "flushed") f.flush();
    if (std::string_view(stage) == "reopened") f.reopen();
    for (const auto& [text, want] : queries) {
      auto got = f.query(text);
      ASSERT_TRUE(got) << stage << " " << text << ": " << err(got.error());
      EXPECT_EQ(namesOf(*got), want) << stage << " " << text;
    }
  }
}

// A run of documents sharing a String index entry is read whole (any of
// them may hold the greatest value), but a limited walk keeps no more of it
// than its page can still take: twice offset + limit at most, not the run.
// Its pages are the slices of the unlimited answer, in both directions,
// with conditions and with documents still in the memtable. So with the
// long run of documents lacking a sort key ("rank"), which follows the
// others.
TEST(QueryExecutor, LongRunsOfOneIndexEntryAreHeldToThePage) {
  const std::string z("\0", 1);
  const std::string p(256, 'p');
  Fixture f;
  ASSERT_TRUE(f.engine().createStore(kStore, std::nullopt));
  f.createIndex("by_status", "status", FT::String);
  f.createIndex("by_long", "long", FT::String);
  f.createIndex("by_rank", "rank", FT::I64);
  auto add = [&](int i) {
    bson::BsonDocument d;
    // A few share the entry of "active" but sort after it.
    (void)d.putString("status", i % 97 == 5 ? "active" + z : "active");
    // Long strings alike in their first 256 bytes, none the entry's least.
    (void)d.putString("long", p + static_cast<char>('a' + i * 7 % 26));
    (void)d.putBool("odd", i % 2 == 1);
    if (i % 50 == 0 || i % 50 == 27) (void)d.putInt64("rank", i / 50 % 7);
    (void)d.putString("name", std::to_string(i));
    f.insert(d.release());
  };
  constexpr int kStored = 600;
  for (int i = 0; i < kStored; ++i) add(i);
  f.flush();
  for (int i = kStored; i < kStored + 20; ++i) add(i);  // left in the memtable

  const char* sorts[] = {R"("sort":{"status":-1})",      R"("sort":{"status":1})",
                         R"("sort":{"long":-1})",        R"("sort":{"long":1})",
                         R"("sort":{"rank":1})",         R"("sort":{"rank":-1})",
                         R"("sort":{"rank":1,"long":-1})", R"("sort":{"rank":-1,"long":1})"};
  const char* filters[] = {"", R"("filter":{"odd":{"$ne":false}},)"};
  const std::pair<uint32_t, uint32_t> pages[] = {{0, 10}, {7, 5},  {0, 1},
                                                 {3, 0},  {20, 5}, {605, 30}};
  for (const char* sort : sorts) {
    for (const char* filter : filters) {
      const std::string base = std::string("{") + filter + sort;
      auto whole = f.query(base + "}");
      ASSERT_TRUE(whole) << base;
      const std::vector<std::string> names = namesOf(*whole);
      EXPECT_EQ(names.size(), *filter == '\0' ? kStored + 20u : (kStored + 20u) / 2) << base;
      (void)query::query_executor::takeHeldRunPeakForTesting();
      for (const auto& [offset, limit] : pages) {
        const std::string text = base + R"(,"offset":)" + std::to_string(offset) +
                                 R"(,"limit":)" + std::to_string(limit) + "}";
        auto page = f.query(text);
        ASSERT_TRUE(page) << text;
        const size_t start = std::min<size_t>(offset, names.size());
        const size_t end = std::min<size_t>(start + limit, names.size());
        EXPECT_EQ(namesOf(*page), std::vector<std::string>(names.begin() + start,
                                                           names.begin() + end))
            << text;
        EXPECT_LE(query::query_executor::takeHeldRunPeakForTesting(),
                  2 * std::max<uint32_t>(offset + limit, 1))
            << text;
      }
    }
  }
  // The entry's greater strings lead a descending answer.
  auto first = f.query(R"({"sort":{"status":-1},"limit":1})");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(stringField(first->front().value, "status"), "active" + z);
}

// A descending sort filtered through the index of another field sorts every
// match, also those whose sorted field holds no value a sort orders (null, a
// document): they go last, as those lacking the field do, and never move
// the others out of order.
TEST(QueryExecutor, ValuesNoSortOrdersGoLast) {
  Fixture f;
  ASSERT_TRUE(f.engine().createStore(kStore, std::nullopt));
  f.createIndex("by_age", "age");
  f.createIndex("by_city", "city", FT::String);
  auto add = [&](const char* name, std::optional<int64_t> age, bool null_age) {
    bson::BsonDocument d;
    if (age) (void)d.putInt64("age", *age);
    if (null_age) (void)d.putNull("age");
    (void)d.putString("city", "a");
    (void)d.putString("name", name);
    f.insert(d.release());
  };
  add("null1", std::nullopt, true);
  add("n9", 9, false);
  add("null2", std::nullopt, true);
  add("n12", 12, false);
  add("none", std::nullopt, false);
  add("n3", 3, false);
  for (const char* stage : {"unflushed", "flushed"}) {
    if (std::string_view(stage) == "flushed") f.flush();
    auto got = f.query(R"({"filter":{"city":"a"},"sort":{"age":-1}})");
    ASSERT_TRUE(got) << stage;
    const std::vector<std::string> names = namesOf(*got);
    ASSERT_EQ(names.size(), 6u) << stage;
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"n12", "n9", "n3"}))
        << stage;
    auto page = f.query(R"({"filter":{"city":"a"},"sort":{"age":-1},"offset":1,"limit":2})");
    ASSERT_TRUE(page) << stage;
    EXPECT_EQ(namesOf(*page), (std::vector<std::string>{"n9", "n3"})) << stage;
  }
}

// ---- ordered queries over unflushed and flushed documents --------------------------

// Each setup ends with the same current documents, a 10, b 20, c 30, d 40
// (cities a, b, a, b) and e without an age, reached through different
// mixes of flushed and unflushed writes. Every query answers the same
// whatever the mix: each document once, where its newest version sorts.
TEST(QueryExecutor, OrderedAndKeyPagedQueriesSeeUnflushedWrites) {
  using Names = std::vector<std::string>;
  struct Setup {
    const char* name;
    std::function<void(Fixture&)> run;
  };
  auto doc = [](const char* name, std::optional<int64_t> age) {
    const std::string n(name);
    return person(age, n == "b" || n == "d" ? "b" : "a", n);
  };
  auto insertAll = [&](Fixture& f) {
    f.insert(doc("a", 10));
    f.insert(doc("b", 20));
    f.insert(doc("c", 30));
    f.insert(doc("d", 40));
    f.insert(doc("e", std::nullopt));
  };
  const Setup setups[] = {
      {"unflushed only", insertAll},
      {"flushed only",
       [&](Fixture& f) {
         insertAll(f);
         f.flush();
       }},
      {"both",
       [&](Fixture& f) {
         f.insert(doc("c", 30));
         f.insert(doc("a", 10));
         f.flush();
         f.insert(doc("d", 40));
         f.insert(doc("e", std::nullopt));
         f.insert(doc("b", 20));
       }},
      {"updates move flushed documents",
       [&](Fixture& f) {
         const Key b = f.insert(doc("b", 50));
         f.insert(doc("a", 10));
         const Key d = f.insert(doc("d", 5));
         f.insert(doc("c", 30));
         const Key e = f.insert(doc("e", 35));
         f.flush();
         f.update(b, doc("b", 20));
         f.update(d, doc("d", 40));
         f.update(e, doc("e", std::nullopt));
       }},
      {"deletes hide flushed and unflushed documents",
       [&](Fixture& f) {
         const Key x = f.insert(doc("x", 25));
         insertAll(f);
         f.flush();
         const Key y = f.insert(doc("y", 15));
         f.remove(x);
         f.remove(y);
       }},
  };
  // e, without an age, comes last wherever a query lets it match.
  const std::pair<const char*, Names> queries[] = {
      {R"({"sort":{"age":1}})", {"a", "b", "c", "d", "e"}},
      {R"({"orderBy":{"field":"age","direction":"desc"}})", {"d", "c", "b", "a", "e"}},
      {R"({"filter":{"age":{"$gt":15}},"sort":{"age":1}})", {"b", "c", "d"}},
      {R"({"filter":{"age":{"$lt":35}},"sort":{"age":-1}})", {"c", "b", "a"}},
      {R"({"sort":{"age":1},"limit":2})", {"a", "b"}},
      {R"({"sort":{"age":1},"offset":2,"limit":2})", {"c", "d"}},
      {R"({"sort":{"age":-1},"offset":1,"limit":2})", {"c", "b"}},
      {R"({"sort":{"age":1},"offset":3})", {"d", "e"}},
      {R"({"sort":{"age":-1},"offset":4,"limit":3})", {"e"}},
      {R"({"filter":{"city":"a"},"sort":{"age":1},"offset":1})", {"c", "e"}},
      {R"({"filter":{"age":{"$exists":false}},"sort":{"age":1}})", {"e"}},
      {R"({"sort":{"age":1,"city":-1},"limit":3})", {"a", "b", "c"}},
      {R"({"sort":{"age":-1,"city":1},"offset":2})", {"b", "a", "e"}},
      {R"({"sort":{"age":1,"city":1},"offset":4,"limit":1})", {"e"}},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    Fixture f;
    ASSERT_TRUE(f.engine().createStore(kStore, std::nullopt));
    f.createIndex("by_age", "age");
    f.createIndex("by_city", "city", FT::String);
    setup.run(f);
    for (const auto& [text, want] : queries) {
      auto got = f.query(text);
      ASSERT_TRUE(got) << text << ": " << err(got.error());
      EXPECT_EQ(namesOf(*got), want) << text;
    }
    // A projection reaches the documents placed after the walk too.
    for (const char* text : {R"({"sort":{"age":1},"projection":["name"]})",
                             R"({"sort":{"age":-1},"offset":3,"projection":["name"]})"}) {
      auto got = f.query(text);
      ASSERT_TRUE(got) << text << ": " << err(got.error());
      ASSERT_FALSE(got->empty()) << text;
      EXPECT_EQ(namesOf(*got).back(), "e") << text;
      for (const DocEntry& e : *got) EXPECT_FALSE(stringField(e.value, "city")) << text;
    }

    // Paging by the last returned sort value, and by the last returned
    // key, meets every document once.
    Names by_value;
    int64_t last_age = 0;
    for (int page = 0; page < 10; ++page) {
      auto got = f.query(R"({"filter":{"age":{"$gt":)" + std::to_string(last_age) +
                         R"(}},"sort":{"age":1},"limit":1})");
      ASSERT_TRUE(got) << err(got.error());
      if (got->empty()) break;
      by_value.push_back(namesOf(*got)[0]);
      last_age = intField(got->back().value, "age").value_or(0);
    }
    EXPECT_EQ(by_value, (Names{"a", "b", "c", "d"}));
    Names by_key;
    std::string after;
    for (int page = 0; page < 10; ++page) {
      auto got = f.query(after.empty() ? R"({"limit":2})"
                                       : R"({"limit":2,"after":")" + after + R"("})");
      ASSERT_TRUE(got) << err(got.error());
      if (got->empty()) break;
      for (const std::string& name : namesOf(*got)) by_key.push_back(name);
      after = engine::dispatch::keyText(got->back().key);
    }
    std::sort(by_key.begin(), by_key.end());
    EXPECT_EQ(by_key, (Names{"a", "b", "c", "d", "e"}));
  }
}

// ---- unsorted paging ---------------------------------------------------------------

// The full scan answers in key order wherever the documents sit, paging
// across the memtable and the primary index; "after" resumes behind a key.
TEST(QueryExecutor, FullScanPagesAcrossMemtableAndIndex) {
  Fixture f;
  std::vector<Key> flushed, fresh;
  for (int i = 0; i < 3; ++i) flushed.push_back(f.insert(person(i, "a", "p" + std::to_string(i))));
  f.flush();
  for (int i = 0; i < 3; ++i) fresh.push_back(f.insert(person(i, "a", "m" + std::to_string(i))));
  f.remove(flushed[0]);

  using Names = std::vector<std::string>;
  const std::string after = engine::dispatch::keyText(flushed[1]);
  const std::pair<std::string, Names> cases[] = {
      {R"({})", {"p1", "p2", "m0", "m1", "m2"}},
      {R"({"limit":2,"offset":2})", {"m0", "m1"}},
      {R"({"offset":3})", {"m1", "m2"}},
      {R"({"offset":4,"limit":5})", {"m2"}},
      {R"({"limit":0})", {}},
      {R"({"filter":{"age":{"$gte":1}},"offset":1,"limit":2})", {"p2", "m1"}},
      {R"({"after":")" + after + R"("})", {"p2", "m0", "m1", "m2"}},
  };
  for (const auto& [text, want] : cases) {
    auto got = f.query(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(namesOf(*got), want) << text;
  }
}

// ---- counting ------------------------------------------------------------------

TEST(QueryExecutor, CountEqualsNumberOfResults) {
  Fixture f;
  std::vector<Key> keys;
  for (int i = 0; i < 40; ++i) {
    keys.push_back(f.insert(person(i * 5, i % 2 == 0 ? "a" : "b", "n" + std::to_string(i))));
  }
  f.createIndex("by_age", "age");
  f.createIndex("by_city", "city", FT::String);
  // Unflushed changes: updated after the flush, deleted, and new.
  for (int i = 0; i < 40; i += 7) f.update(keys[i], person(i * 5 + 1, "c", "u"));
  for (int i = 3; i < 40; i += 11) f.remove(keys[i]);
  for (int i = 0; i < 5; ++i) f.insert(person(1000 + i, "a", "new"));

  for (const char* text : {
           R"({})",
           R"({"filter":{"age":{"$gte":50}}})",
           R"({"filter":{"age":{"$gte":50,"$lt":120}}})",
           R"({"filter":{"age":{"$gte":10,"$ne":20}}})",
           R"({"filter":{"age":{"$gte":50},"city":{"$ne":"a"}}})",
           R"({"filter":{"city":"a"}})",
           R"({"filter":{"city":{"$in":["a","c"]}}})",
           R"({"filter":{"$or":[{"city":"c"},{"age":{"$lt":20}}]}})",
           R"({"filter":{"age":{"$gte":0},"$or":[{"city":"c"},{"name":"new"}]}})",
           R"({"filter":{"name":{"$regex":"^n1"}}})",
           R"({"filter":{"nothing":{"$exists":true}}})",
           R"({"limit":7})",
           R"({"offset":40})",
           R"({"filter":{"city":"b"},"offset":3,"limit":4})",
       }) {
    auto docs = f.query(text);
    ASSERT_TRUE(docs) << text << ": " << err(docs.error());
    auto n = f.count(text);
    ASSERT_TRUE(n) << text << ": " << err(n.error());
    EXPECT_EQ(*n, docs->size()) << text;
  }
  auto all = f.count("{}");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 40u - 4 + 5);
  auto capped = f.count(R"({"limit":2})");
  auto past = f.count(R"({"offset":70})");
  ASSERT_TRUE(capped && past);
  EXPECT_EQ(*capped, 2u);
  EXPECT_EQ(*past, 0u);
}

// A String index keeps the first 256 bytes of each string, so strings that
// share them share an entry: the index's keys alone cannot answer for them.
TEST(QueryExecutor, CountReadsDocumentsWhenIndexCannotTellValuesApart) {
  Fixture f;
  const std::string common(300, 'x');
  f.insert(person(1, common + "1"));
  f.insert(person(2, common + "2"));
  f.insert(person(3, "short"));
  f.createIndex("by_city", "city", FT::String);
  for (const std::string& text : {R"({"filter":{"city":")" + common + R"(1"}})",
                                  R"({"filter":{"city":{"$in":[")" + common + R"(2","short"]}}})",
                                  std::string(R"({"filter":{"city":"short"}})")}) {
    auto docs = f.query(text);
    auto n = f.count(text);
    ASSERT_TRUE(docs && n);
    EXPECT_EQ(*n, docs->size());
  }
  auto one = f.count(R"({"filter":{"city":")" + common + R"(1"}})");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1u);
}

TEST(QueryExecutor, CountErrors) {
  Fixture f;
  f.insert(person(1, "a"));
  f.createIndex("by_city", "city", FT::String);
  struct Case {
    std::string_view store;
    const char* text;
    Error count;
    bool query_ok;  // the same query without counting
  };
  const Case cases[] = {
      {"nostore", "{}", Error::StoreNotFound, false},
      // The query scans instead; a count never does.
      {kStore, R"({"filter":{"age":1}})", Error::NoIndexOnField, true},
      {kStore, R"({"filter":{"city":{"$gt":"a"}}})", Error::InvalidFieldType, false},
  };
  for (const Case& c : cases) {
    auto n = f.engine().countDocs(c.store, c.text);
    ASSERT_FALSE(n) << c.text;
    EXPECT_EQ(n.error(), c.count) << c.text;
    auto docs = f.engine().queryDocs(c.store, c.text);
    EXPECT_EQ(docs.has_value(), c.query_ok) << c.text;
  }
  // An equality makes the range a mere filter: no error.
  auto n = f.count(R"({"filter":{"city":{"$gt":"0","$eq":"a"}}})");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
}

// ---- aggregation and the empty store ------------------------------------------------

// "key{city} n sum avg min max" per group, in the result's order.
std::vector<std::string> describeGroups(const std::string& result) {
  std::vector<std::string> out;
  for (size_t i = 0;; ++i) {
    auto g = groupAt(result, i);
    if (!g) break;
    auto key = g->getDocument("key").value().value();
    auto values = g->getDocument("values").value().value();
    auto num = [&](const char* name) {
      auto v = values.getField(name).value();
      const double* d = v ? v->getIf<double>() : nullptr;
      return d ? std::to_string(*d) : std::string("null");
    };
    out.push_back(std::string(key.getString("city").value().value_or("?")) + " " +
                  std::to_string(values.getInt64("n").value().value_or(-1)) + " " + num("sum") +
                  " " + num("avg") + " " + num("lo") + " " + num("hi"));
  }
  auto doc = bson::BsonDocument::init(result).value();
  EXPECT_EQ(doc.getInt32("total_groups").value(), static_cast<int32_t>(out.size()));
  return out;
}

TEST(QueryExecutor, AggregationGroupsEveryCurrentDocumentOnce) {
  Fixture f;
  const Key a10 = f.insert(person(10, "a"));
  f.insert(person(20, "a"));
  const Key b5 = f.insert(person(5, "b"));
  f.insert(person(7, "b"));
  f.flush();
  f.update(a10, person(40, "a"));  // newer version in the memtable
  f.remove(b5);                    // flushed version still in the index
  f.insert(person(1, "c"));
  f.insert(person(3, "c"));
  const char* specs =
      R"("aggregate":{"n":{"$count":1},"sum":{"$sum":"age"},"avg":{"$avg":"age"},)"
      R"("lo":{"$min":"age"},"hi":{"$max":"age"}},"group_by":["city"],"sort":{"city":1})";

  auto all = f.engine().aggregateDocs(kStore, std::string("{") + specs + "}");
  ASSERT_TRUE(all) << err(all.error());
  EXPECT_EQ(describeGroups(*all),
            (std::vector<std::string>{"a 2 60.000000 30.000000 20.000000 40.000000",
                                      "b 1 7.000000 7.000000 7.000000 7.000000",
                                      "c 2 4.000000 2.000000 1.000000 3.000000"}));

  const std::string filtered = std::string(R"({"filter":{"age":{"$gte":5}},)") + specs + "}";
  auto unindexed = f.engine().aggregateDocs(kStore, filtered);
  ASSERT_FALSE(unindexed);
  EXPECT_EQ(unindexed.error(), Error::NoIndexOnField);
  f.createIndex("by_age", "age");
  f.update(a10, person(41, "a"));
  auto indexed = f.engine().aggregateDocs(kStore, filtered);
  ASSERT_TRUE(indexed) << err(indexed.error());
  EXPECT_EQ(describeGroups(*indexed),
            (std::vector<std::string>{"a 2 61.000000 30.500000 20.000000 41.000000",
                                      "b 1 7.000000 7.000000 7.000000 7.000000"}));
}

TEST(QueryExecutor, EmptyStore) {
  Fixture f;
  ASSERT_TRUE(f.engine().createStore(kStore, std::nullopt));
  auto docs = f.query(R"({"filter":{"age":{"$gt":1}},"limit":5})");
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->empty());
  auto n = f.count("{}");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  bson::BsonDocument expected;
  ASSERT_TRUE(expected.putArray("groups", bson::BsonArray()));
  ASSERT_TRUE(expected.putInt32("total_groups", 0));
  for (const char* text : {R"({"aggregate":{"n":{"$count":1}}})",
                           R"({"aggregate":{"n":{"$count":1}},"group_by":["city"]})"}) {
    auto agg = f.engine().aggregateDocs(kStore, text);
    ASSERT_TRUE(agg) << err(agg.error());
    EXPECT_EQ(*agg, expected.data()) << text;
  }

  for (auto missing : {f.engine().queryDocs("nostore", "{}").error(),
                       f.engine().aggregateDocs("nostore", "{}").error()}) {
    EXPECT_EQ(missing, Error::StoreNotFound);
  }
}

}  // namespace
}  // namespace executor_test
