// A secondary index must never change an answer: counts taken from its keys
// equal the matching documents, and no document that matches leaves an
// indexed answer when a flush moves it into the index, because a value the
// index cannot hold is refused at the write.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "db/src/query/query_executor.h"
#include "db/src/query/query_helpers.h"
#include "db/tests/executor/executor_util.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"

namespace executor_test::index_fit {
namespace {

using FT = proto::operation::FieldType;
using utils::Error;

const char* err(Error e) { return utils::log::errorText(e); }

// One BSON value of the kinds the tests store; Null stands for null, and
// Missing for no value at all (the field is left out).
struct Null {};
struct Missing {};
using Stored = std::variant<int32_t, int64_t, double, std::string, bool, Null, Missing>;

void putValue(bson::BsonDocument& d, std::string_view name, const Stored& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int32_t>) (void)d.putInt32(name, x);
        if constexpr (std::is_same_v<T, int64_t>) (void)d.putInt64(name, x);
        if constexpr (std::is_same_v<T, double>) (void)d.putDouble(name, x);
        if constexpr (std::is_same_v<T, std::string>) (void)d.putString(name, x);
        if constexpr (std::is_same_v<T, bool>) (void)d.putBool(name, x);
        if constexpr (std::is_same_v<T, Null>) (void)d.putNull(name);
      },
      v);
}

// {"v": value, "k": tag}
std::string tagged(const Stored& value, int32_t tag) {
  bson::BsonDocument d;
  putValue(d, "v", value);
  (void)d.putInt32("k", tag);
  return d.release();
}

std::string describe(const Stored& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int32_t>) return "int32 " + std::to_string(x);
        if constexpr (std::is_same_v<T, int64_t>) return "int64 " + std::to_string(x);
        if constexpr (std::is_same_v<T, double>) return "double " + std::to_string(x);
        if constexpr (std::is_same_v<T, std::string>) return "string[" + std::to_string(x.size()) + "]";
        if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        if constexpr (std::is_same_v<T, Missing>) return "missing";
        return "null";
      },
      v);
}

// The "k" tags of a query's answer, as a set.
std::multiset<int32_t> tagsOf(const std::vector<DocEntry>& docs) {
  std::multiset<int32_t> out;
  for (const DocEntry& e : docs) {
    auto d = bson::BsonDocument::init(e.value);
    auto k = d ? d->getInt32("k") : utils::Result<std::optional<int32_t>>(std::nullopt);
    out.insert(k && *k ? **k : -1);
  }
  return out;
}

// The count and the sum of "k" an aggregation answers (0 and 0 without a
// group).
std::pair<int64_t, double> aggregateOf(const std::string& result) {
  auto doc = bson::BsonDocument::init(result).value();
  auto groups = doc.getField("groups").value();
  if (!groups || !groups->getIf<bson::BsonArray>()) return {0, 0};
  auto g = groups->getIf<bson::BsonArray>()->get(0).value();
  if (!g || !g->getIf<bson::BsonDocument>()) return {0, 0};
  auto values = g->getIf<bson::BsonDocument>()->getDocument("values").value().value();
  const int64_t n = values.getInt64("n").value().value_or(-1);
  auto s = values.getField("s").value();
  const double* sum = s ? s->getIf<double>() : nullptr;
  return {n, sum ? *sum : 0};
}

// ---- counts ------------------------------------------------------------------------

