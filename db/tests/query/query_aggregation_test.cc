#include "db/src/query/query_aggregation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/tests/query/doc_util.h"

namespace query::query_aggregation {
namespace {

using query_engine::parseJsonQuery;
using query_test::describeAggregation;
using query_test::doc;

const std::string kTruncated("\x04\x00\x00\x00", 4);

std::string aggregate(const std::string& query, const std::vector<std::string>& docs) {
  ParsedQuery q = parseJsonQuery(query);
  Aggregation agg(q);
  for (const std::string& d : docs) agg.process(d);
  auto bytes = agg.toBson();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? describeAggregation(*bytes) : "";
}

TEST(AggregationTest, NoDocumentsGiveNoGroups) {
  // An empty store, and a store whose documents all fail the filter; with
  // and without a group-by list no "_default" group is made.
  for (const char* q : {R"({"filter": {"a": 1}, "aggregate": {"n": {"$count": 1}}})",
                        R"({"filter": {"a": 1}, "group_by": ["c"], "aggregate": {}})"}) {
    for (bool feed : {false, true}) {
      ParsedQuery parsed = parseJsonQuery(q);
      Aggregation agg(parsed);
      if (feed) agg.process(doc(R"({"a": 2})"));
      auto bytes = agg.toBson();
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(*bytes, doc(R"({"groups": [], "total_groups": 0})")) << q;
    }
  }
}

TEST(AggregationTest, GroupsAndValues) {
  struct Case {
    const char* query;
    std::vector<std::string> docs;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"aggregate": {"n": {"$count": 1}}})",
       {doc("{}"), doc(R"({"a": 1})"), doc(R"({"b": 2})")},
       "key=null values{n=i:3}\ntotal=1"},
      // "$count" counts every document of the group, with or without the
      // named field; a missing group-by field forms the group "null".
      {R"({"group_by": ["city"], "aggregate": {"n": {"$count": "x"}}})",
       {doc(R"({"city": "a", "x": 1})"), doc(R"({"city": "a"})"), doc(R"({"city": "b"})"),
        doc("{}")},
       "key{city=a} values{n=i:2}\nkey{city=b} values{n=i:1}\nkey{city=null} values{n=i:1}\n"
       "total=3"},
      // Nothing numeric: averages, minima and maxima are 0.0.
      {R"({"aggregate": {"a": {"$avg": "v"}, "lo": {"$min": "v"}, "hi": {"$max": "v"},
                         "s": {"$sum": "v"}}})",
       {doc(R"({"v": "abc"})"), doc(R"({"v": null})"), doc("{}"), doc(R"({"v": true})")},
       "key=null values{a=d:0,lo=d:0,hi=d:0,s=d:0}\ntotal=1"},
      // Numeric strings count as numbers, other strings do not.
      {R"({"aggregate": {"s": {"$sum": "v"}, "a": {"$avg": "v"}, "hi": {"$max": "v"}}})",
       {doc(R"({"v": "12.5"})"), doc(R"({"v": "abc"})"), doc(R"({"v": 1})"),
        doc(R"({"v": "-1e1"})"), doc(R"({"v": "nan"})"), doc(R"({"v": {"$i64": 4}})")},
       "key=null values{s=d:7.5,a=d:1.875,hi=d:12.5}\ntotal=1"},
      // Two specs under one name feed one (counting) state twice a document.
      {R"({"aggregate": {"n": {"$count": 1, "$sum": "x"}}})",
       {doc(R"({"x": 5})"), doc(R"({"x": 6})")},
       "key=null values{n=i:4,n=i:4}\ntotal=1"},
      // A "|" inside a value shifts the split of the key document.
      {R"({"group_by": ["a", "b"], "aggregate": {"n": {"$count": 1}}})",
       {doc(R"({"a": "x|y", "b": "z"})")},
       "key{a=x,b=y} values{n=i:1}\ntotal=1"},
      // Filters apply, OR groups included.
      {R"({"filter": {"$or": [{"a": 1}, {"b": 1}]}, "aggregate": {"n": {"$count": 1}}})",
       {doc(R"({"a": 1})"), doc(R"({"b": 1})"), doc(R"({"c": 1})")},
       "key=null values{n=i:2}\ntotal=1"},
      {R"({"filter": {"age": {"$gte": 18}}, "group_by": ["c"],
           "aggregate": {"n": {"$count": 1}, "m": {"$min": "age"}}})",
       {doc(R"({"c": "x", "age": 17})"), doc(R"({"c": "x", "age": 30})"),
        doc(R"({"c": "y", "age": 18.5})")},
       "key{c=x} values{n=i:1,m=d:30}\nkey{c=y} values{n=i:1,m=d:18.5}\ntotal=2"},
      // An unusable document (no conditions to fail) forms its own group.
      {R"({"group_by": ["c"], "aggregate": {"n": {"$count": 1}}})",
       {kTruncated, doc(R"({"c": "q"})")},
       "key{c=_error} values{n=i:1}\nkey{c=q} values{n=i:1}\ntotal=2"},
      {R"({"aggregate": {"n": {"$count": 1}}})", {kTruncated}, "key=null values{n=i:1}\ntotal=1"},
      // An empty group-by list groups everything under an empty key.
      {R"({"group_by": [], "aggregate": {"n": {"$count": 1}}})", {doc("{}"), doc("{}")},
       "key{} values{n=i:2}\ntotal=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(aggregate(c.query, c.docs), c.expected) << c.query;
}

