/*
 * Drives the budget that decides which log lines may be written, using scripted steps and made-up
 * times instead of a real clock. Each step asks for one line and compares the answer: a number
 * means the line is written and carries that many earlier lines left out, nothing means it is left
 * out itself. Steps within a case build on each other, while each case starts with a fresh budget.
 */
#include "lib/utils/line_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace utils::line_budget {
namespace {

struct Step {
  const char* key;
  int64_t now_ms;
  std::optional<uint64_t> expected;  // nothing: the line is left out
};

struct Case {
  const char* what;
  std::vector<Step> steps;
};

TEST(LineBudgetTest, LinesPerKeyAndInAllPerWindow) {
  const Limits limits{.per_key = 2, .total = 3, .window_ms = 1000, .max_keys = 2};
  // In the first case the window opened at 0 ends at 1000, so the line at 1000 passes and reports
  // the two lost at 20 and 30. In the second, a and b use up the total of 3, though a has used
  // just one of its own 2.
  const Case cases[] = {
      {"a key's lines beyond its share wait for its next window, which reports them",
       {{"a", 0, 0}, {"a", 10, 0}, {"a", 20, std::nullopt}, {"a", 30, std::nullopt},
        {"a", 1000, 2}, {"a", 1001, 0}}},
      {"all keys together stop at the total",
       {{"a", 0, 0}, {"b", 0, 0}, {"b", 1, 0}, {"a", 2, std::nullopt}, {"a", 1002, 1}}},
      {"a key that finds the table full is counted and reported with another key's line",
       {{"a", 0, 0}, {"b", 0, 0}, {"c", 5, std::nullopt}, {"a", 6, 1}}},
      {"ended windows make room, their unreported lines move to the next line",
       {{"a", 0, 0}, {"a", 1, 0}, {"a", 2, std::nullopt}, {"b", 3, 0}, {"c", 1500, 1},
        {"c", 1501, 0}}},
      {"a clock that goes back ends the window",
       {{"a", 5000, 0}, {"a", 5000, 0}, {"a", 5000, std::nullopt}, {"a", 10, 1}}},
  };
  for (const Case& c : cases) {
    // A new budget per case, so counts and windows do not leak into the next.
    LineBudget budget(limits);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(budget.take(s.key, s.now_ms), s.expected) << c.what << ", step " << i;
    }
  }
}

// A step of a key's line, with its kind; "forget" as the kind forgets the
// key instead (its `expected` is unused).
struct KindStep {
  const char* key;
  const char* kind;
  int64_t now_ms;
  std::optional<uint64_t> expected;
};

TEST(LineBudgetTest, FirstLineOfEachKindAndForgottenKeys) {
  const Limits limits{.per_key = 1, .total = 2, .window_ms = 1000, .max_keys = 2};
  struct KindCase {
    const char* what;
    std::vector<KindStep> steps;
  };
  // In the last case forgetting "a" hands its 2 lost lines to "b", but does not refund the total:
  // "a" is refused again at 5, since two lines are already out.
  const KindCase cases[] = {
      {"past its share a key still writes the first line of each kind, once per window",
       {{"a", "x", 0, 0}, {"a", "x", 1, std::nullopt}, {"a", "y", 2, 1},
        {"a", "y", 3, std::nullopt}, {"a", "y", 1003, 1}}},
      {"past the total too, and with the table full",
       {{"a", "", 0, 0}, {"b", "", 1, 0}, {"b", "x", 2, 0}, {"c", "", 3, std::nullopt},
        {"c", "y", 4, 1}, {"c", "y", 5, std::nullopt}}},
      {"a forgotten key's count goes with the next line of any key",
       {{"a", "", 0, 0}, {"a", "", 1, std::nullopt}, {"a", "", 2, std::nullopt},
        {"a", "forget", 3, std::nullopt}, {"b", "", 4, 2}, {"a", "", 5, std::nullopt},
        {"a", "", 1005, 1}}},
  };
  for (const KindCase& c : cases) {
    LineBudget budget(limits);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const KindStep& s = c.steps[i];
      // Compared as text; == on two char pointers would compare addresses.
      if (std::string_view(s.kind) == "forget") {
        budget.forget(s.key);
        continue;
      }
      EXPECT_EQ(budget.take(s.key, s.now_ms, s.kind), s.expected) << c.what << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace utils::line_budget
