#include "db/src/query/query_aggregation.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/tests/query/doc_util.h"

// The bytes this program holds from operator new, and the most it has held
// since a test last reset the mark: what an aggregation really holds.
namespace {
std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};

void* allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t now = live_bytes += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  live_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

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
      // named field; a missing group-by field forms a group of its own,
      // left out of its key.
      {R"({"group_by": ["city"], "aggregate": {"n": {"$count": "x"}}})",
       {doc(R"({"city": "a", "x": 1})"), doc(R"({"city": "a"})"), doc(R"({"city": "b"})"),
        doc("{}")},
       "key{city=a} values{n=i:2}\nkey{city=b} values{n=i:1}\nkey{} values{n=i:1}\n"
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
      // Only a whole decimal number is a number: one sign at most.
      {R"({"aggregate": {"s": {"$sum": "v"}, "n": {"$count": "v"}}})",
       {doc(R"({"v": "+-5"})"), doc(R"({"v": "+-.5"})"), doc(R"({"v": "-+5"})"),
        doc(R"({"v": "--5"})"), doc(R"({"v": "++5"})"), doc(R"({"v": "- 5"})"),
        doc(R"({"v": "5 "})"), doc(R"({"v": "+"})"), doc(R"({"v": "-."})"),
        doc(R"({"v": "+5"})"), doc(R"({"v": "-.5"})"), doc(R"({"v": "+.25"})"),
        doc(R"({"v": "-2e1"})")},
       "key=null values{s=d:-15.25,n=i:13}\ntotal=1"},
      // Two specs under one name feed one (counting) state twice a document.
      {R"({"aggregate": {"n": {"$count": 1, "$sum": "x"}}})",
       {doc(R"({"x": 5})"), doc(R"({"x": 6})")},
       "key=null values{n=i:4,n=i:4}\ntotal=1"},
      // A "|" inside a value is just a byte of it.
      {R"({"group_by": ["a", "b"], "aggregate": {"n": {"$count": 1}}})",
       {doc(R"({"a": "x|y", "b": "z"})")},
       "key{a=x|y,b=z} values{n=i:1}\ntotal=1"},
      // Filters apply, OR groups included.
      {R"({"filter": {"$or": [{"a": 1}, {"b": 1}]}, "aggregate": {"n": {"$count": 1}}})",
       {doc(R"({"a": 1})"), doc(R"({"b": 1})"), doc(R"({"c": 1})")},
       "key=null values{n=i:2}\ntotal=1"},
      {R"({"filter": {"age": {"$gte": 18}}, "group_by": ["c"],
           "aggregate": {"n": {"$count": 1}, "m": {"$min": "age"}}})",
       {doc(R"({"c": "x", "age": 17})"), doc(R"({"c": "x", "age": 30})"),
        doc(R"({"c": "y", "age": 18.5})")},
       "key{c=x} values{n=i:1,m=d:30}\nkey{c=y} values{n=i:1,m=d:18.5}\ntotal=2"},
      // An unusable document (no conditions to fail) holds no field.
      {R"({"group_by": ["c"], "aggregate": {"n": {"$count": 1}}})",
       {kTruncated, doc(R"({"c": "q"})"), doc("{}")},
       "key{} values{n=i:2}\nkey{c=q} values{n=i:1}\ntotal=2"},
      {R"({"aggregate": {"n": {"$count": 1}}})", {kTruncated}, "key=null values{n=i:1}\ntotal=1"},
      // An empty group-by list groups everything under an empty key.
      {R"({"group_by": [], "aggregate": {"n": {"$count": 1}}})", {doc("{}"), doc("{}")},
       "key{} values{n=i:2}\ntotal=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(aggregate(c.query, c.docs), c.expected) << c.query;
}