TEST(AggregationTest, GroupKeyText) {
  const std::vector<std::string> k = {"k"};
  struct Case {
    const char* document;
    const char* key;
  };
  const Case cases[] = {
      {R"({"k": {"$i64": 7}})", "7"},
      {R"({"k": -7})", "-7"},
      {R"({"k": 2.5})", "2.5"},
      {R"({"k": 3.0})", "3"},
      {R"({"k": -0.125})", "-0.125"},
      {R"({"k": 1e300})", "0"},  // too long in plain notation
      {R"({"k": 1e20})", "100000000000000000000"},
      {R"({"k": true})", "true"},
      {R"({"k": "a b"})", "a b"},
      {R"({"k": null})", "null"},
      {R"({"k": {"x": 1}})", "null"},
      {R"({"k": [1]})", "null"},
      {R"({"k": {"$datetime": 5}})", "null"},
      {"{}", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(computeGroupKey(doc(c.document), k), c.key) << c.document;
  const std::vector<std::string> two = {"a", "b.c"};
  EXPECT_EQ(computeGroupKey(doc(R"({"a": 1, "b": {"c": "x"}})"), two), "1|x");
  EXPECT_EQ(computeGroupKey(doc("{}"), std::nullopt), "_default");
  EXPECT_EQ(computeGroupKey(kTruncated, std::nullopt), "_default");
  EXPECT_EQ(computeGroupKey(kTruncated, two), "_error");
  EXPECT_EQ(computeGroupKey(doc("{}"), std::vector<std::string>{}), "");
}

// A bound on the result's bytes refuses exactly the results that pass it,
// and a result that fits it is the unbounded one.
TEST(AggregationTest, BoundRefusesOnlyResultsThatPassIt) {
  const std::vector<std::string> docs = {
      doc(R"({"a": "x", "b": 1, "v": 2})"), doc(R"({"a": "yy", "b": 1, "v": 3.5})"),
      doc(R"({"a": "x", "b": 2})"), doc(R"({"b": 3, "v": 1})")};
  for (const char* query : {
           R"({"aggregate": {"n": {"$count": 1}}})",
           R"({"group_by": ["a"], "aggregate": {"n": {"$count": 1}, "s": {"$sum": "v"}}})",
           R"({"group_by": ["a", "b"], "aggregate": {"m": {"$max": "v"}}, "sort": {"b": -1}})",
           R"({"group_by": ["b"], "aggregate": {"n": {"$count": 1}, "lo": {"$min": "v"}}})",
           R"({"group_by": ["a"], "aggregate": {}})",
       }) {
    const ParsedQuery q = parseJsonQuery(query);
    Aggregation whole(q);
    for (const std::string& d : docs) whole.process(d);
    auto bytes = whole.toBson();
    ASSERT_TRUE(bytes) << query;
    for (const size_t max : {bytes->size(), bytes->size() - 1}) {
      Aggregation bounded(q, max);
      for (const std::string& d : docs) bounded.process(d);
      auto result = bounded.toBson();
      if (max == bytes->size()) {
        ASSERT_TRUE(result) << query;
        EXPECT_EQ(*result, *bytes) << query;
      } else {
        ASSERT_FALSE(result) << query;
        EXPECT_EQ(result.error(), utils::Error::ReplyTooLarge) << query;
      }
    }
  }
}

// Groups stop being made once their bytes pass the bound: many documents
// with large distinct keys hold no more groups than the bound has room for.
TEST(AggregationTest, BoundKeepsFewGroups) {
  const ParsedQuery q =
      parseJsonQuery(R"({"group_by": ["k"], "aggregate": {"c": {"$count": "u"}}})");
  constexpr uint64_t kMax = 64 * 1024;
  constexpr size_t kKeySize = 1000;
  Aggregation agg(q, kMax);
  for (int i = 0; i < 5000; ++i) {
    std::string key = std::to_string(i);
    key.resize(kKeySize, 'k');
    agg.process(doc(R"({"k": ")" + key + R"("})"));
  }
  EXPECT_TRUE(agg.overBound());
  EXPECT_LE(agg.groupCount(), kMax / kKeySize);
  auto result = agg.toBson();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), utils::Error::ReplyTooLarge);
}

