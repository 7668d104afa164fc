// A writer killed with SIGKILL loses nothing it acknowledged.

// Operations are written with designated initializers naming only the
// fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/src/common/keygen.h"
#include "db/tests/engine/engine_util.h"

namespace engine_test {
namespace {

constexpr int kInserts = 10000;

// Varied sizes, so that value-log entries and flushes do not line up.
std::string crashDoc(int64_t i) { return doc(i, 100 + static_cast<size_t>(i % 7) * 60); }

class EngineCrashTest : public ::testing::TestWithParam<size_t> {};

TEST_P(EngineCrashTest, AcknowledgedInsertsSurviveAKill) {
  orv_test::TempDir dir;
  const auto config = testConfig(dir.file("data"));
  const auto reports = runAndKill(
      [&](const auto& report) {
        auto engine = Engine::init(config);
        if (!engine) ::_exit(2);
        Engine* e = engine->release();  // never released: the kill ends it
        for (int i = 0; i < kInserts; ++i) {
          const std::string d = crashDoc(i);
          auto r = engine::dispatch::dispatch(
              *e, op::Insert{.store_ns = "crash", .payload = d, .auto_create = true},
              e->config().limits.max_message_size);
          if (!r || !r->data()) ::_exit(2);
          report(Report{.n = i, .key = parseInsertReply(*r->data())});
        }
      },
      GetParam());
  ASSERT_GE(reports.size(), GetParam());

  auto engine = Engine::init(config);
  ASSERT_TRUE(engine);
  Engine& e = **engine;
  for (const Report& r : reports) {
    auto got = e.get(r.key);
    ASSERT_TRUE(got) << "insert " << r.n << ": " << utils::errorName(got.error());
    ASSERT_EQ(*got, crashDoc(r.n)) << "insert " << r.n;
  }

  auto scan = engine::dispatch::dispatch(e, op::Scan{.store_ns = "crash", .limit = 100000},
                                         e.config().limits.max_message_size);
  ASSERT_TRUE(scan);
  const auto keys = EngineHarness::replyKeys(*scan);
  // The insert in flight at the kill may have reached the log.
  EXPECT_GE(keys.size(), reports.size());
  EXPECT_LE(keys.size(), reports.size() + 1);
  std::set<Key> found(keys.begin(), keys.end());
  for (const Report& r : reports) EXPECT_TRUE(found.contains(r.key)) << "insert " << r.n;
}

// Killed while inserting, and killed after the last insert without a
// shutdown.
INSTANTIATE_TEST_SUITE_P(KillPoints, EngineCrashTest, ::testing::Values(6000, kInserts));

}  // namespace
}  // namespace engine_test