// The key shows the group's values with their kinds; a dotted field is
// named as written.
TEST(AggregationTest, KeyHoldsTheValuesWithTheirKinds) {
  struct Case {
    const char* document;
    const char* key;
  };
  const Case cases[] = {
      {R"({"k": {"$i64": 7}})", "k=i:7"},
      {R"({"k": -7})", "k=i32:-7"},
      {R"({"k": 2.5})", "k=d:2.5"},
      {R"({"k": 1e300})", "k=d:1.0000000000000001e+300"},
      {R"({"k": true})", "k=true"},
      {R"({"k": "a b"})", "k=a b"},
      {R"({"k": "null"})", "k=null"},
      {R"({"k": null})", "k=null"},
      {R"({"k": {"x": 1}})", "k={x=i32:1}"},
      {R"({"k": [1]})", "k=[0=i32:1]"},
      {R"({"k": {"$datetime": 5}})", "k=datetime"},
      {"{}", ""},
      {R"({"a": 1, "b": {"c": "x"}})", "a=i32:1,b.c=x"},
  };
  for (const Case& c : cases) {
    const std::string k = std::string(c.document).find("\"a\"") != std::string::npos
                              ? R"("a", "b.c")"
                              : R"("k")";
    EXPECT_EQ(aggregate(R"({"group_by": [)" + k + R"(], "aggregate": {}})", {doc(c.document)}),
              "key{" + std::string(c.key) + "} values{}\ntotal=1")
        << c.document;
  }
}

// One group per distinct tuple of values, values of different kinds being
// different; numbers of any kind equal by value. Each pair of documents
// either shares a group or not, whatever order it comes in.
TEST(AggregationTest, DistinctValuesNeverShareAGroup) {
  struct Case {
    const char* group_by;
    const char* first;
    const char* second;
    bool shared;
  };
  const Case cases[] = {
      {R"("m", "x")", R"({"m": "a|b", "x": "c"})", R"({"m": "a", "x": "b|c"})", false},
      {R"("k")", R"({"k": "p|q"})", R"({"k": "p"})", false},
      {R"("k")", R"({"k": 7})", R"({"k": "7"})", false},
      {R"("k")", R"({"k": 1e300})", R"({"k": 0})", false},
      {R"("k")", R"({"k": 1e300})", R"({"k": 1.0000000000000002e300})", false},
      {R"("k")", R"({"k": "null"})", "{}", false},
      {R"("k")", R"({"k": "null"})", R"({"k": null})", false},
      {R"("k")", R"({"k": null})", "{}", false},
      {R"("k")", R"({"k": true})", R"({"k": "true"})", false},
      {R"("k")", R"({"k": true})", R"({"k": 1})", false},
      {R"("k")", R"({"k": 0.5})", R"({"k": 0})", false},
      {R"("k")", R"({"k": {"$i64": 9007199254740993}})", R"({"k": 9007199254740992.0})", false},
      {R"("k")", R"({"k": {"x": 1}})", R"({"k": {"x": 2}})", false},
      {R"("k")", R"({"k": {"x": 1}})", R"({"k": [1]})", false},
      {R"("k")", R"({"k": ""})", "{}", false},
      {R"("a", "b")", R"({"a": "x"})", R"({"b": "x"})", false},
      {R"("a", "b")", R"({"a": "", "b": "x"})", R"({"a": "x", "b": ""})", false},
      // Equal values, also across number kinds.
      {R"("k")", R"({"k": 7})", R"({"k": {"$i64": 7}})", true},
      {R"("k")", R"({"k": 7})", R"({"k": 7.0})", true},
      {R"("k")", R"({"k": -0.0})", R"({"k": 0})", true},
      {R"("k")", R"({"k": {"$nan": 1}})", R"({"k": {"$nan": 1}})", true},
      {R"("k")", R"({"k": {"x": 1}})", R"({"k": {"x": 1}})", true},
      {R"("k")", "{}", R"({"j": 1})", true},
      {R"("a", "b")", R"({"a": "x", "b": 2})", R"({"b": 2.0, "a": "x"})", true},
  };
  for (const Case& c : cases) {
    const std::string query =
        std::string(R"({"group_by": [)") + c.group_by + R"(], "aggregate": {"n": {"$count": 1}}})";
    for (bool swap : {false, true}) {
      const std::string a = doc(swap ? c.second : c.first);
      const std::string b = doc(swap ? c.first : c.second);
      const ParsedQuery q = parseJsonQuery(query);
      Aggregation agg(q);
      agg.process(a);
      agg.process(b);
      EXPECT_EQ(agg.groupCount(), c.shared ? 1u : 2u) << c.first << " / " << c.second;
      // Each group is keyed by the values of its first document, which
      // the group of that document alone shows.
      const std::string alone_a = aggregate(query, {a});
      const std::string alone_b = aggregate(query, {b});
      std::string want;
      if (c.shared) {
        want = alone_a;
        want.replace(want.find("n=i:1"), 5, "n=i:2");
      } else {
        want = alone_a.substr(0, alone_a.find("total")) + alone_b.substr(0, alone_b.find("total")) +
               "total=2";
      }
      auto bytes = agg.toBson();
      ASSERT_TRUE(bytes);
      EXPECT_EQ(describeAggregation(*bytes), want) << c.first << " / " << c.second;
    }
  }
}

