// The real server under its default sync interval: a burst of acknowledged
// inserts, then quiet, then SIGKILL. No later write comes to push the burst
// to the log file, so the server must do it by itself; the restarted
// server then reads every insert back.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Whether a file of the server's log folder holds `bytes`.
bool logHolds(const ServerProcess& server, const std::string& bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(server.dir() + "/wals", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(bytes) != std::string::npos) return true;
  }
  return false;
}

// A burst of `burst` acknowledged inserts on the started `server`, then
// `after_burst()`, then quiet (no request at all) until the log file holds
// the burst, then SIGKILL; the restarted server reads every insert back.
void burstQuietKillAndReadBack(ServerProcess& server, int burst,
                               const std::function<void()>& after_burst) {
  constexpr size_t kDocBytes = 200;
  std::vector<std::string> keys;
  {
    auto admin = WireClient::connect(server.port());
    ASSERT_TRUE(admin && admin->loginAdmin());
    // The store's creation and a first document: whatever they sync.
    auto first = admin->call(op::Insert{"burst", wire_test::makeDoc("d", -1, kDocBytes), true});
    ASSERT_TRUE(first && first->status == op::Status::ok && first->data);
    keys.push_back(wire_test::keyOfInsertReply(*first->data));
    const uint64_t before = logBytes(server);
    for (int i = 0; i < burst; ++i) {
      auto r = admin->call(op::Insert{"burst", wire_test::makeDoc("d", i, kDocBytes), true});
      ASSERT_TRUE(r && r->status == op::Status::ok && r->data);
      keys.push_back(wire_test::keyOfInsertReply(*r->data));
    }
    after_burst();
    // The burst's last document in a log file: a sync during the burst
    // may have written most of it while the rest waits for the interval,
    // so the bytes written say nothing of the last document.
    const std::string last = wire_test::makeDoc("d", burst - 1, kDocBytes);
    EXPECT_TRUE(utils_test::waitFor([&] { return logHolds(server, last); }))
        << "the log file holds " << logBytes(server) - before << " bytes of the burst";
  }
  server.signal(SIGKILL);
  server.waitExit();

  ASSERT_TRUE(server.start()) << server.stderrText();
  auto c = WireClient::connect(server.port());
  ASSERT_TRUE(c && c->loginAdmin());
  EXPECT_EQ(wire_test::firstKeyNotReadBack(*c, "burst", keys), -1);
}

TEST(QuietLogTest, AnAcknowledgedBurstSurvivesAKillAfterQuiet) {
  ServerProcess server;
  const ServerSettings s;  // flush_interval_in_ms 100, as the default configuration
  ASSERT_GT(s.flush_interval_in_ms, 0);
  server.writeConfig(s);
  ASSERT_TRUE(server.start()) << server.stderrText();
  burstQuietKillAndReadBack(server, 20, [] {});
}

// The same after the server's wall clock is set back (a time sync, a
// restored virtual machine) between the burst and the quiet: the interval
// runs on a clock that no setting moves, so the burst still reaches the
// log within it. The step is longer than the wait's idle give-up, so a log
// that waited for the wall clock to catch up would fail the wait.
TEST(QuietLogTest, AnAcknowledgedBurstSurvivesAKillAfterTheWallClockIsSetBack) {
  ServerProcess server;
  ServerSettings s;
  s.flush_interval_in_ms = 200;
  server.writeConfig(s);
  ASSERT_TRUE(server.enableClockShift());
  ASSERT_TRUE(server.start()) << server.stderrText();
  burstQuietKillAndReadBack(server, 200,
                            [&] { ASSERT_TRUE(server.shiftWallClock(-10 * 60 * 1000)); });
}

}  // namespace quiet_log_test