// Values an index keeps under one key with others, or keys no range matches:
// counting keys would count documents the query does not return.
TEST(IndexFit, CountsFromTheIndexEqualTheQuery) {
  Fixture f;
  ASSERT_TRUE(f.engine().createStore(kStore, std::nullopt));
  f.createIndex("t", "t", FT::Boolean);
  f.createIndex("b", "b", FT::F64);
  f.createIndex("s", "s", FT::String);
  f.createIndex("i", "i", FT::I64);
  auto add = [&](bool t, double b, std::string s, int64_t i) {
    bson::BsonDocument d;
    (void)d.putBool("t", t);
    (void)d.putDouble("b", b);
    (void)d.putString("s", s);
    (void)d.putInt64("i", i);
    f.insert(d.release());
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr int64_t kBig = (int64_t{1} << 60) + 1;
  add(true, nan, std::string("a\0", 2), kBig);
  add(false, 1.0, "a", 7);
  add(true, -nan, "b", kBig + 2);
  const char* filters[] = {
      R"({"t":{"$gte":true}})",        R"({"t":{"$lt":true}})",
      R"({"t":true})",                 R"({"t":{"$in":[false]}})",
      R"({"b":{"$gt":0}})",            R"({"b":{"$lt":5}})",
      R"({"b":{"$gte":-1e308}})",      R"({"b":{"$between":[0,2]}})",
      R"({"s":"a"})",                  R"({"s":{"$in":["a","b"]}})",
      R"({"i":1152921504606846976})",  R"({"i":1152921504606846976.0})",
      R"({"i":{"$gt":1152921504606846977}})",
      R"({"i":{"$lte":1152921504606846976.0}})",
      R"({"b":9007199254740993})",     R"({"b":{"$gt":9007199254740993}})",
  };
  for (const char* stage : {"unflushed", "flushed", "restarted"}) {
    if (std::string_view(stage) == "flushed") f.flush();
    if (std::string_view(stage) == "restarted") f.reopen();
    for (const char* filter : filters) {
      const std::string text = std::string(R"({"filter":)") + filter + "}";
      auto docs = f.query(text);
      auto n = f.count(text);
      ASSERT_TRUE(docs && n) << stage << " " << text;
      EXPECT_EQ(*n, docs->size()) << stage << " " << text;
    }
  }
  // The repro's own figures.
  EXPECT_EQ(f.count(R"({"filter":{"t":{"$gte":true}},"count":true})").value_or(99), 0u);
  EXPECT_EQ(f.count(R"({"filter":{"b":{"$gt":0}},"count":true})").value_or(99), 1u);
  EXPECT_EQ(f.count(R"({"filter":{"s":"a"},"count":true})").value_or(99), 1u);
}

// ---- refusals ----------------------------------------------------------------------

std::string priced(const Stored& price) {
  bson::BsonDocument d;
  putValue(d, "price", price);
  return d.release();
}

TEST(IndexFit, WritesAnIndexCannotHoldAreRefusedWithNothingStored) {
  Fixture f;
  ASSERT_TRUE(f.engine().createStore(kStore, std::nullopt));
  f.createIndex("by_price", "price", FT::I64);
  Engine& e = f.engine();
  const std::string ns(kStore);

  auto refused = e.post(ns, priced(5.5), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::TypeMismatch);
  const std::string bad = priced(std::string("cheap"));
  const std::string_view bad_view = bad;
  EXPECT_EQ(e.indexRefusal(ns, {&bad_view, 1}).value_or(""),
            "field 'price' holds a string that index 'people.by_price' of type I64 cannot hold");

  // Held: integers of any kind, an integral double, null, no field at all.
  const Key whole = f.insert(priced(5.0));
  f.insert(priced(int32_t{5}));
  f.insert(priced(Null{}));
  f.insert(priced(int64_t{-3}));

  // An update to a value the index cannot hold leaves the stored version.
  auto put = e.put(ns, whole, bad);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), Error::TypeMismatch);

  // A batch with one such value stores none of its values.
  const std::string good = priced(int32_t{9});
  const std::string_view batch[] = {good, bad, good};
  auto keys = e.postBatch(ns, batch);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), Error::TypeMismatch);
  EXPECT_EQ(e.indexRefusal(ns, batch).value_or(""),
            "field 'price' holds a string that index 'people.by_price' of type I64 cannot hold");

  for (const char* stage : {"unflushed", "flushed", "restarted"}) {
    if (std::string_view(stage) == "flushed") f.flush();
    if (std::string_view(stage) == "restarted") f.reopen();
    auto all = f.query("{}");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 4u) << stage;
    auto five = f.query(R"({"filter":{"price":5}})");
    ASSERT_TRUE(five);
    EXPECT_EQ(five->size(), 2u) << stage;
    EXPECT_EQ(f.count(R"({"filter":{"price":{"$gte":-10}}})").value_or(0), 3u) << stage;
  }
  auto still = f.engine().get(whole);
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, priced(5.0));
}

