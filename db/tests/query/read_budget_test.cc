// The set of keys an index walk keeps, and the budget it counts against:
// it answers as a plain set does through every growth, gives its memory
// back, and stops growing at the budget instead of passing it.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>

#include "db/src/query/read_budget.h"

namespace query_test {
namespace {

using query::read_budget::Key;
using query::read_budget::MetKeys;
using query::read_budget::ReadBudget;

// Sets the budget of the reads made while it lives.
struct BudgetOf {
  explicit BudgetOf(uint64_t bytes) { query::read_budget::setReadBudgetForTesting(bytes); }
  ~BudgetOf() { query::read_budget::setReadBudgetForTesting(0); }
};

// Keys of one store (the high bits alike, as the walk's are), of several
// stores, and packed around 0, each inserted again and again, compared with
// a plain set at every step of growth.
TEST(MetKeys, AnswersAsASetThroughEveryGrowth) {
  struct Case {
    const char* name;
    Key (*make)(std::mt19937_64&);
  };
  const Case cases[] = {
      {"one_store",
       [](std::mt19937_64& r) { return (Key{7} << 112) | (r() % 50000); }},
      {"any", [](std::mt19937_64& r) { return (Key{r()} << 64) | r(); }},
      {"near_zero", [](std::mt19937_64& r) { return Key{r() % 3000}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(42);
    ReadBudget budget;
    MetKeys met(budget);
    std::set<Key> model;
    for (int i = 0; i < 60000; ++i) {
      const Key key = c.make(rng);
      ASSERT_EQ(met.insert(key), model.insert(key).second) << i;
      if (i % 997 == 0) {
        // Absent keys stay absent, present ones present.
        for (int j = 0; j < 20; ++j) {
          const Key probe = c.make(rng);
          ASSERT_EQ(met.contains(probe), model.count(probe) == 1);
        }
        for (Key k : model) {
          if (k % 61 == 0) {
            ASSERT_TRUE(met.contains(k));
          }
        }
      }
    }
    EXPECT_EQ(met.size(), model.size());
    for (Key k : model) ASSERT_TRUE(met.contains(k));
    EXPECT_FALSE(met.over());
    // Some 16 bytes a slot, at most three quarters full, and the old table
    // given back once its keys moved: never more than three tables' worth.
    EXPECT_LE(budget.held(), model.size() * 16 * 4 * 3);
    met.clear();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_FALSE(met.contains(*model.rbegin()));
  }
}

// A growth past the budget is refused: the set keeps what it holds, stops
// at its table, and says so; it never takes more than the budget. Two sets
// of one read share it.
TEST(MetKeys, StopsAtTheBudget) {
  BudgetOf small(16 << 10);
  ReadBudget budget;
  EXPECT_EQ(budget.limit(), 16u << 10);
  MetKeys first(budget);
  MetKeys second(budget);
  std::set<Key> model;
  Key k = 1;
  while (!first.over() && k < 100000) {
    if (first.insert(k)) model.insert(k);
    ++k;
  }
  ASSERT_TRUE(first.over());
  EXPECT_LE(budget.held(), budget.limit());
  // Every key it took is there; it said so for each.
  for (Key m : model) ASSERT_TRUE(first.contains(m));
  // The other set finds the budget spent as well, before it passes it.
  int taken = 0;
  while (!second.over() && taken < 100000) {
    second.insert(Key{1} << 100 | static_cast<Key>(taken));
    ++taken;
  }
  EXPECT_TRUE(second.over());
  EXPECT_LE(budget.held(), budget.limit());
  first.clear();
  second.clear();
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace query_test
