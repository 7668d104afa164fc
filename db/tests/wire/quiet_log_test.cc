// The real server under its default sync interval: a burst of acknowledged
// inserts, then quiet, then SIGKILL. No later write comes to push the burst
// to the log file, so the server must do it by itself; the restarted
// server then reads every insert back.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/proto/operation.h"
#include "lib/utils/tests/wait.h"

namespace quiet_log_test {

namespace op = proto::operation;
using wire_test::ServerProcess;
using wire_test::ServerSettings;
using wire_test::WireClient;

// Bytes of every file in the server's log folder.
uint64_t logBytes(const ServerProcess& server) {
  namespace fs = std::filesystem;
  uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(server.dir() + "/wals", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e;
    if (it->is_regular_file(e)) total += it->file_size(e);
  }
  return total;
}

TEST(QuietLogTest, AnAcknowledgedBurstSurvivesAKillAfterQuiet) {
  constexpr int kBurst = 20;
  constexpr size_t kDocBytes = 200;
  ServerProcess server;
  const ServerSettings s;  // flush_interval_in_ms 100, as the default configuration
  ASSERT_GT(s.flush_interval_in_ms, 0);
  server.writeConfig(s);
  ASSERT_TRUE(server.start()) << server.stderrText();
  std::vector<std::string> keys;
  {
    auto admin = WireClient::connect(server.port());
    ASSERT_TRUE(admin && admin->loginAdmin());
    // The store's creation and a first document: whatever they sync.
    auto first = admin->call(op::Insert{"burst", wire_test::makeDoc("d", -1, kDocBytes), true});
    ASSERT_TRUE(first && first->status == op::Status::ok && first->data);
    keys.push_back(wire_test::keyOfInsertReply(*first->data));
    const uint64_t before = logBytes(server);
    for (int i = 0; i < kBurst; ++i) {
      auto r = admin->call(op::Insert{"burst", wire_test::makeDoc("d", i, kDocBytes), true});
      ASSERT_TRUE(r && r->status == op::Status::ok && r->data);
      keys.push_back(wire_test::keyOfInsertReply(*r->data));
    }
    // Quiet: no request at all until the log file holds the burst.
    EXPECT_TRUE(utils_test::waitFor(
        [&] { return logBytes(server) >= before + kBurst * kDocBytes; }))
        << "the log file holds " << logBytes(server) - before << " bytes of the burst";
  }
  server.signal(SIGKILL);
  server.waitExit();

  ASSERT_TRUE(server.start()) << server.stderrText();
  auto c = WireClient::connect(server.port());
  ASSERT_TRUE(c && c->loginAdmin());
  EXPECT_EQ(wire_test::firstKeyNotReadBack(*c, "burst", keys), -1);
}

}  // namespace quiet_log_test