TEST(IndexFit, IndexOverStoredValuesItCannotHoldIsRefused) {
  Fixture f;
  f.insert(priced(int64_t{4}));
  const Key odd = f.insert(priced(4.5));
  f.insert(priced(true));
  f.flush();
  f.insert(priced(std::string("x")));  // still in the memtable
  std::string why;
  auto created = f.engine().createIndex(std::string(kStore) + ".by_price", "price", FT::I64,
                                        [&](std::string_view text) { why = text; });
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), Error::TypeMismatch);
  EXPECT_NE(why.find("3 stored documents cannot be indexed"), std::string::npos) << why;
  EXPECT_NE(why.find("index 'people.by_price' of type I64"), std::string::npos) << why;
  EXPECT_NE(why.find("field 'price'"), std::string::npos) << why;
  (void)odd;
  // Nothing recorded, nothing open: the field is still unindexed.
  auto listed = f.engine().listCatalog(proto::operation::DocType::Index, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find("by_price"), std::string::npos);
  EXPECT_EQ(f.count(R"({"filter":{"price":4}})").error(), Error::NoIndexOnField);
  // Writes the index would have refused are still taken.
  f.insert(priced(1.25));
  f.reopen();
  auto four = f.query(R"({"filter":{"price":{"$gte":4}}})");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->size(), 2u);
}

// ---- indexed against unindexed -----------------------------------------------------

// Sorted queries over store `ns`, whose index on "v" has type `type` and
// whose "k" is indexed too, against the unsorted answers of the unindexed
// store `plain` holding the same documents: each sorted answer holds every
// document the unsorted one does, those without a value a sort orders
// last, in value order; each limited or skipped answer is the matching
// slice of the unlimited one. An F32 index holds no entries to walk: a
// sort on its field is refused as one on an unindexed field.
void checkSortedPages(Engine& e, const std::string& ns, const std::string& plain, FT type,
                      const std::string& stage) {
  using query::query_helpers::SortSpec;
  struct Sort {
    const char* text;
    std::vector<SortSpec> specs;
  };
  const Sort sorts[] = {
      {R"("sort":{"v":1})", {{"v", true}}},
      {R"("sort":{"v":-1})", {{"v", false}}},
      {R"("sort":{"v":1,"k":-1})", {{"v", true}, {"k", false}}},
      {R"("sort":{"v":-1,"k":1})", {{"v", false}, {"k", true}}},
  };
  // None; one that the index on "k" serves (a descending sort reads
  // through it); one no index serves; conditions on "v" itself that
  // documents without a value there meet, or only those with one.
  const char* filters[] = {"",
                           R"("filter":{"k":{"$gte":3}},)",
                           R"("filter":{"k":{"$ne":4}},)",
                           R"("filter":{"v":{"$exists":true}},)",
                           R"("filter":{"v":{"$exists":false}},)",
                           R"("filter":{"v":{"$ne":"a"}},)"};
  const std::pair<uint32_t, uint32_t> pages[] = {{0, 1}, {0, 2}, {1, 1}, {1, 3}, {2, 2}, {3, 1},
                                                 {4, 5}, {0, 0}, {7, 100}, {9, 4}, {12, 30}};
  for (const Sort& sort : sorts) {
    for (const char* filter : filters) {
      const std::string base = std::string("{") + filter + sort.text;
      const std::string where = stage + " " + ns + " " + base + "}";
      auto whole = e.queryDocs(ns, base + "}");
      if (type == FT::F32) {
        ASSERT_FALSE(whole) << where;
        EXPECT_EQ(whole.error(), Error::NoIndexOnField) << where;
        EXPECT_EQ(query::query_executor::unindexedField(e, ns, base + "}", true), "v") << where;
        continue;
      }
      ASSERT_TRUE(whole) << where << ": " << err(whole.error());
      const std::vector<DocEntry>& w = *whole;
      const std::string unsorted = filter[0] == '\0' ? std::string("{}")
                                                     : "{" + std::string(filter).substr(
                                                                 0, std::strlen(filter) - 1) + "}";
      auto want = e.queryDocs(plain, unsorted);
      ASSERT_TRUE(want) << where;
      EXPECT_EQ(tagsOf(w), tagsOf(*want)) << where;
      for (size_t i = 0; i < w.size(); ++i) {
        for (size_t j = i + 1; j < w.size(); ++j) {
          const bool inverted =
              sort.specs.size() == 1
                  ? query::query_helpers::compareByField(w[j].value, w[i].value, "v",
                                                         sort.specs[0].ascending)
                  : query::query_helpers::compareByMultiFields(w[j].value, w[i].value,
                                                               sort.specs);
          EXPECT_FALSE(inverted) << where << ": tag " << *tagsOf({w[j]}).begin()
                                 << " should come before tag " << *tagsOf({w[i]}).begin();
        }
      }
      const std::vector<Key> whole_keys = keysOf(w);
      for (const auto& [offset, limit] : pages) {
        const std::string text = base + R"(,"offset":)" + std::to_string(offset) +
                                 R"(,"limit":)" + std::to_string(limit) + "}";
        auto page = e.queryDocs(ns, text);
        ASSERT_TRUE(page) << stage << " " << ns << " " << text;
        const size_t start = std::min<size_t>(offset, whole_keys.size());
        const size_t end = std::min<size_t>(start + limit, whole_keys.size());
        EXPECT_EQ(keysOf(*page), std::vector<Key>(whole_keys.begin() + start,
                                                  whole_keys.begin() + end))
            << stage << " " << ns << " " << text;
      }
    }
  }
}