// Random stores grouped on two fields against a model that knows, for each
// value it writes, which other values equal it (numbers by value across
// kinds, every other kind only itself) and how its key shows it.
TEST(AggregationTest, RandomStoresGroupAsTheModelSays) {
  struct PoolValue {
    const char* json;   // nullptr: the field is left out
    const char* equal;  // values with one class are one value
    const char* shown;  // in the key, as describeAggregation writes it
  };
  const PoolValue pool[] = {
      {R"("a")", "s:a", "a"},         {R"("a|b")", "s:a|b", "a|b"},
      {R"("b")", "s:b", "b"},         {R"("b|c")", "s:b|c", "b|c"},
      {R"("c")", "s:c", "c"},         {R"("")", "s:", ""},
      {R"("null")", "s:null", "null"}, {R"("7")", "s:7", "7"},
      {R"("|")", "s:|", "|"},         {"7", "n:7", "i32:7"},
      {R"({"$i64": 7})", "n:7", "i:7"}, {"7.5", "n:7.5", "d:7.5"},
      {"1e300", "n:1e300", "d:1.0000000000000001e+300"},
      {"0", "n:0", "i32:0"},         {"-0.5", "n:-0.5", "d:-0.5"},
      {"true", "b:true", "true"},    {"false", "b:false", "false"},
      {"null", "null", "null"},      {nullptr, "missing", nullptr},
      {R"({"x": 1})", "o:x1", "{x=i32:1}"}, {"[1, 2]", "o:12", "[0=i32:1,1=i32:2]"},
  };
  constexpr size_t kPool = std::size(pool);
  struct Group {
    const PoolValue* m;
    const PoolValue* x;
    int64_t n = 0;
    int64_t sum = 0;
  };
  std::mt19937 rng(91);
  const ParsedQuery q = parseJsonQuery(R"({"filter": {"v": {"$gte": 0}}, "group_by": ["m", "x"],
      "aggregate": {"n": {"$count": 1}, "s": {"$sum": "v"}}})");
  for (int round = 0; round < 200; ++round) {
    // Few values per round, so that groups gather several documents.
    const size_t width = 2 + rng() % 6;
    std::vector<size_t> choice(width);
    for (size_t& c : choice) c = rng() % kPool;
    std::vector<Group> model;
    Aggregation agg(q);
    const int docs = static_cast<int>(rng() % 40);
    for (int i = 0; i < docs; ++i) {
      const PoolValue& m = pool[choice[rng() % width]];
      const PoolValue& x = pool[choice[rng() % width]];
      const int64_t v = static_cast<int64_t>(rng() % 20) - 3;
      std::string json = "{\"v\": " + std::to_string(v);
      if (m.json) json += std::string(", \"m\": ") + m.json;
      if (x.json) json += std::string(", \"x\": ") + x.json;
      agg.process(doc(json + "}"));
      if (v < 0) continue;
      auto it = std::find_if(model.begin(), model.end(), [&](const Group& g) {
        return std::string_view(g.m->equal) == m.equal && std::string_view(g.x->equal) == x.equal;
      });
      if (it == model.end()) it = model.insert(model.end(), Group{&m, &x});
      ++it->n;
      it->sum += v;
    }
    std::string expected;
    for (const Group& g : model) {
      std::string key;
      if (g.m->shown) key += std::string("m=") + g.m->shown;
      if (g.x->shown) key += std::string(key.empty() ? "" : ",") + "x=" + g.x->shown;
      char values[96];
      std::snprintf(values, sizeof values, "n=i:%lld,s=d:%.17g", static_cast<long long>(g.n),
                    static_cast<double>(g.sum));
      expected += "key{" + key + "} values{" + values + "}\n";
    }
    expected += "total=" + std::to_string(model.size());
    auto bytes = agg.toBson();
    ASSERT_TRUE(bytes);
    ASSERT_EQ(describeAggregation(*bytes), expected) << "round " << round;
  }
}

