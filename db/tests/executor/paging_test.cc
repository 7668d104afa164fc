// Paging with "after" on random stores, against a plain model: whichever
// path serves a query (no index, an index with equality, a value list or a
// range, on every index type), and wherever its documents sit (flushed, in
// the memtable, updated or deleted since the last flush), paging by the
// last key returned visits every matching document once, in key order,
// and ends; an offset cuts the same slice of the matches after the cursor.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "db/src/engine/dispatch.h"
#include "db/tests/executor/executor_util.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"

namespace executor_test {
namespace {

using FT = proto::operation::FieldType;

struct Item {
  int64_t i;
  std::string s;
  double f;
  bool b;
  std::string name;
};

std::string encode(const Item& item) {
  bson::BsonDocument d;
  EXPECT_TRUE(d.putInt64("i", item.i));
  EXPECT_TRUE(d.putString("s", item.s));
  EXPECT_TRUE(d.putDouble("f", item.f));
  EXPECT_TRUE(d.putBool("b", item.b));
  EXPECT_TRUE(d.putString("name", item.name));
  return d.release();
}

// Strings that share a String index entry (a long common start), and short
// ones.
const std::string kLong(300, 'x');
const std::vector<std::string> kStrings = {"a", "b", kLong + "1", kLong + "2"};
const std::vector<double> kDoubles = {0.5, 1.5, 0.0, -0.0, -2.0};

Item randomItem(std::mt19937& rng, int serial) {
  return Item{static_cast<int64_t>(rng() % 5), kStrings[rng() % kStrings.size()],
              kDoubles[rng() % kDoubles.size()], rng() % 2 == 0, "n" + std::to_string(serial)};
}

struct QueryCase {
  std::string filter;
  std::function<bool(const Item&)> matches;
};

const std::vector<QueryCase>& queryCases() {
  static const std::vector<QueryCase> cases = {
      {"{}", [](const Item&) { return true; }},
      {R"({"i":2})", [](const Item& d) { return d.i == 2; }},
      {R"({"i":{"$gte":1,"$lt":4}})", [](const Item& d) { return d.i >= 1 && d.i < 4; }},
      {R"({"i":{"$in":[0,3]}})", [](const Item& d) { return d.i == 0 || d.i == 3; }},
      {R"({"i":{"$in":[3,1,3.0]}})", [](const Item& d) { return d.i == 1 || d.i == 3; }},
      {R"({"i":{"$between":[1,2]}})", [](const Item& d) { return d.i >= 1 && d.i <= 2; }},
      {R"({"i":2,"b":true})", [](const Item& d) { return d.i == 2 && d.b; }},
      {R"({"s":"b"})", [](const Item& d) { return d.s == "b"; }},
      {R"({"s":")" + kLong + R"(2"})", [](const Item& d) { return d.s == kLong + "2"; }},
      {R"({"s":{"$in":["a",")" + kLong + R"(1"]}})",
       [](const Item& d) { return d.s == "a" || d.s == kLong + "1"; }},
      {R"({"s":{"$in":[")" + kLong + R"(1",")" + kLong + R"(2","b"]}})",
       [](const Item& d) { return d.s != "a"; }},
      {R"({"f":0})", [](const Item& d) { return d.f == 0; }},
      {R"({"f":{"$gt":0}})", [](const Item& d) { return d.f > 0; }},
      {R"({"b":false})", [](const Item& d) { return !d.b; }},
      {R"({"name":{"$regex":"^n1"}})", [](const Item& d) { return d.name.starts_with("n1"); }},
      {R"({"$or":[{"i":4},{"s":"a"}]})", [](const Item& d) { return d.i == 4 || d.s == "a"; }},
  };
  return cases;
}

// Pages through `filter` with `limit` by the last key returned; every page
// comes in key order after its cursor.
std::vector<Key> pageThrough(Fixture& f, const std::string& filter, int limit, size_t bound) {
  std::vector<Key> seen;
  std::string after;
  for (size_t page = 0; page <= bound; ++page) {
    std::string text = R"({"filter":)" + filter + R"(,"limit":)" + std::to_string(limit);
    if (!after.empty()) text += R"(,"after":")" + after + R"(")";
    auto got = f.query(text + "}");
    EXPECT_TRUE(got) << text << ": " << utils::log::errorText(got.error());
    if (!got || got->empty()) return seen;
    EXPECT_LE(got->size(), static_cast<size_t>(limit)) << text;
    for (const DocEntry& e : *got) {
      EXPECT_TRUE(seen.empty() || e.key > seen.back()) << text;
      seen.push_back(e.key);
    }
    after = engine::dispatch::keyText(got->back().key);
  }
  ADD_FAILURE() << filter << ": paging with limit " << limit << " did not end";
  return seen;
}

TEST(QueryPaging, AfterVisitsEveryMatchOnceOnEveryPath) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed);
    Fixture f;
    std::map<Key, Item> model;
    int serial = 0;
    auto insert = [&] {
      Item item = randomItem(rng, serial++);
      model[f.insert(encode(item))] = item;
    };
    // Some documents are there before the indexes, which are built from them.
    for (int n = 0; n < 40; ++n) insert();
    f.createIndex("by_i", "i", FT::I64);
    f.createIndex("by_s", "s", FT::String);
    f.createIndex("by_f", "f", FT::F64);
    f.createIndex("by_b", "b", FT::Boolean);