// A document of named values, each field in order.
std::string fields(std::initializer_list<std::pair<const char*, Stored>> values) {
  bson::BsonDocument d;
  for (const auto& [name, value] : values) putValue(d, name, value);
  return d.release();
}

// Sorts where documents lack a sort key or its values mix kinds, read in an
// order that put them out of order while a missing value or a number
// against a string passed as a tie: through the index on "r" (a descending
// sort filtered on another field is sorted after reading), and walking the
// index of the first sort key (a group level on it sorted by the others).
TEST(IndexFit, SortsOrderMissingValuesAndMixedKindsAlike) {
  struct Case {
    const char* query;
    FT v_type;
    std::vector<std::string> docs;  // in "r" order; "t" tags each
    std::vector<int32_t> want;      // the "t" tags in answer order
  };
  const Case cases[] = {
      {R"({"filter":{"r":{"$gte":0}},"sort":{"v":-1,"k":1}})", FT::I64,
       {fields({{"t", 0}, {"r", 0}, {"k", 5}}),
        fields({{"t", 1}, {"r", 1}, {"v", 2}, {"k", 10}}),
        fields({{"t", 2}, {"r", 2}, {"v", 1}, {"k", 0}})},
       {1, 2, 0}},
      {R"({"sort":{"v":1,"k":1}})", FT::I64,
       {fields({{"t", 0}, {"r", 0}, {"v", 1}, {"k", 3}}), fields({{"t", 1}, {"r", 1}, {"v", 1}}),
        fields({{"t", 2}, {"r", 2}, {"v", 1}, {"k", Null{}}}),
        fields({{"t", 3}, {"r", 3}, {"v", 1}, {"k", 1}})},
       {3, 0, 1, 2}},
      // An F32 index holds no entries, so it refuses no kind. It serves
      // no walk, but orders the documents level on the first key, here
      // all lacking it, whether read through "r" or met after a walk of
      // the first key's index.
      {R"({"filter":{"r":{"$gte":0}},"sort":{"k":-1,"v":-1}})", FT::F32,
       {fields({{"t", 0}, {"r", 0}, {"v", 0}}),
        fields({{"t", 1}, {"r", 1}, {"v", std::string("y")}}),
        fields({{"t", 2}, {"r", 2}, {"v", std::string("x")}}),
        fields({{"t", 3}, {"r", 3}, {"v", 1}}), fields({{"t", 4}, {"r", 4}, {"v", true}}),
        fields({{"t", 5}, {"r", 5}})},
       {4, 1, 2, 3, 0, 5}},
      {R"({"sort":{"k":1,"v":-1},"limit":5})", FT::F32,
       {fields({{"t", 0}, {"r", 0}, {"v", 0}}),
        fields({{"t", 1}, {"r", 1}, {"v", std::string("y")}}),
        fields({{"t", 2}, {"r", 2}, {"v", std::string("x")}}),
        fields({{"t", 3}, {"r", 3}, {"v", 1}}), fields({{"t", 4}, {"r", 4}, {"v", true}}),
        fields({{"t", 5}, {"r", 5}})},
       {4, 1, 2, 3, 0}},
      {R"({"filter":{"r":{"$gte":0}},"sort":{"k":-1,"v":-1}})", FT::F32,
       {fields({{"t", 0}, {"r", 0}, {"v", 1}, {"k", 1}}),
        fields({{"t", 1}, {"r", 1}, {"v", std::string("x")}}),
        fields({{"t", 2}, {"r", 2}, {"k", 2}}), fields({{"t", 3}, {"r", 3}, {"v", 1}, {"k", 3}}),
        fields({{"t", 4}, {"r", 4}, {"k", 9}}), fields({{"t", 5}, {"r", 5}, {"v", 2}})},
       {4, 3, 2, 0, 1, 5}},
      {R"({"sort":{"k":1,"v":1}})", FT::F32,
       {fields({{"t", 0}, {"r", 0}, {"v", 1}, {"k", 1}}),
        fields({{"t", 1}, {"r", 1}, {"v", std::string("x")}}),
        fields({{"t", 2}, {"r", 2}, {"k", 2}}), fields({{"t", 3}, {"r", 3}, {"v", 1}, {"k", 3}}),
        fields({{"t", 4}, {"r", 4}, {"k", 9}}), fields({{"t", 5}, {"r", 5}, {"v", 2}})},
       {0, 2, 3, 4, 5, 1}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Fixture f;
    ASSERT_TRUE(f.engine().createStore(kStore, std::nullopt));
    f.createIndex("v", "v", c.v_type);
    f.createIndex("k", "k", FT::I64);
    f.createIndex("r", "r", FT::I64);
    for (const std::string& d : c.docs) f.insert(d);
    for (const char* stage : {"unflushed", "flushed"}) {
      if (std::string_view(stage) == "flushed") f.flush();
      auto got = f.query(c.query);
      ASSERT_TRUE(got) << "case " << i << " " << stage;
      std::vector<int32_t> tags;
      for (const DocEntry& e : *got) {
        tags.push_back(bson::BsonDocument::init(e.value)->getInt32("t").value().value_or(-1));
      }
      EXPECT_EQ(tags, c.want) << "case " << i << " " << stage << " " << c.query;
    }
  }
}

struct Op {
  const char* name;
  bool range;  // a String index refuses ranges
};

// Every index type against every kind of stored value and every operator that
// an index serves: the stored values the index refuses are left out of both
// stores, and the indexed store's query, count and aggregation must equal the
// unindexed store's answer before a flush, after it, and after a restart.
// Its sorted answers follow value order and page exactly, also where an
// index's order and the sort's differ: strings equal in their first 256
// bytes or up to trailing zero bytes, -0.0 and 0, integers that round to one
// double, NaNs, each stored in an order the index does not sort them in.
TEST(IndexFit, IndexedAndUnindexedAnswersAgree) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string p256(256, 'p');
  const std::vector<Stored> stored = {
      Null{},                 int32_t{-1},
      int32_t{0},             int32_t{5},
      int64_t{5},             int64_t{1} << 40,
      (int64_t{1} << 53) + 1, (int64_t{1} << 60) + 1,
      int64_t{1} << 53,       5.0,
      5.5,                    -0.0,
      0x1p53,                 0x1p60,
      nan,                    -inf,
      inf,                    -nan,
      Null{},                 std::string("a"),
      std::string("a\0", 2),  std::string("b\0", 2),
      std::string("b"),       std::string(300, 'c'),
      p256 + "b",             p256 + "a",
      p256,                   true,
      false,                  Null{},
      Missing{},              int32_t{7},
      Missing{},
  };
  // Query values as JSON text.
  const std::vector<std::string> values = {"0",      "5",     "5.0",   "5.5", "-1",
                                           "1099511627776",   "9007199254740993",
                                           "1152921504606846976", "1152921504606846976.0",
                                           "\"a\"",  "\"b\"", "true",  "false"};
  const Op ops[] = {{"$eq", false}, {"$gt", true}, {"$gte", true},
                    {"$lt", true},  {"$lte", true}, {"$in", false}};
  const FT types[] = {FT::I64, FT::I32, FT::U32, FT::U64, FT::F64, FT::Boolean, FT::String, FT::F32};

  // Room for every document unflushed until the test flushes.
  Fixture f(4 << 20);
  std::vector<std::pair<std::string, std::string>> pairs;  // indexed store, plain store
  // Every index first: creating one flushes the memtable.
  for (FT type : types) {
    Engine& e = f.engine();
    const std::string indexed = "ix" + std::to_string(static_cast<int>(type));
    const std::string plain = "px" + std::to_string(static_cast<int>(type));
    ASSERT_TRUE(e.createStore(indexed, std::nullopt));
    ASSERT_TRUE(e.createStore(plain, std::nullopt));
    ASSERT_TRUE(e.createIndex(indexed + ".v", "v", type));
    ASSERT_TRUE(e.createIndex(indexed + ".k", "k", FT::I64));
    pairs.emplace_back(indexed, plain);
  }
  // The keys of each store's documents by tag, indexed store first.
  std::vector<std::map<int32_t, std::pair<Key, Key>>> keys(pairs.size());
  // Posts `values` to both stores of every pair, tagged from `tag` on.
  auto postAll = [&](const std::vector<Stored>& values, int32_t tag) {
    for (size_t t = 0; t < pairs.size(); ++t) {
      const auto& [indexed, plain] = pairs[t];
      Engine& e = f.engine();
      for (size_t i = 0; i < values.size(); ++i) {
        const std::string doc = tagged(values[i], tag + static_cast<int32_t>(i));
        auto key = e.post(indexed, doc, false);
        if (!key) {
          EXPECT_EQ(key.error(), Error::TypeMismatch) << describe(values[i]);
          continue;
        }
        auto plain_key = e.post(plain, doc, false);
        ASSERT_TRUE(plain_key);
        keys[t][tag + static_cast<int32_t>(i)] = {*key, *plain_key};
      }
    }
  };
  postAll(stored, 0);

  auto check = [&](const char* stage) {
    Engine& e = f.engine();
    for (size_t t = 0; t < pairs.size(); ++t) {
      const auto& [indexed, plain] = pairs[t];
      auto all = e.queryDocs(plain, "{}");
      ASSERT_TRUE(all);
      EXPECT_EQ(e.queryDocs(indexed, "{}").value_or(std::vector<DocEntry>{}).size(), all->size());
      for (const Op& op : ops) {
        if (op.range && types[t] == FT::String) continue;
        for (const std::string& v : values) {
          const std::string operand = std::string(op.name) == "$in" ? "[" + v + "]" : v;
          const std::string filter =
              std::string(R"({"filter":{"v":{")") + op.name + R"(":)" + operand + "}}";
          const std::string where = std::string(stage) + " " + indexed + " " + filter;
          auto want = e.queryDocs(plain, filter + "}");
          auto got = e.queryDocs(indexed, filter + "}");
          ASSERT_TRUE(want && got) << where;
          const auto want_tags = tagsOf(*want);
          EXPECT_EQ(tagsOf(*got), want_tags) << where;
          auto n = e.countDocs(indexed, filter + R"(,"count":true})");
          ASSERT_TRUE(n) << where << ": " << err(n.error());
          EXPECT_EQ(*n, want_tags.size()) << where;
          auto agg = e.aggregateDocs(
              indexed, filter + R"(,"aggregate":{"n":{"$count":1},"s":{"$sum":"k"}}})");
          ASSERT_TRUE(agg) << where << ": " << err(agg.error());
          double sum = 0;
          for (int32_t k : want_tags) sum += k;
          const auto [agg_n, agg_sum] = aggregateOf(*agg);
          EXPECT_EQ(agg_n, static_cast<int64_t>(want_tags.size())) << where;
          EXPECT_EQ(agg_sum, sum) << where;
        }
      }
      checkSortedPages(e, indexed, plain, types[t], stage);
    }
  };
  check("unflushed");
  f.flush();
  check("flushed");
  // Unflushed changes over flushed documents: new ones, and flushed ones
  // that lose their value or gain one.
  postAll({Missing{}, Null{}, int32_t{3}, std::string("m"), true}, 100);
  for (size_t t = 0; t < pairs.size(); ++t) {
    Engine& e = f.engine();
    const auto& [indexed, plain] = pairs[t];
    for (auto it = keys[t].begin(); it != keys[t].end() && it->first < 100; ++it) {
      // Every third flushed document is emptied of its value, and a flushed
      // null or missing one takes a number where the index holds numbers.
      const auto [key, plain_key] = it->second;
      std::string doc = tagged(Missing{}, it->first);
      if (it->first % 3 != 0) {
        if (types[t] == FT::String || types[t] == FT::Boolean || types[t] == FT::F32) continue;
        if (stored[it->first].index() < 5) continue;
        doc = tagged(int32_t{6}, it->first);
      }
      ASSERT_TRUE(e.put(indexed, key, doc));
      ASSERT_TRUE(e.put(plain, plain_key, doc));
    }
  }
  check("changed since the flush");
  f.reopen();
  check("restarted");
}

}  // namespace
}  // namespace executor_test::index_fit
