// The status table: reading GET /api/services, the row layout and the
// app summary.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/src/deploy/backup.h"
#include "ctl/src/deploy/status.h"

namespace ctl_test {
namespace {

using namespace deploy::lifecycle;

TEST(Status, ParseServices) {
  auto rows = parseServices(
      R"([{"name":"analytics-pipeline.db.command","app":"shop","service_type":"command",)"
      R"("status":"running","port":24000,"pid":"4242","cpu_percent":12.345,"rss_mb":"0",)"
      R"("description":"x","admin_key":"k","replica":{"a":[1,{"b":null}]}},)"
      R"({"name":"jobs","port":24002,"pid":-1}])");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  const ServiceRow& a = (*rows)[0];
  EXPECT_EQ(a.name, "analytics-pipeline.db.command");
  EXPECT_EQ(a.pid, 4242);
  EXPECT_DOUBLE_EQ(a.cpu_percent, 12.345);
  EXPECT_EQ((*rows)[1].app, "");

  struct Bad {
    std::string body;
    utils::Error error;
  };
  const std::vector<Bad> bad = {
      {R"([{"name":"a","port":null}])", utils::Error::UnexpectedToken},
      {R"([{"name":"a","name":"b"}])", utils::Error::DuplicateField},
      {R"({"success":true,"dry_run":true})", utils::Error::UnexpectedToken},
      {R"([1])", utils::Error::UnexpectedToken},
      {R"([{"name":5}])", utils::Error::UnexpectedToken},
      {R"([{"port":1.5}])", utils::Error::UnexpectedToken},
      {R"([{"name":"a")", utils::Error::InvalidJson},
  };
  for (const Bad& b : bad) {
    auto r = parseServices(b.body);
    ASSERT_FALSE(r.has_value()) << b.body;
    EXPECT_EQ(r.error(), b.error) << b.body;
  }
}

TEST(Status, TableLayout) {
  EXPECT_EQ(headerLine(),
            "SERVICE              APP        STATE      PORT     PID      CPU%     RSS(MB)");
  EXPECT_EQ(headerLine().size(), 77u);
  EXPECT_EQ(ruleLine().size(), 78u);
  ServiceRow r;
  r.name = "analytics-pipeline.db.command";
  r.app = "a-very-long-app";
  r.status = "stopped";
  r.port = 24000;
  r.pid = 0;
  r.cpu_percent = 12.345;
  r.rss_mb = 0;
  EXPECT_EQ(rowLine(r),
            "analytics-pipeline.d a-very-lon stopped    24000    -        12.3     0.0     ");
  r.pid = -1;
  r.port = 123456789012;
  EXPECT_EQ(rowLine(r),
            "analytics-pipeline.d a-very-lon stopped    123456789012 -        12.3     0.0     ");
  // Sixteen digits still show; seventeen do not fit the number's text.
  r.port = 1234567890123456;
  r.pid = 12345678901234567;
  EXPECT_EQ(rowLine(r),
            "analytics-pipeline.d a-very-lon stopped    1234567890123456 ?        12.3     0.0     ");
}

TEST(Status, AppSummary) {
  EXPECT_EQ(renderAppSummary(
                R"({"success":true,"apps":[{"name":"shop","services":[{"name":"api.db.command"},)"
                R"({"name":"jobs.db.command"}]}]})"),
            "\nAPPS:\n  shop\n  api.db.command\n  jobs.db.command\n");
  EXPECT_EQ(renderAppSummary(R"({"success":true,"apps":[]})"), "\nAPPS:\n  (none)\n");
  EXPECT_EQ(renderAppSummary(R"({"name":"cut)"), "\nAPPS:\n  (none)\n");
}

TEST(Backup, SnapshotDirFromReply) {
  EXPECT_EQ(deploy::backup::extractSnapshotDir(
                R"({"success":true,"data":"{\"snapshot_dir\":\"/srv/snaps/a \\\"b\\\"\",\"name\":\"x\"}"})"),
            std::optional<std::string>("/srv/snaps/a \"b\""));
  for (std::string body : {std::string(R"({"success":true,"dry_run":true})"),
                           std::string(R"({"success":true,"data":"{\"name\":\"x\"}"})"),
                           std::string(R"({"success":true,"data":{"snapshot_dir":"/x"}})"),
                           std::string("garbage")}) {
    EXPECT_EQ(deploy::backup::extractSnapshotDir(body), std::nullopt) << body;
  }
}

}  // namespace
}  // namespace ctl_test
