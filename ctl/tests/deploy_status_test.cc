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
  // The pid arrives as a quoted number and is still read as 4242. Keys the row has no use for,
  // nested ones included, are skipped, and the second row shows that fields may be missing.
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
  // A missing field is accepted, but a null, a wrong type, a fraction for an integer or a repeated
  // key is not. Text that breaks off is InvalidJson, while well-formed JSON of the wrong shape is
  // UnexpectedToken.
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
  // The columns are 20, 10, 10, 8, 8, 8 and 8 wide with one space between, 72 + 6 = 78 like the
  // rule. The header is one shorter because "RSS(MB)" is not padded to its eighth place.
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
  // Names are cut to their column, here to 20 and 10 characters, and 12.345 is shown with one
  // decimal. A pid of 0 shows as "-".
  EXPECT_EQ(rowLine(r),
            "analytics-pipeline.d a-very-lon stopped    24000    -        12.3     0.0     ");
  r.pid = -1;
  r.port = 123456789012;
  // A pid of -1 shows as "-" too. Numbers are not cut: the twelve-digit port overruns its eight
  // places and pushes the rest of the row to the right.
  EXPECT_EQ(rowLine(r),
            "analytics-pipeline.d a-very-lon stopped    123456789012 -        12.3     0.0     ");
  // Sixteen digits still show; seventeen do not fit the number's text.
  r.port = 1234567890123456;
  r.pid = 12345678901234567;
  // A number that is too long becomes a single "?", so a row does not show part of a number as if
  // it were the whole.
  EXPECT_EQ(rowLine(r),
            "analytics-pipeline.d a-very-lon stopped    1234567890123456 ?        12.3     0.0     ");
}

// Only the apps' own names are listed, read from the reply's structure (an
// escaped quote included); a reply that does not read, or says it failed,
// is said so, never shown as no apps.
TEST(Status, AppSummary) {
  struct Case {
    std::string body, want;
  };
  // A plain search for "name" would also pick up the services' names and the one inside the first
  // case's description. An app without a name of its own makes the whole reply unreadable instead
  // of being skipped.
  const std::vector<Case> cases = {
      {R"({"success":true,"apps":[{"name":"shop","services":[{"name":"shop.db.main"},)"
       R"({"name":"jobs.db.command"}]},{"description":"\"name\":\"x\"","name":"say \"hi\"",)"
       R"("services":[]}]})",
       "\nAPPS:\n  shop\n  say \"hi\"\n"},
      {R"({ "success" : true , "apps" : [ { "name" : "shop" } ] })", "\nAPPS:\n  shop\n"},
      {R"({"success":true,"apps":[]})", "\nAPPS:\n  (none)\n"},
      {R"({"success":false,"error":"Records unreadable"})",
       "\nAPPS:\n  (the workbench could not list apps: Records unreadable)\n"},
      {R"({"name":"cut)", "\nAPPS:\n  (failed to read /api/apps: InvalidJson)\n"},
      {R"({"success":true,"apps":{"name":"shop"}})",
       "\nAPPS:\n  (failed to read /api/apps: UnexpectedToken)\n"},
      {R"({"success":true,"apps":[{"services":[{"name":"shop.db.main"}]}]})",
       "\nAPPS:\n  (failed to read /api/apps: UnexpectedToken)\n"},
      {R"([{"name":"shop"}])", "\nAPPS:\n  (failed to read /api/apps: UnexpectedToken)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(renderAppSummary(c.body), c.want) << c.body;
}

TEST(Backup, SnapshotDirFromReply) {
  // The data field is a string that itself holds JSON, so it is decoded twice: \\\"b\\\" becomes
  // \"b\" after the first pass and "b" after the second.
  EXPECT_EQ(deploy::backup::extractSnapshotDir(
                R"({"success":true,"data":"{\"snapshot_dir\":\"/srv/snaps/a \\\"b\\\"\",\"name\":\"x\"}"})"),
            std::optional<std::string>("/srv/snaps/a \"b\""));
  // No data, data without the folder, data as an object instead of a string, and text that is not
  // JSON all give the same empty result.
  for (std::string body : {std::string(R"({"success":true,"dry_run":true})"),
                           std::string(R"({"success":true,"data":"{\"name\":\"x\"}"})"),
                           std::string(R"({"success":true,"data":{"snapshot_dir":"/x"}})"),
                           std::string("garbage")}) {
    EXPECT_EQ(deploy::backup::extractSnapshotDir(body), std::nullopt) << body;
  }
}

}  // namespace
}  // namespace ctl_test
