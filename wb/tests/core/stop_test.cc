// End-to-end: stopping the real workbench while a scheduled task runs.
// SIGTERM (a supervisor's stop) and SIGINT (Ctrl-C) stop it in order, with
// the interrupted run recorded; a process killed outright leaves the run
// marked running, and the next start records it.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lib/bson/document.h"
#include "lib/utils/json.h"
#include "lib/utils/tests/wait.h"
#include "wb/src/api/deploy.h"
#include "wb/src/tasks/scheduler.h"
#include "wb/src/tasks/storage.h"
#include "wb/tests/core/harness_util.h"

namespace {

using bson::document::BsonDocument;
using tasks::storage::Store;

// A "service" whose port takes connections (the kernel completes them into
// a long backlog) but never answers: a task on it waits until stopped.
class SilentService {
 public:
  SilentService() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::listen(fd_, 64) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }
  ~SilentService() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

std::string statusOf(const tasks::storage::Document& d) {
  return std::string(tasks::scheduler::bsonGetString(d.value, "last_run_status").value_or(""));
}

// The schedule "nightly-export" as a user sees it, from GET /api/schedules.
std::optional<utils::json::Value> listed(wb_test::Workbench& wb) {
  auto reply = utils::json::parse(wb.get("/api/schedules").body);
  const auto* all = reply ? reply->find("schedules") : nullptr;
  if (all == nullptr || !all->isArray()) return std::nullopt;
  for (const auto& s : all->items()) {
    const auto* name = s.find("name");
    if (name != nullptr && name->isString() && name->asString() == "nightly-export") return s;
  }
  return std::nullopt;
}

std::string field(const std::optional<utils::json::Value>& s, std::string_view name) {
  const auto* v = s ? s->find(name) : nullptr;
  return v != nullptr && v->isString() ? v->asString() : std::string();
}

TEST(WbStop, ASignalRecordsTheRunningTaskAsInterruptedAndAStartRecordsOneLeftRunning) {
  wb_test::SystemDb db;
  ASSERT_TRUE(db.ok());
  wb_test::Workbench wb;
  wb.writeConfig(db.port());
  ASSERT_TRUE(wb.start());
  ASSERT_TRUE(wb.connectSystemDb());
  // Stopped with nothing running: it ends at once, with status 0.
  ASSERT_EQ(::kill(wb.pid(), SIGTERM), 0);
  EXPECT_EQ(wb.waitExit(), 0);

  SilentService silent;
  ASSERT_NE(silent.port(), 0);
  auto opened = tasks::storage::WbStorage::init("127.0.0.1:" + std::to_string(db.port()) +
                                                ";uid=admin;key=" + std::string(wb_test::adminKey()));
  ASSERT_TRUE(opened);
  auto& store = **opened;
  BsonDocument service;
  // A replica's record type: the command node's start neither files it
  // into an app nor starts it, while its tasks still reach it.
  ASSERT_TRUE(service.putString("name", "silent") && service.putString("admin_uid", "admin") &&
              service.putString("admin_key", wb_test::adminKey()) &&
              service.putInt32("port", silent.port()) &&
              service.putString("service_type", "query"));
  ASSERT_TRUE(store.put(Store::services, service.data()));
  // Due at once, so the first tick of a start runs it.
  auto schedule = [&] {
    BsonDocument d;
    EXPECT_TRUE(d.putString("name", "nightly-export") && d.putString("service", "silent") &&
                d.putString("task_type", "export") && d.putString("cron_expr", "0 3 * * *") &&
                d.putBool("enabled", true) &&
                d.putString("manifest", "store: items\nformat: json\n") &&
                d.putInt64("next_run_at", 1));
    return std::string(d.data());
  };
  ASSERT_TRUE(store.put(Store::schedules, schedule()));
  auto stored = [&] {
    auto found = store.findByField(Store::schedules, "name", "nightly-export");
    EXPECT_TRUE(found && *found);
    return found && *found ? std::optional(**found) : std::nullopt;
  };

  for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    auto before = stored();
    ASSERT_TRUE(before);
    ASSERT_TRUE(store.update(Store::schedules, before->key, schedule()));
    ASSERT_TRUE(wb.start());
    ASSERT_TRUE(utils_test::waitFor([&] {
      return field(listed(wb), "last_run_status") == "running";
    })) << "the schedule did not start";
    ASSERT_EQ(::kill(wb.pid(), sig), 0);
    const int status = wb.waitExit();
    auto after = stored();
    ASSERT_TRUE(after);
    if (sig != SIGKILL) {
      EXPECT_EQ(status, 0);
      EXPECT_NE(wb.stderrText().find("Received " + std::string(sig == SIGINT ? "SIGINT" : "SIGTERM")),
                std::string::npos);
      EXPECT_EQ(statusOf(*after), "failed");
      EXPECT_EQ(tasks::scheduler::bsonGetString(after->value, "last_run_error"),
                tasks::scheduler::kInterruptedByStop);
      continue;
    }
    // Killed: nothing could write the outcome; the next start does.
    EXPECT_EQ(statusOf(*after), "running");
    // Disabled, still marked running: the start must not run it again.
    auto disabled = api::deploy::withEnabled(after->value, false);
    ASSERT_TRUE(disabled);
    ASSERT_TRUE(store.update(Store::schedules, after->key, *disabled));
    ASSERT_TRUE(wb.start());
    ASSERT_TRUE(utils_test::waitFor([&] {
      return field(listed(wb), "last_run_status") == "failed";
    })) << "the run left running was not recorded";
    EXPECT_EQ(field(listed(wb), "last_run_error"), tasks::scheduler::kInterruptedByStop);
    ASSERT_EQ(::kill(wb.pid(), SIGTERM), 0);
    EXPECT_EQ(wb.waitExit(), 0);
  }
}

}  // namespace
