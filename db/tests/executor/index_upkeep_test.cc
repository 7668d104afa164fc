// Secondary-index answers (index-only counts, ranges, $in, sorted scans)
// must agree with the stored documents after any mix of inserts, updates
// and deletes around flushes and restarts.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "db/tests/executor/executor_util.h"

namespace executor_test::index_upkeep {
namespace {

constexpr int64_t kMaxValue = 9;

// The documents' "age" by slot; a slot without a value holds no document.
using Model = std::map<int, int64_t>;

class IndexUpkeep {
 public:
  IndexUpkeep() {
    EXPECT_TRUE(f_.engine().createStore(kStore, std::nullopt));
    f_.createIndex("age", "age");
  }

  // Runs a script of space-separated steps: "I<slot>=<n>" inserts a new
  // document, "U<slot>=<n>" writes the slot's key (again), "D<slot>"
  // deletes it, "F" flushes, "R" restarts the engine.
  void run(const std::string& script) {
    std::istringstream in(script);
    std::string step;
    while (in >> step) apply(step);
  }

  void apply(const std::string& step) {
    const char op = step[0];
    if (op == 'F') return f_.flush();
    if (op == 'R') return f_.reopen();
    const int slot = std::stoi(step.substr(1));
    const size_t eq = step.find('=');
    const int64_t n = eq == std::string::npos ? 0 : std::stoll(step.substr(eq + 1));
    if (op == 'I') {
      keys_[slot] = f_.insert(person(n));
      model_[slot] = n;
    } else if (op == 'U') {
      f_.update(keys_.at(slot), person(n));
      model_[slot] = n;
    } else if (op == 'D') {
      f_.remove(keys_.at(slot));
      model_.erase(slot);
    }
  }

  bool hasKey(int slot) const { return keys_.contains(slot); }
  bool isLive(int slot) const { return model_.contains(slot); }

  // Every index-served answer against the model; `where` names the case.
  void check(const std::string& where) {
    SCOPED_TRACE(where);
    std::vector<int64_t> live;
    for (const auto& [slot, n] : model_) live.push_back(n);
    std::sort(live.begin(), live.end());
    auto counted = [&](int64_t lo, int64_t hi) {
      return std::count_if(live.begin(), live.end(), [&](int64_t n) { return n >= lo && n <= hi; });
    };

    auto all = f_.query("{}");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), live.size());
    EXPECT_EQ(f_.count(R"({"filter":{"age":{"$gte":0}}})").value_or(~0ull),
              live.size());
    for (int64_t v = 0; v <= kMaxValue; ++v) {
      const auto want = static_cast<uint64_t>(counted(v, v));
      const std::string eq = R"({"filter":{"age":)" + std::to_string(v) + "}}";
      const std::string range =
          R"({"filter":{"age":{"$gte":)" + std::to_string(v) + R"(,"$lte":)" + std::to_string(v) + "}}}";
      const std::string in = R"({"filter":{"age":{"$in":[)" + std::to_string(v) + "]}}}";
      for (const std::string& q : {eq, range, in}) {
        EXPECT_EQ(f_.count(q).value_or(~0ull), want) << "count " << q;
        auto docs = f_.query(q);
        ASSERT_TRUE(docs) << q;
        EXPECT_EQ(docs->size(), want) << "query " << q;
      }
    }
    auto sorted = f_.query(R"({"filter":{"age":{"$gte":0}},"sort":{"age":1}})");
    ASSERT_TRUE(sorted);
    std::vector<int64_t> got;
    for (const DocEntry& e : *sorted) got.push_back(intField(e.value, "age").value_or(-1));
    EXPECT_EQ(got, live) << "sorted scan";
    auto sorted_keys = keysOf(*sorted);
    std::sort(sorted_keys.begin(), sorted_keys.end());
    EXPECT_EQ(std::adjacent_find(sorted_keys.begin(), sorted_keys.end()), sorted_keys.end())
        << "a key came twice";
  }

 private:
  Fixture f_;
  std::map<int, Key> keys_;
  Model model_;
};

TEST(IndexUpkeepTest, DeletesTakeOutTheIndexedVersion) {
  const std::vector<std::string> scripts = {
      // Updated after the last flush, then deleted: the index holds 1.
      "I0=1 F U0=2 D0 F",
      "I0=1 F U0=2 D0 F R",
      "I0=1 F U0=2 D0 R",
      "I0=1 F U0=2 D0 R F",
      // Written again afterwards, beside other documents.
      "I0=1 I1=5 I2=6 F U0=2 D0 F U0=7",
      "I0=1 I1=5 I2=6 F U0=2 D0 F U0=7 F",
      "I0=1 I1=5 I2=6 F U0=2 D0 F U0=7 F R",
      // The update flushed on its own before the delete.
      "I0=1 F U0=2 F D0 F",
      // Nothing flushed in between.
      "I0=1 U0=2 D0 F",
      // Deleted, then written again before the flush.
      "I0=1 F D0 U0=4 F",
      "I0=1 F U0=3 D0 U0=4 F R",
      // Several keys and rounds.
      "I0=1 I1=1 F U0=2 U1=3 D0 F U1=1 D1 F U0=8 F",
      "I0=1 F U0=1 D0 F",
  };
  for (const std::string& script : scripts) {
    IndexUpkeep t;
    t.run(script);
    t.check(script);
  }
}

// Random mixes with flushes and restarts between them.
TEST(IndexUpkeepTest, RandomMixesAgreeWithTheDocuments) {
  constexpr int kSlots = 12;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    IndexUpkeep t;
    std::mt19937 rng(seed);
    std::string script;
    for (int i = 0; i < 150; ++i) {
      const int slot = static_cast<int>(rng() % kSlots);
      const int64_t n = static_cast<int64_t>(rng() % (kMaxValue + 1));
      const uint32_t pick = rng() % 100;
      std::string step;
      if (pick < 4) {
        step = "F";
      } else if (pick < 5) {
        step = "R";
      } else if (!t.hasKey(slot)) {
        step = "I" + std::to_string(slot) + "=" + std::to_string(n);
      } else if (pick < 60 || !t.isLive(slot)) {
        step = "U" + std::to_string(slot) + "=" + std::to_string(n);
      } else {
        step = "D" + std::to_string(slot);
      }
      t.apply(step);
      script += step + " ";
    }
    t.apply("F");
    t.check("seed " + std::to_string(seed) + ": " + script);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace executor_test::index_upkeep
