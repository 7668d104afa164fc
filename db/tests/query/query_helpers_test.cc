#include "db/src/query/query_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/src/common/cancel.h"
#include "db/tests/query/doc_util.h"
#include "lib/bson/document.h"

namespace query::query_helpers {
namespace {

using query_engine::parseJsonQuery;
using query_test::doc;

// Too short, and a declared length beyond the bytes.
const std::string kTruncated("\x04\x00\x00\x00", 4);
const std::string kOverlong("\x06\x00\x00\x00\x00", 5);
// A JavaScript element (unsupported) ahead of everything a lookup seeks.
const std::string kBadType("\x0c\x00\x00\x00\x0dj\x00xxxx\x00", 12);

// Decides `filter` both ways, a lookup per predicate and one read of the
// document for all of them (Matcher), which must agree.
bool matches(const std::string& document, const std::string& filter) {
  const ParsedQuery q = parseJsonQuery(R"({"filter": )" + filter + "}");
  const bool each = matchesAllPredicates(document, q);
  Matcher matcher(q);
  EXPECT_EQ(matcher.matches(document), each) << filter;
  return each;
}

TEST(QueryMatchTest, PredicatesAgainstOneDocument) {
  const std::string d = doc(R"({
      "age": 31, "big": {"$i64": 31}, "score": 30.5, "name": "bob", "num": "31",
      "flag": true, "n": null, "sub": {"b": null, "c": 5, "s": "x"}, "arr": [{"b": 1}],
      "nan": {"$nan": 1}, "neg": -5, "two": 2, "twof": 2.0, "when": {"$datetime": 5},
      "empty": ""})");
  struct Case {
    const char* filter;
    bool match;
  };
  const Case cases[] = {
      // Numbers compare across int32, int64 and double; never with strings.
      {R"({"age": {"$gt": 30}})", true},
      {R"({"big": {"$gt": 30}})", true},
      {R"({"score": {"$gt": 30}})", true},
      {R"({"num": {"$gt": 30}})", false},
      {R"({"two": 2.0})", true},
      {R"({"twof": 2})", true},
      {R"({"big": {"$lte": 31.0}})", true},
      {R"({"neg": {"$lt": 0}})", true},
      {R"({"age": {"$contains": "3"}})", false},
      // "$ne" needs a present field of a comparable kind.
      {R"({"missing": {"$ne": "x"}})", false},
      {R"({"age": {"$ne": "x"}})", false},
      {R"({"name": {"$ne": "x"}})", true},
      {R"({"name": {"$ne": "bob"}})", false},
      // Presence: dotted paths enter documents, not arrays; null is present.
      {R"({"sub.b": {"$exists": true}})", true},
      {R"({"sub.c": 5})", true},
      {R"({"arr.b": {"$exists": true}})", false},
      {R"({"arr.0": {"$exists": true}})", false},
      {R"({"sub.s.x": {"$exists": true}})", false},
      {R"({"missing": {"$exists": false}})", true},
      {R"({"n": {"$exists": false}})", false},
      // Value lists and inclusive ranges.
      {R"({"age": {"$in": [1, "x", 31]}})", true},
      {R"({"name": {"$in": [1, "bob"]}})", true},
      {R"({"big": {"$in": [31.0]}})", true},
      {R"({"age": {"$in": []}})", false},
      {R"({"age": {"$between": [31, 40]}})", true},
      {R"({"age": {"$between": [20, 31]}})", true},
      {R"({"age": {"$between": [32, 40]}})", false},
      {R"({"score": {"$between": [30.5, 30.5]}})", true},
      // Patterns, substrings and prefixes.
      {R"({"name": {"$regex": "^bo"}})", true},
      {R"({"name": {"$regex": "ob$"}})", true},
      {R"({"name": {"$regex": "b.b"}})", false},
      {R"({"name": {"$regex": ""}})", true},
      {R"({"age": {"$regex": ""}})", false},
      {R"({"name": {"$contains": ""}})", true},
      {R"({"empty": {"$contains": ""}})", true},
      {R"({"name": {"$startsWith": "bo"}})", true},
      {R"({"name": {"$startsWith": "ob"}})", false},
      // Strings order byte-wise, a proper prefix first.
      {R"({"name": {"$gt": 5}})", false},
      {R"({"name": {"$gt": "b"}})", true},
      {R"({"name": {"$lt": "bobby"}})", true},
      {R"({"name": {"$gte": "bob"}})", true},
      {R"({"name": {"$lt": "Z"}})", false},
      // Booleans support only equality.
      {R"({"flag": true})", true},
      {R"({"flag": {"$ne": false}})", true},
      {R"({"flag": {"$gt": false}})", false},
      {R"({"flag": 1})", false},
      // NaN is unequal to everything and orders with nothing.
      {R"({"nan": {"$ne": 1}})", true},
      {R"({"nan": {"$eq": 1}})", false},
      {R"({"nan": {"$gte": 0}})", false},
      // Other kinds never compare.
      {R"({"when": 5})", false},
      // AND and OR groups.
      {R"({"age": 31, "name": "bob"})", true},
      {R"({"age": 31, "name": "x"})", false},
      {R"({"$or": [{"name": "x"}, {"age": {"$gt": 30}}]})", true},
      {R"({"$or": [{"name": "x"}, {"age": 1}]})", false},
      {R"({"age": 31, "$or": [{"name": "x"}, {"flag": true, "neg": -5}]})", true},
      {R"({"age": 30, "$or": [{"name": "bob"}]})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(d, c.filter), c.match) << c.filter;
}

TEST(QueryMatchTest, UnusableDocumentsMatchNothing) {
  for (const std::string* bad : {&kTruncated, &kOverlong}) {
    EXPECT_FALSE(matches(*bad, R"({"a": {"$exists": false}})"));
    EXPECT_FALSE(matches(*bad, R"({"a": {"$ne": 1}})"));
  }
  // A walk that meets bad bytes treats the field as missing.
  EXPECT_TRUE(matches(kBadType, R"({"z": {"$exists": false}})"));
  EXPECT_FALSE(matches(kBadType, R"({"z": {"$ne": 1}})"));
}

// One matcher over many documents, the filter's fields shared between
// conditions, nested, repeated and missing: each document answers as the
// lookups per predicate answer it, whatever documents came before.
TEST(QueryMatchTest, MatcherReusedOverDocumentsAgreesWithLookups) {
  const std::vector<std::string> docs = {
      doc(R"({"a": 1, "b": {"c": 2, "d": "x"}, "e": true})"),
      doc(R"({"b": {"c": 3}, "a": 1, "a": 2})"),
      doc(R"({"a": {"b": 1}, "b": 5, "e": false})"),
      doc("{}"),
      kTruncated,
      kBadType,
      doc(R"({"b": {"c": 2, "d": "xy"}, "a": 7, "z": null})"),
  };
  const char* filters[] = {
      R"({"a": 1})",
      R"({"a": {"$gte": 1, "$lt": 3}, "b.c": {"$in": [2, 3]}})",
      R"({"$or": [{"b.d": {"$startsWith": "x"}}, {"a.b": 1}], "e": {"$exists": true}})",
      R"({"$or": [{"z": {"$exists": false}, "a": 1}, {"b": 5}, {"b.c": {"$ne": 2}}]})",
      R"({"z": {"$exists": true}, "$or": [{"a": 7}]})",
      R"({"b.c.d": {"$exists": false}})",
  };
  for (const char* filter : filters) {
    const ParsedQuery q = parseJsonQuery(std::string(R"({"filter": )") + filter + "}");
    Matcher matcher(q);
    for (size_t i = 0; i < docs.size(); ++i) {
      EXPECT_EQ(matcher.matches(docs[i]), matchesAllPredicates(docs[i], q))
          << filter << " document " << i;
    }
  }
}

// A matcher searches an "$in" list sorted once instead of comparing each
// value: random lists of every kind of value (integers of each width,
// doubles with -0.0, NaN and values beyond 2^53, strings, booleans) over
// documents holding every kind, each answered as comparing the document's
// value with each listed one answers it.
TEST(QueryMatchTest, ValueListSearchAgreesWithComparingEachValue) {
  using storage::field_extractor::FieldValue;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t beyond = (int64_t{1} << 53) + 1;
  std::vector<std::string> docs;
  auto docWith = [&](auto put) {
    bson::BsonDocument d;
    ASSERT_TRUE(put(d));
    docs.push_back(d.release());
  };
  for (int32_t v : {0, 5, -3, 7}) docWith([&](auto& d) { return d.putInt32("v", v); });
  for (int64_t v : {int64_t{5}, beyond, INT64_MAX, int64_t{-1}}) {
    docWith([&](auto& d) { return d.putInt64("v", v); });
  }
  for (double v : {5.0, -0.0, 0.0, 2.5, nan, 0x1p53, 0x1p64, -3.0}) {
    docWith([&](auto& d) { return d.putDouble("v", v); });
  }
  for (const char* v : {"", "a", "5", "ab"}) docWith([&](auto& d) { return d.putString("v", v); });
  for (bool v : {true, false}) docWith([&](auto& d) { return d.putBool("v", v); });
  docWith([&](auto& d) { return d.putNull("v"); });
  docWith([&](auto& d) { return d.putInt32("w", 5); });
  const std::vector<FieldValue> pool = {
      FieldValue(int64_t{5}),       FieldValue(int64_t{0}),    FieldValue(int64_t{-3}),
      FieldValue(beyond),           FieldValue(INT64_MAX),     FieldValue(int32_t{5}),
      FieldValue(int32_t{-1}),      FieldValue(uint64_t{5}),   FieldValue(UINT64_MAX),
      FieldValue(uint64_t{1} << 63), FieldValue(uint32_t{0}),  FieldValue(uint32_t{7}),
      FieldValue(0.0),              FieldValue(-0.0),          FieldValue(2.5),
      FieldValue(nan),              FieldValue(0x1p53),        FieldValue(0x1p64),
      FieldValue(5.0),              FieldValue(std::string("a")), FieldValue(std::string("5")),
      FieldValue(std::string()),    FieldValue(true),
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    ParsedQuery q;
    Predicate p;
    p.field_name = "v";
    p.op = Operator::in;
    p.in_values.emplace();
    const size_t n = rng() % 13;
    for (size_t i = 0; i < n; ++i) p.in_values->push_back(pool[rng() % pool.size()]);
    q.predicates.push_back(std::move(p));
    Matcher matcher(q);
    for (size_t i = 0; i < docs.size(); ++i) {
      ASSERT_EQ(matcher.matches(docs[i]), matchesAllPredicates(docs[i], q))
          << "round " << round << " document " << i;
    }
  }
}

TEST(QueryMatchTest, UnsignedPredicateValues) {
  using storage::field_extractor::FieldValue;
  EXPECT_FALSE(compareInt64Value(-1, FieldValue(uint64_t{5}), Operator::lt));
  EXPECT_FALSE(compareInt64Value(-1, FieldValue(uint32_t{5}), Operator::ne));
  EXPECT_TRUE(compareInt64Value(5, FieldValue(uint32_t{5}), Operator::eq));
  EXPECT_TRUE(compareInt64Value(INT64_MAX, FieldValue(uint64_t{UINT64_MAX}), Operator::lt));
  EXPECT_TRUE(compareInt64Value(-3, FieldValue(int32_t{-3}), Operator::gte));
  EXPECT_FALSE(compareInt64Value(3, FieldValue(std::string("3")), Operator::eq));
  EXPECT_FALSE(compareInt64Value(3, FieldValue(int64_t{3}), Operator::contains));
}

TEST(QueryOrderTest, ValueOrder) {
  using bson::Value;
  const double nan = std::nan("");
  struct Case {
    Value a, b;
    Order expected;
  };
  const Case cases[] = {
      {Value(int32_t{5}), Value(5.5), Order::less},
      {Value(int32_t{5}), Value(int64_t{5}), Order::equal},
      {Value(int64_t{7}), Value(int32_t{-7}), Order::greater},
      {Value(std::string_view("B")), Value(std::string_view("a")), Order::less},
      {Value(std::string_view("ab")), Value(std::string_view("abc")), Order::less},
      {Value(std::string_view("\xff")), Value(std::string_view("a")), Order::greater},
      // Numbers, then strings, then booleans, then every other kind.
      {Value(true), Value(int32_t{1}), Order::greater},
      {Value(std::string_view("")), Value(1e300), Order::greater},
      {Value(nan), Value(std::string_view("")), Order::less},
      {Value(std::string_view("\xff")), Value(false), Order::less},
      {Value(bson::Null{}), Value(true), Order::greater},
      {Value(int32_t{0}), Value(bson::Null{}), Order::less},
      {Value(false), Value(true), Order::less},
      // A NaN sorts beyond every number on the side of its sign bit.
      {Value(nan), Value(1.0), Order::greater},
      {Value(1.0), Value(nan), Order::less},
      {Value(nan), Value(std::numeric_limits<double>::infinity()), Order::greater},
      {Value(-nan), Value(-std::numeric_limits<double>::infinity()), Order::less},
      {Value(int64_t{5}), Value(-nan), Order::greater},
      {Value(nan), Value(-nan), Order::greater},
      {Value(nan), Value(std::nan("1")), Order::equal},
      {Value(std::string_view("1")), Value(int32_t{1}), Order::greater},
      {Value(bson::Null{}), Value(bson::Null{}), Order::equal},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(compareBsonValues(cases[i].a, cases[i].b), cases[i].expected) << "case " << i;
  }
  EXPECT_EQ(bsonToF64(Value(int64_t{-2})), -2.0);
  EXPECT_FALSE(bsonToF64(Value(std::string_view("2"))).has_value());
}

TEST(QueryOrderTest, SingleKeyPutsMissingUnorderedAndUnusableLast) {
  const std::string one = doc(R"({"x": 1})"), two = doc(R"({"x": 2.5})"), none = doc("{}"),
                    nul = doc(R"({"x": null})");
  struct Case {
    const std::string* a;
    const std::string* b;
    bool ascending;
    bool before;
  };
  const Case cases[] = {
      {&one, &two, true, true},         {&two, &one, true, false},
      {&two, &one, false, true},        {&one, &two, false, false},
      {&one, &none, true, true},        {&none, &one, true, false},
      {&one, &none, false, true},       {&none, &one, false, false},
      {&none, &none, true, false},      {&one, &one, true, false},
      // A value no sort orders goes with the missing ones.
      {&one, &nul, false, true},        {&nul, &two, true, false},
      {&nul, &none, true, false},       {&none, &nul, false, false},
      {&kTruncated, &one, true, false}, {&one, &kTruncated, false, true},
      {&kOverlong, &kTruncated, true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(compareByField(*c.a, *c.b, "x", c.ascending), c.before) << "case " << i;
  }
}

TEST(QueryOrderTest, SeveralKeysPutMissingLastOnEachKey) {
  const std::vector<SortSpec> specs = {{"x", true}, {"y", false}};
  const std::string d1 = doc(R"({"x": 1, "y": 1})"), d2 = doc(R"({"x": 1, "y": 2})"),
                    d3 = doc(R"({"y": 3})"), d4 = doc(R"({"x": 0})"),
                    d5 = doc(R"({"x": null, "y": 4})");
  struct Case {
    const std::string* a;
    const std::string* b;
    bool before;
  };
  const Case cases[] = {
      {&d2, &d1, true},  {&d1, &d2, false}, {&d3, &d1, false}, {&d1, &d3, true},
      {&d4, &d1, true},  {&d1, &d4, false}, {&d4, &d3, true},  {&d3, &d4, false},
      {&d1, &d1, false}, {&d5, &d3, true},  {&d3, &d5, false}, {&d4, &d5, true},
      {&kTruncated, &d1, false}, {&d1, &kTruncated, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(compareByMultiFields(*cases[i].a, *cases[i].b, specs), cases[i].before)
        << "case " << i;
  }
}

// Documents read in one order and sorted: every key orders every document
// the same way whatever the others are, so no input order can leave a pair
// inverted. A comparator that let a missing value or a number against a
// string pass as a tie placed them by their neighbours.
TEST(QueryOrderTest, SortsOrderMissingValuesAndMixedKindsConsistently) {
  struct Case {
    std::vector<SortSpec> specs;
    std::vector<const char*> docs;  // read in this order; "t" names each
    std::vector<int> want;          // the "t" tags, sorted
  };
  const Case cases[] = {
      // A lacks v: it passed to k and went before B, and B before A.
      {{{"v", true}, {"k", true}},
       {R"({"t": 0, "k": 5})", R"({"t": 1, "v": 1, "k": 10})", R"({"t": 2, "v": 2, "k": 0})"},
       {1, 2, 0}},
      {{{"v", false}, {"k", true}},
       {R"({"t": 0, "k": 5})", R"({"t": 1, "v": 2, "k": 10})", R"({"t": 2, "v": 1, "k": 0})"},
       {1, 2, 0}},
      // Equal on the first key, the second lacking in two of them.
      {{{"v", true}, {"k", true}},
       {R"({"t": 0, "v": 1, "k": 3})", R"({"t": 1, "v": 1})", R"({"t": 2, "v": 1, "k": null})",
        R"({"t": 3, "v": 1, "k": 1})"},
       {3, 0, 1, 2}},
      // A string between two numbers tied with both.
      {{{"v", true}}, {R"({"t": 0, "v": 1})", R"({"t": 1, "v": "x"})", R"({"t": 2, "v": 0})"},
       {2, 0, 1}},
      {{{"v", true}},
       {R"({"t": 0, "v": 1})", R"({"t": 1, "v": "x"})", R"({"t": 2, "v": "y"})",
        R"({"t": 3, "v": 0})"},
       {3, 0, 1, 2}},
      {{{"v", false}},
       {R"({"t": 0, "v": 0})", R"({"t": 1, "v": "y"})", R"({"t": 2, "v": "x"})",
        R"({"t": 3, "v": 1})", R"({"t": 4})"},
       {1, 2, 3, 0, 4}},
      // Every kind a sort orders, with a NaN, a null and a missing value.
      {{{"v", true}},
       {R"({"t": 0, "v": true})", R"({"t": 1, "v": "b"})", R"({"t": 2})",
        R"({"t": 3, "v": {"$nan": 1}})", R"({"t": 4, "v": false})", R"({"t": 5, "v": null})",
        R"({"t": 6, "v": 2.5})", R"({"t": 7, "v": "a"})", R"({"t": 8, "v": -3})"},
       {8, 6, 3, 7, 1, 4, 0, 2, 5}},
      {{{"k", true}, {"v", false}},
       {R"({"t": 0, "v": true})", R"({"t": 1, "v": "b"})", R"({"t": 2})",
        R"({"t": 3, "v": {"$nan": 1}})", R"({"t": 4, "v": false})", R"({"t": 5, "v": null})",
        R"({"t": 6, "v": 2.5})", R"({"t": 7, "v": "a"})", R"({"t": 8, "v": -3})"},
       {0, 4, 1, 7, 3, 6, 8, 2, 5}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::vector<std::string> docs;
    for (const char* text : c.docs) docs.push_back(doc(text));
    mergeSort(docs, [&](const std::string& a, const std::string& b) {
      return c.specs.size() == 1 ? compareByField(a, b, c.specs[0].field, c.specs[0].ascending)
                                 : compareByMultiFields(a, b, c.specs);
    });
    std::vector<int> got;
    for (const std::string& d : docs) {
      got.push_back(bson::BsonDocument::init(d)->getInt32("t").value().value_or(-1));
    }
    EXPECT_EQ(got, c.want) << "case " << i;
  }
}

TEST(QueryOrderTest, MergeSortIsStableAndSoundForAnyComparator) {
  // Documents sorted on "x": values ascending, ties in input order, then
  // the documents without "x" in input order, then the unusable one.
  std::vector<std::pair<std::string, int>> docs = {
      {doc(R"({"x": 3})"), 0}, {doc("{}"), 1},         {doc(R"({"x": 1})"), 2},
      {doc(R"({"x": 3.0})"), 3}, {kTruncated, 4},      {doc(R"({"x": 1})"), 5},
      {doc("{}"), 6},
  };
  mergeSort(docs, [](const auto& a, const auto& b) { return compareByField(a.first, b.first, "x", true); });
  std::vector<int> order;
  for (const auto& d : docs) order.push_back(d.second);
  EXPECT_EQ(order, (std::vector<int>{2, 5, 0, 3, 1, 6, 4}));

  // A comparator that answers at random is no ordering at all; the sort
  // must still end with every element present exactly once.
  std::mt19937 rng(7);
  for (size_t n : {0u, 1u, 2u, 3u, 17u, 1000u}) {
    std::vector<int> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int>(i);
    mergeSort(v, [&](int, int) { return (rng() & 1) != 0; });
    std::vector<bool> seen(n, false);
    for (int x : v) {
      ASSERT_FALSE(seen[x]);
      seen[x] = true;
    }
  }
}

TEST(QueryProjectionTest, KeepsListedFieldsUnderTheirWrittenNames) {
  const std::string d = doc(R"({"a": {"b": 1, "c": 2}, "x": "s", "y": null, "z": [1]})");
  struct Case {
    std::vector<std::string> fields;
    std::string expected;
  };
  const Case cases[] = {
      {{"a.b", "x", "missing", "x", "y"}, doc(R"({"a.b": 1, "x": "s", "x": "s", "y": null})")},
      {{"z", "a"}, doc(R"({"z": [1], "a": {"b": 1, "c": 2}})")},
      {{"missing", "a.q", "z.0"}, std::string("\x05\x00\x00\x00\x00", 5)},
      {{}, std::string("\x05\x00\x00\x00\x00", 5)},
  };
  for (const Case& c : cases) {
    auto r = applyProjection(d, c.fields);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expected);
  }
  const std::vector<std::string> fields = {"a"};
  EXPECT_EQ(applyProjection(kTruncated, fields).error(), utils::Error::UnexpectedEof);
  EXPECT_EQ(applyProjection(kOverlong, fields).error(), utils::Error::MalformedDocument);
  EXPECT_EQ(applyProjection(kBadType, fields).error(), utils::Error::InvalidType);
}

// Every condition is charged as the work it does: one document and one
// condition whose cost grows with the document's value or the operand
// (and nothing else: a walk of one step) brings the stop test's next look
// at once, as that many steps of a walk would. Charged as one step, as it
// once was, the look would come only 16 documents later, each of which
// could take as long.
TEST(QueryMatchCostTest, AConditionIsChargedAsTheWorkItDoes) {
  const std::string long_text(1'000'000, 'a');
  const std::string long_operand(500'000, 'a');
  bson::BsonDocument d;
  ASSERT_TRUE(d.putString("t", long_text));
  ASSERT_TRUE(d.putString("p", long_operand));
  const std::string document = d.release();
  // A list is searched, each comparison reading the strings' common
  // length: sixteen strings as long as the operand above.
  std::string long_in = R"({"t": {"$in": [)";
  for (char c = 'b'; c < 'b' + 16; ++c) {
    long_in += std::string(c > 'b' ? "," : "") + "\"" + long_operand + c + "\"";
  }
  long_in += "]}}";
  struct Case {
    const char* name;
    std::string filter;
  };
  const Case cases[] = {
      {"$contains, long text and long operand",
       R"({"t": {"$contains": ")" + long_operand + R"(b"}})"},
      {"$contains, long text and short operand", R"({"t": {"$contains": "ab"}})"},
      {"$regex, long text", R"({"t": {"$regex": "ab"}})"},
      {"$startsWith, long operand", R"({"t": {"$startsWith": ")" + long_operand + R"(b"}})"},
      {"$gt, long operand", R"({"t": {"$gt": ")" + long_operand + R"(b"}})"},
      {"$in, long strings", long_in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedQuery q = parseJsonQuery(R"({"filter": )" + c.filter + "}");
    ASSERT_FALSE(q.predicates.empty());
    Matcher matcher(q);
    int looks = 0;
    ::common::cancel::Scope scope([&] {
      ++looks;
      return false;
    });
    (void)matcher.matches(document);
    EXPECT_EQ(looks, 0);
    // The walk's next step.
    EXPECT_FALSE(::common::cancel::requested());
    EXPECT_EQ(looks, 1);
  }
}

// Many searches of long texts in one document: the stop test is asked
// between them, so a client's leaving ends the match within the document
// (answering false and leaving the stop said for the walk to answer
// Canceled), not after every search has run. An OR group per search finds
// one text many times; an AND list (a field once each) many texts once.
TEST(QueryMatchCostTest, ManySearchesOfLongTextsStopWithinTheDocument) {
  constexpr int kSearches = 500;
  constexpr int kFields = 40;
  bson::BsonDocument d;
  ASSERT_TRUE(d.putString("t", std::string(200'000, 'a')));
  for (int i = 0; i < kFields; ++i) {
    ASSERT_TRUE(d.putString("f" + std::to_string(i), std::string(50'000, 'a')));
  }
  const std::string document = d.release();
  std::string or_groups = R"({"$or": [)";
  for (int i = 0; i < kSearches; ++i) {
    // Each absent from the text, so every group is decided.
    or_groups += std::string(i > 0 ? "," : "") + R"({"t": {"$contains": "a)" +
                 std::string(i % 7, 'a') + R"(b"}})";
  }
  or_groups += "]}";
  std::string and_list = "{";
  for (int i = 0; i < kFields; ++i) {
    // Each present in its text, so no condition ends the match early.
    and_list += std::string(i > 0 ? "," : "") + R"("f)" + std::to_string(i) +
                R"(": {"$contains": "aa"})";
  }
  and_list += "}";
  struct Case {
    const char* name;
    std::string filter;
    size_t conditions;
  };
  const Case cases[] = {
      {"OR groups over one long text", or_groups, kSearches},
      {"AND list over many long texts", and_list, kFields},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedQuery q = parseJsonQuery(R"({"filter": )" + c.filter + "}");
    ASSERT_EQ(q.predicates.size() + q.or_predicates.size(), c.conditions);
    {
      Matcher matcher(q);
      ::common::cancel::Scope scope([] { return true; });
      EXPECT_FALSE(matcher.matches(document));
      EXPECT_TRUE(::common::cancel::stopped());
    }
    // Without a stop the match is decided as it always was.
    Matcher matcher(q);
    EXPECT_EQ(matcher.matches(document), q.or_predicates.empty());
  }
}

}  // namespace
}  // namespace query::query_helpers