    auto check = [&](const char* stage) {
      for (const QueryCase& c : queryCases()) {
        std::vector<Key> want;
        for (const auto& [key, item] : model) {
          if (c.matches(item)) want.push_back(key);
        }
        for (const int limit : {1, 3, 8}) {
          const std::vector<Key> got = pageThrough(f, c.filter, limit, want.size() / limit + 1);
          EXPECT_EQ(got, want) << stage << ", seed " << seed << ": " << c.filter << " limit "
                               << limit;
        }
        // Unlimited, after the middle match: the rest, in key order.
        if (want.size() >= 2) {
          const Key middle = want[want.size() / 2];
          auto got = f.query(R"({"filter":)" + c.filter + R"(,"after":")" +
                             engine::dispatch::keyText(middle) + R"("})");
          ASSERT_TRUE(got);
          EXPECT_EQ(keysOf(*got), std::vector<Key>(want.begin() + want.size() / 2 + 1, want.end()))
              << stage << ": " << c.filter;
        }
        // An offset, from the start and after the first match: the slice
        // of the matches after the cursor that it and the limit cut.
        constexpr std::pair<int, int> kCuts[] = {{2, 3}, {5, 1}, {1, 8}};
        for (const bool after_first : {false, true}) {
          if (after_first && want.empty()) continue;
          const std::vector<Key> rest(want.begin() + (after_first ? 1 : 0), want.end());
          for (const auto& [offset, limit] : kCuts) {
            std::string text = R"({"filter":)" + c.filter + R"(,"offset":)" +
                               std::to_string(offset) + R"(,"limit":)" + std::to_string(limit);
            if (after_first) text += R"(,"after":")" + engine::dispatch::keyText(want[0]) + "\"";
            auto got = f.query(text + "}");
            ASSERT_TRUE(got) << text;
            const auto from = rest.begin() + std::min<size_t>(offset, rest.size());
            const auto to = from + std::min<size_t>(limit, static_cast<size_t>(rest.end() - from));
            EXPECT_EQ(keysOf(*got), std::vector<Key>(from, to)) << stage << ": " << text;
          }
        }
      }
    };
    auto churn = [&](int steps) {
      for (int n = 0; n < steps; ++n) {
        const uint32_t op = rng() % 10;
        if (op < 5 || model.empty()) {
          insert();
          continue;
        }
        auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
        if (op < 8) {
          Item item = randomItem(rng, serial++);
          f.update(it->first, encode(item));
          it->second = item;
        } else {
          f.remove(it->first);
          model.erase(it);
        }
      }
    };

    churn(60);
    check("flushed and not");
    f.flush();
    check("all flushed");
    churn(40);
    check("changed since the flush");
  }
}

// A sorted query takes "after" as the full scan does: only documents after
// the key, in the sort's order.
TEST(QueryPaging, AfterBindsSortedQueriesToo) {
  std::mt19937 rng(7);
  Fixture f;
  std::map<Key, Item> model;
  for (int n = 0; n < 60; ++n) {
    Item item = randomItem(rng, n);
    model[f.insert(encode(item))] = item;
    if (n == 30) f.flush();
  }
  f.createIndex("by_i", "i", FT::I64);
  f.createIndex("by_s", "s", FT::String);
  const Key middle = std::next(model.begin(), 25)->first;
  const std::string after = engine::dispatch::keyText(middle);
  for (const char* sort : {R"({"i":1})", R"({"i":-1})", R"([{"field":"i"},{"field":"s"}])"}) {
    for (const char* filter : {"{}", R"({"s":"a"})", R"({"i":{"$gte":2}})"}) {
      const std::string text = std::string(R"({"filter":)") + filter + R"(,"sort":)" + sort +
                               R"(,"after":")" + after + R"("})";
      auto got = f.query(text);
      ASSERT_TRUE(got) << text << ": " << utils::log::errorText(got.error());
      auto all = f.query(std::string(R"({"filter":)") + filter + R"(,"sort":)" + sort + "}");
      ASSERT_TRUE(all);
      // The sorted answer without the documents up to the cursor.
      std::vector<Key> want;
      for (const DocEntry& e : *all) {
        if (e.key > middle) want.push_back(e.key);
      }
      EXPECT_EQ(keysOf(*got), want) << text;
    }
  }
}

}  // namespace
}  // namespace executor_test
