// The statistics document is stored by the workbench as it is, so its field
// names, order and types are checked exactly.

#include <gtest/gtest.h>

#include <string>

#include "db/src/common/metrics.h"
#include "db/src/engine/engine_stats.h"
#include "db/tests/admin/bson_shape_util.h"
#include "db/tests/admin/stats_shapes.h"

namespace {

using ::common::metrics::EngineMetrics;
using proto::operation::StatsTag;
using namespace admin_test;

// Reports a failure and returns an empty string when getStats yields nothing, so the caller's
// comparison runs on empty bytes instead of dereferencing a missing result.
std::string stats(const EngineMetrics& m, uint8_t kind) {
  auto bytes = engine::engine::getStats(m, static_cast<StatsTag>(kind));
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::string();
}

// Kinds 1 to 6 have their own documents, while 0 and 7, which lie outside that range, must give
// the same shape as 255.
TEST(StatsReport, EachKindHasItsFieldsInOrder) {
  // Nothing is recorded here, so the expected fields have to be written even while their counters
  // are zero.
  EngineMetrics fresh;
  const struct {
    uint8_t kind;
    std::string shape;
  } cases[] = {
      {1, kWalShape},    {2, kDbShape},          {3, kIndexShape},
      {4, kVlogShape},   {5, "{status:string}"}, {6, "{status:string}"},
      {255, allShape()}, {0, allShape()},        {7, allShape()},
  };
  for (const auto& c : cases) {
    // The braces widen the uint8_t to int, because a stream would print it as a character.
    EXPECT_EQ(admin_test::bsonShape(stats(fresh, c.kind)), c.shape) << "kind " << int{c.kind};
  }
  // The shape only says that status is a string, so the exact texts for kinds 5 and 6 are pinned
  // separately.
  EXPECT_EQ(admin_test::renderBson(stats(fresh, 5)),
            "{\"status\":string \"gc metrics not enabled\"}");
  EXPECT_EQ(admin_test::renderBson(stats(fresh, 6)),
            "{\"status\":string \"stats history not available\"}");
}

TEST(StatsReport, FreshAndResetMetricsReportZeroEverywhere) {
  EngineMetrics m;
  std::string rest = withoutZeros(admin_test::renderBson(stats(m, 255)));
  // renderBson writes the type before each number, as in "int64 4", so finding neither type name
  // means no number was left.
  EXPECT_EQ(rest.find("int"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("double"), std::string::npos) << rest;

  ::common::metrics::add(m.db.total_reads, 3);
  ::common::metrics::add(m.wal.fsync_latency_sum_us, 3);
  ::common::metrics::add(m.vlog.bytes_reclaimed, 3);
  ::common::metrics::add(m.index.search_latency_sum_us, 3);
  ::common::metrics::add(m.wasm.total_requests_processed, 3);
  ::common::metrics::add(m.http.method_metrics[6].count, 3);
  ::common::metrics::add(m.http.total_requests, 3);
  // Set to 8 rather than 3, so that the limit can be told apart from the counters raised above.
  m.wasm.max_instances = 8;
  engine::engine::resetCounters(m);
  rest = withoutZeros(admin_test::renderBson(stats(m, 255)));
  // Only the configured limit is left; no method sub-document reappears.
  EXPECT_EQ(rest.find("int32 8"), rest.find("int"));
  // Searching from one character past the match skips the limit itself, so a hit here would be a
  // second integer.
  EXPECT_EQ(rest.find("int", rest.find("int32 8") + 1), std::string::npos) << rest;
  EXPECT_EQ(rest.find("OPTIONS"), std::string::npos) << rest;
}

TEST(StatsReport, AveragesAndHttpMethods) {
  EngineMetrics m;
  ::common::metrics::add(m.wal.total_appends, 4);
  ::common::metrics::add(m.wal.append_latency_sum_us, 10);
  ::common::metrics::add(m.wal.total_bytes_written, 1ull << 40);
  // A latency sum without a count averages to 0, not to a division by zero.
  ::common::metrics::add(m.wal.fsync_latency_sum_us, 7);
  ::common::metrics::add(m.index.total_updates, 3);
  ::common::metrics::add(m.index.update_latency_sum_us, 99);
  m.wasm.min_instances = 2;
  m.wasm.max_instances = 8;
  // Slot 1 is reported as POST and slot 0 as GET, and GET comes first in the document although
  // POST is filled first.
  auto& post = m.http.method_metrics[1];
  auto& get = m.http.method_metrics[0];
  ::common::metrics::add(post.count, 2);
  ::common::metrics::add(post.latency_sum_us, 5);
  ::common::metrics::add(get.count, 1);
  ::common::metrics::add(get.latency_sum_us, 4);
  ::common::metrics::add(m.http.total_requests, 3);
  ::common::metrics::add(m.http.total_latency_sum_us, 9);

  // The append average is 10 / 4 = 2.5, which integer division would cut to 2, and 1 << 40 would
  // not survive a 32-bit field.
  EXPECT_EQ(admin_test::renderBson(stats(m, 1)),
            "{\"total_appends\":int64 4,\"total_bytes_written\":int64 1099511627776,"
            "\"total_fsyncs\":int64 0,\"total_flushes\":int64 0,\"total_truncates\":int64 0,"
            "\"total_replays\":int64 0,\"avg_append_latency_us\":double 2.5,"
            "\"avg_fsync_latency_us\":double 0,\"avg_flush_latency_us\":double 0,"
            "\"avg_truncate_latency_us\":double 0}");
  // The update count is reported, its latency sum is not.
  const std::string index = admin_test::renderBson(stats(m, 3));
  EXPECT_NE(index.find("\"total_updates\":int64 3"), std::string::npos) << index;
  // Looks for the digits of the sum anywhere in the document, so the field name it might appear
  // under does not matter.
  EXPECT_EQ(index.find("99"), std::string::npos) << index;

  const std::string all = admin_test::renderBson(stats(m, 255));
  EXPECT_NE(all.find("\"min_instances\":int32 2,\"max_instances\":int32 8"), std::string::npos)
      << all;
  // The averages are 9 / 3 = 3 overall, 4 / 1 = 4 for GET and 5 / 2 = 2.5 for POST. The closing
  // braces right after POST also require that methods without requests are left out.
  EXPECT_NE(all.find("\"http\":{\"total_requests\":int64 3,\"avg_latency_us\":double 3,"
                     "\"GET\":{\"count\":int64 1,\"avg_latency_us\":double 4},"
                     "\"POST\":{\"count\":int64 2,\"avg_latency_us\":double 2.5}}"),
            std::string::npos)
      << all;
}

}  // namespace