TEST(AggregationTest, GroupOrder) {
  std::vector<std::string> docs;
  for (const char* k : {R"({"k": 9, "v": 1})", R"({"k": 10, "v": 5})", R"({"k": 2, "v": 3})",
                        R"({"k": 10, "v": 1})"}) {
    docs.push_back(doc(k));
  }
  const std::string base = R"("group_by": ["k"], "aggregate": {"s": {"$sum": "v"}})";
  struct Case {
    std::string sort;
    const char* order;  // the groups' keys in output order
  };
  const Case cases[] = {
      {"", "9,10,2"},                            // first seen
      {R"("sort": {"k": 1})", "2,9,10"},         // numeric parts order as numbers
      {R"("sort": {"k": -1})", "10,9,2"},
      {R"("sort": {"s": -1})", "10,2,9"},        // by the aggregate's value
      {R"("sort": {"s": 1})", "9,2,10"},
      {R"("sort": {"other": 1})", "9,10,2"},     // all equal: order kept
      {R"("orderBy": {"field": "k", "direction": "desc"})", "10,9,2"},
  };
  for (const Case& c : cases) {
    std::string q = "{" + base + (c.sort.empty() ? "" : ", " + c.sort) + "}";
    std::string described = aggregate(q, docs);
    std::string keys;
    size_t pos = 0;
    while ((pos = described.find("key{k=", pos)) != std::string::npos) {
      pos += 6;
      if (!keys.empty()) keys += ",";
      keys += described.substr(pos, described.find('}', pos) - pos);
    }
    EXPECT_EQ(keys, c.order) << q;
  }
  // A part that is not a number makes the comparison byte-wise.
  EXPECT_EQ(aggregate("{" + base + R"(, "sort": {"k": 1}})", {doc(R"({"k": "9a"})"), doc(R"({"k": 10})")}),
            "key{k=10} values{s=d:0}\nkey{k=9a} values{s=d:0}\ntotal=2");
}

// Aggregates over many documents against a straightforward model.
TEST(AggregationTest, MatchesModelOverManyDocuments) {
  struct Model {
    int64_t n = 0;
    double sum = 0;
    int64_t numeric = 0;
    std::optional<double> lo, hi;
  };
  std::mt19937 rng(42);
  std::vector<std::string> order;
  std::map<std::string, Model> model;
  ParsedQuery q = parseJsonQuery(R"({"filter": {"age": {"$gte": 10}}, "group_by": ["city"],
      "aggregate": {"n": {"$count": 1}, "s": {"$sum": "score"}, "a": {"$avg": "score"},
                    "lo": {"$min": "score"}, "hi": {"$max": "score"}}})");
  Aggregation agg(q);
  for (int i = 0; i < 3000; ++i) {
    int city = static_cast<int>(rng() % 7);
    int age = static_cast<int>(rng() % 100);
    int kind = static_cast<int>(rng() % 4);
    int score = static_cast<int>(rng() % 2001) - 1000;
    std::string json = "{\"age\": " + std::to_string(age);
    std::string key = "null";
    if (city < 6) {
      key = std::string(1, static_cast<char>('a' + city));
      json += ", \"city\": \"" + key + "\"";
    }
    std::optional<double> value;
    if (kind == 0) {
      json += ", \"score\": " + std::to_string(score);
      value = score;
    } else if (kind == 1) {
      json += ", \"score\": " + std::to_string(score) + ".5";
      value = score + (score < 0 ? -0.5 : 0.5);
    } else if (kind == 2) {
      json += ", \"score\": \"" + std::to_string(score) + "\"";
      value = score;
    }
    json += "}";
    agg.process(doc(json));
    if (age < 10) continue;
    if (!model.count(key)) order.push_back(key);
    Model& m = model[key];
    ++m.n;
    if (value) {
      m.sum += *value;
      ++m.numeric;
      if (!m.lo || *value < *m.lo) m.lo = value;
      if (!m.hi || *value > *m.hi) m.hi = value;
    }
  }
  std::string expected;
  for (const std::string& key : order) {
    const Model& m = model[key];
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "key{city=%s} values{n=i:%lld,s=d:%.17g,a=d:%.17g,lo=d:%.17g,hi=d:%.17g}\n",
                  key.c_str(), static_cast<long long>(m.n), m.sum,
                  m.numeric ? m.sum / static_cast<double>(m.numeric) : 0.0, m.lo.value_or(0),
                  m.hi.value_or(0));
    expected += buf;
  }
  expected += "total=" + std::to_string(order.size());
  auto bytes = agg.toBson();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(describeAggregation(*bytes), expected);
  EXPECT_EQ(agg.groupCount(), 7u);
}

}  // namespace
}  // namespace query::query_aggregation