// A bound refuses exactly the aggregations whose result or groups' memory
// pass it, and a result that fits it is the unbounded one.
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
    const uint64_t least = std::max<uint64_t>(bytes->size(), whole.heldBytes());
    for (const uint64_t max : {least, least - 1}) {
      Aggregation bounded(q, max);
      for (const std::string& d : docs) bounded.process(d);
      auto result = bounded.toBson();
      if (max == least) {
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

// What the groups really hold, measured at the allocator, stays within the
// bound while documents are fed (the query of many aggregates over distinct
// values, whose groups hold several times their share of the result), and
// within twice it while the result is written.
TEST(AggregationTest, MemoryStaysWithinTheBound) {
  std::string aggregates;
  for (int i = 0; i < 30; ++i) {
    aggregates += (i ? ", " : "") + std::string("\"v") + std::to_string(i) + R"(": {"$sum": "a"})";
  }
  const ParsedQuery q =
      parseJsonQuery(R"({"group_by": ["a"], "aggregate": {)" + aggregates + "}}");
  constexpr int64_t kMax = 1 << 20;
  // Room for what feeding one document allocates for a moment, and for the
  // map's old buckets while it moves to new ones.
  constexpr int64_t kSlack = kMax / 16;
  for (const int docs : {500, 100000}) {
    const bool fits = docs == 500;
    const int64_t base = live_bytes.load();
    peak_bytes = base;
    {
      Aggregation agg(q, kMax);
      for (int i = 0; i < docs && !agg.overBound(); ++i) {
        agg.process(doc(R"({"a": )" + std::to_string(i * 3) + "}"));
      }
      EXPECT_LE(peak_bytes.load() - base, kMax + kSlack) << docs;
      EXPECT_LE(static_cast<int64_t>(agg.heldBytes()), kMax) << docs;
      EXPECT_EQ(agg.overBound(), !fits) << docs;
      auto result = agg.toBson();
      EXPECT_EQ(result.has_value(), fits) << docs;
      if (result) {
        EXPECT_EQ(agg.groupCount(), 500u);
      } else {
        EXPECT_EQ(result.error(), utils::Error::ReplyTooLarge);
      }
    }
    EXPECT_LE(peak_bytes.load() - base, 2 * kMax + kSlack) << docs;
  }
}

// The processor time of this thread, in nanoseconds.
int64_t threadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// N entries, each reading its own field of documents of N fields: the
// work (building the aggregation, feeding it, writing its result) grows
// about as N does, four times N taking about four times as long, where a
// search among the entries per entry, or a walk of the document per entry,
// would take sixteen times.
TEST(AggregationTest, WorkGrowsWithTheEntries) {
  auto nanos = [](int n, int docs) {
    std::string query = R"({"group_by": ["g"], "aggregate": {)";
    std::string json = R"({"g": 1)";
    for (int i = 0; i < n; ++i) {
      const std::string f = "f" + std::to_string(i);
      query += (i ? ", \"a" : "\"a") + std::to_string(i) + R"(": {"$sum": ")" + f + "\"}";
      json += ", \"" + f + "\": " + std::to_string(i);
    }
    const ParsedQuery q = parseJsonQuery(query + "}}");
    const std::string d = doc(json + "}");
    const int64_t start = threadCpuNanos();
    Aggregation agg(q);
    for (int i = 0; i < docs; ++i) agg.process(d);
    auto result = agg.toBson();
    const int64_t took = threadCpuNanos() - start;
    EXPECT_TRUE(result);
    return took;
  };
  constexpr int kSmall = 3000;
  // Enough documents for the small run to take a measurable time.
  int docs = 4;
  while (nanos(kSmall, docs) < 50'000'000 && docs < 4096) docs *= 2;
  int64_t small = nanos(kSmall, docs);
  int64_t large = nanos(4 * kSmall, docs);
  // A busy machine can stretch either run: the better of two of each.
  small = std::min(small, nanos(kSmall, docs));
  large = std::min(large, nanos(4 * kSmall, docs));
  const double ratio = static_cast<double>(large) / static_cast<double>(small);
  std::printf("%d documents: %d entries %.1f ms, %d entries %.1f ms (ratio %.2f)\n", docs, kSmall,
              small / 1e6, 4 * kSmall, large / 1e6, ratio);
  EXPECT_LT(ratio, 8.0);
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
    // Keys show as int32 values.
    std::string described = aggregate(q, docs);
    std::string keys;
    size_t pos = 0;
    while ((pos = described.find("key{k=", pos)) != std::string::npos) {
      pos += 6 + 4;
      if (!keys.empty()) keys += ",";
      keys += described.substr(pos, described.find('}', pos) - pos);
    }
    EXPECT_EQ(keys, c.order) << q;
  }
  // Keys of several kinds sort as values do: numbers, strings, booleans,
  // then the rest and the groups lacking the field, in both directions.
  const std::vector<std::string> mixed = {
      doc(R"({"k": "9a"})"), doc("{}"),          doc(R"({"k": true})"), doc(R"({"k": null})"),
      doc(R"({"k": 10})"),   doc(R"({"k": 2.5})"), doc(R"({"k": "10"})")};
  EXPECT_EQ(aggregate("{" + base + R"(, "sort": {"k": 1}})", mixed),
            "key{k=d:2.5} values{s=d:0}\nkey{k=i32:10} values{s=d:0}\nkey{k=10} values{s=d:0}\n"
            "key{k=9a} values{s=d:0}\nkey{k=true} values{s=d:0}\nkey{} values{s=d:0}\n"
            "key{k=null} values{s=d:0}\ntotal=7");
  EXPECT_EQ(aggregate("{" + base + R"(, "sort": {"k": -1}})", mixed),
            "key{k=true} values{s=d:0}\nkey{k=9a} values{s=d:0}\nkey{k=10} values{s=d:0}\n"
            "key{k=i32:10} values{s=d:0}\nkey{k=d:2.5} values{s=d:0}\nkey{} values{s=d:0}\n"
            "key{k=null} values{s=d:0}\ntotal=7");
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
    std::string key;  // none: no "city"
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
                  "key{%s} values{n=i:%lld,s=d:%.17g,a=d:%.17g,lo=d:%.17g,hi=d:%.17g}\n",
                  key.empty() ? "" : ("city=" + key).c_str(), static_cast<long long>(m.n), m.sum,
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
