// Crashes by SIGKILL at random moments: nothing acknowledged may be lost,
// nothing deleted may come back.

#include <gtest/gtest.h>

#include "db/tests/db/crash_harness.h"

namespace storage::db::testing {
namespace {

class DocumentCrashTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(DocumentCrashTest, AcknowledgedChangesSurviveRepeatedKills) {
  TempDir dir;
  CrashRunConfig run;
  run.seed = GetParam();
  run.rounds = 4;
  const CrashRunResult result = runCrashRounds(dir.path(), run);
  EXPECT_EQ(result.failure, "");
  EXPECT_GT(result.acknowledged, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DocumentCrashTest, ::testing::Values(1, 2, 3, 4));

// Catalog changes made by a child that is then killed: every acknowledged
// store, index record, user and role change is there after the restart.
TEST(CatalogCrashTest, AcknowledgedCatalogChangesSurviveAKill) {
  TempDir dir;
  const auto config = smallConfig(dir.path());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    utils::log::setMinLevel(utils::log::Level::error);
    StoreHarness store(config);
    if (!store.open()) ::_exit(2);
    auto& cat = store.db().catalog();
    for (uint32_t i = 0;; ++i) {
      const std::string n = std::to_string(i);
      auto s = cat.createStore("s" + n, std::nullopt);
      if (!s) ::_exit(3);
      if (!cat.createIndexForStore((*s)->store_id, "s" + n + ".f", "f",
                                   operation::FieldType::I64, false, "/x/s" + n + ".f.idx")) {
        ::_exit(4);
      }
      if (!cat.createUser("u" + n, "hash" + n, 1)) ::_exit(5);
      if (!cat.updateUserRole("u" + n, static_cast<uint8_t>(2 + i % 5))) ::_exit(6);
      crash_detail::writeReport(fds[1], crash_detail::Report{1, 0, 0, i, 0});
    }
  }
  ::close(fds[1]);
  // Let it get some way, then kill it wherever it is.
  uint32_t acked = 0;
  crash_detail::Report r;
  while (acked < 12 && ::read(fds[0], &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r))) {
    acked = r.index + 1;
  }
  ::usleep(3000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (::read(fds[0], &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r))) acked = r.index + 1;
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(acked, 12u);

  StoreHarness store(config);
  ASSERT_TRUE(store.open());
  auto& cat = store.db().catalog();
  for (uint32_t i = 0; i < acked; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    const auto* s = cat.getStore("s" + n);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->store_id, 101 + i);
    const auto* idx = cat.getIndex("s" + n + ".f");
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(idx->store_id, s->store_id);
    const auto* u = cat.getUser("u" + n);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->role, 2 + i % 5);
    EXPECT_EQ(u->password_hash, "hash" + n);
  }
  // The store ids go on above every store made before the kill.
  auto next = cat.createStore("after", std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ(cat.getStoreById((*next)->store_id), *next);
  EXPECT_GE((*next)->store_id, 101 + acked);
}

}  // namespace
}  // namespace storage::db::testing
