// Queries, counts and aggregations under a request's cancel scope: a scope
// that says stop ends every access path with Canceled, never with part of
// an answer; one that never says stop changes no answer.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/src/common/cancel.h"
#include "db/src/query/query_executor.h"
#include "lib/bson/document.h"
#include "db/tests/executor/executor_util.h"

namespace executor_test {
namespace {

using utils::Error;
using FT = proto::operation::FieldType;

// The answer of one request as text: its error's name, or what it found.
using Request = std::function<std::string(Fixture&)>;

std::string describe(const utils::Result<std::vector<DocEntry>>& r) {
  if (!r) return "error " + std::string(utils::errorName(r.error()));
  std::string out;
  for (const DocEntry& e : *r) out += std::to_string(static_cast<uint64_t>(e.key)) + " ";
  return out;
}

template <typename T>
std::string describe(const utils::Result<T>& r) {
  if (!r) return "error " + std::string(utils::errorName(r.error()));
  if constexpr (std::is_same_v<T, uint64_t>) {
    return std::to_string(*r);
  } else {
    return *r;
  }
}

struct Case {
  const char* name;
  Request run;
};

std::vector<Case> cases() {
  auto query = [](const char* text) {
    return [text](Fixture& f) { return describe(f.query(text)); };
  };
  auto count = [](const char* text) {
    return [text](Fixture& f) { return describe(f.count(text)); };
  };
  auto aggregate = [](const char* text) {
    return [text](Fixture& f) { return describe(f.engine().aggregateDocs(kStore, text)); };
  };
  return {
      {"full scan", query(R"({"filter":{"name":{"$ne":"x"}}})")},
      {"full scan after a key", query(R"({"after":"0","limit":50})")},
      {"index path", query(R"({"filter":{"age":{"$gte":10}}})")},
      {"value list", query(R"({"filter":{"age":{"$in":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30]}}})")},
      {"index order", query(R"({"sort":{"age":1}})")},
      {"index order descending", query(R"({"sort":{"age":-1},"limit":200})")},
      {"several sort keys", query(R"({"sort":{"age":1,"city":-1}})")},
      {"sorted through a filter", query(R"({"filter":{"city":"c1"},"sort":{"age":-1}})")},
      {"plain count", count("{}")},
      {"filtered count", count(R"({"filter":{"name":{"$ne":"x"}}})")},
      {"covered count", count(R"({"filter":{"age":{"$gte":10}}})")},
      {"aggregation", aggregate(R"({"group_by":["city"],"aggregate":{"n":{"$count":1}}})")},
      {"indexed aggregation",
       aggregate(R"({"filter":{"age":{"$lt":400}},"aggregate":{"s":{"$sum":"age"}},"sort":{"s":1}})")},
  };
}

TEST(CancelTest, StopEndsEveryPathWithCanceledAndNoStopChangesNothing) {
  Fixture f;
  // Some documents flushed, some in the memtable, some changed since.
  std::vector<Key> keys;
  for (int i = 0; i < 300; ++i) {
    keys.push_back(f.insert(person(i % 500, "c" + std::to_string(i % 3), "n" + std::to_string(i))));
  }
  f.createIndex("by_age", "age");
  f.createIndex("by_city", "city", FT::String);
  f.flush();
  for (int i = 300; i < 500; ++i) {
    keys.push_back(f.insert(person(i, "c" + std::to_string(i % 3), "n" + std::to_string(i))));
  }
  for (int i = 0; i < 50; ++i) f.update(keys[i * 3], person(i + 1000, "c1"));

  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string whole = c.run(f);
    ASSERT_NE(whole.rfind("error ", 0), 0u) << whole;
    int asked = 0;
    {
      common::cancel::Scope scope([&] {
        ++asked;
        return false;
      });
      EXPECT_EQ(c.run(f), whole);
    }
    EXPECT_GE(asked, 1);
    asked = 0;
    {
      common::cancel::Scope scope([&] {
        ++asked;
        return true;
      });
      EXPECT_EQ(c.run(f), "error Canceled");
      // Once said, stop holds without asking again.
      EXPECT_EQ(c.run(f), "error Canceled");
    }
    EXPECT_EQ(asked, 1);
    // The scope is gone: the thread's work is its own again.
    EXPECT_EQ(c.run(f), whole);
  }
}

// Work charged at once brings the look at the stop as near as that many
// steps would; without it a step is one step.
TEST(CancelTest, ChargedWorkBringsTheLook) {
  int asked = 0;
  common::cancel::Scope scope([&] {
    ++asked;
    return false;
  });
  EXPECT_FALSE(common::cancel::requested());
  EXPECT_EQ(asked, 0);
  common::cancel::charge(common::cancel::kStepsPerCheck);
  EXPECT_FALSE(common::cancel::requested());
  EXPECT_EQ(asked, 1);
}

// A request over a few wide documents with a filter of many conditions
// takes few steps but much work: the stop is looked at by the work, so
// every path ends with Canceled (counted by documents it would answer in
// full, as a filter of thousands of conditions over documents of thousands
// of fields once ran for minutes out of the stop's reach).
TEST(CancelTest, StopIsLookedAtByWorkNotByDocuments) {
  constexpr int kFields = 2000;
  constexpr int kConditions = 2000;
  Fixture f;
  for (int d = 0; d < 3; ++d) {
    bson::document::BsonDocument doc;
    for (int i = 0; i < kFields; ++i) ASSERT_TRUE(doc.putInt32("f" + std::to_string(i), d));
    f.insert(doc.release());
  }
  std::string filter = R"({"$or":[)";
  for (int i = 0; i < kConditions; ++i) {
    filter += (i > 0 ? "," : "") + std::string(R"({"zq)") + std::to_string(i) + R"(":1})";
  }
  filter += "]}";
  const std::string query = R"({"filter":)" + filter + "}";
  const std::string counted = R"({"count":true,"filter":)" + filter + "}";
  const std::string grouped =
      R"({"aggregate":{"n":{"$count":1}},"filter":)" + filter + "}";
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "flushed" : "in the memtable");
    if (flushed) f.flush();
    EXPECT_EQ(describe(f.query(query)), "");
    EXPECT_EQ(describe(f.count(counted)), "0");
    common::cancel::Scope scope([] { return true; });
    EXPECT_EQ(describe(f.query(query)), "error Canceled");
    EXPECT_EQ(describe(f.count(counted)), "error Canceled");
    EXPECT_EQ(describe(f.engine().aggregateDocs(kStore, grouped)), "error Canceled");
  }
}

}  // namespace
}  // namespace executor_test
