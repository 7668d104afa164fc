// The admin's writes to its own store on the real server, under the default
// configuration, while read-only users loop scans over a whole large store:
// every insert is answered while the scans go on, each waiting for a step
// of the scans under way, not for their ends or for the scans after them.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/proto/operation.h"

// Named: the test programs are built as unity sources.
namespace read_turns_test {

namespace op = proto::operation;
using wire_test::ServerProcess;
using wire_test::ServerSettings;
using wire_test::WireClient;

TEST(ReadTurns, AdminInsertsAreAnsweredWhileReadOnlyUsersLoopWholeStoreScans) {
  ServerProcess server;
  server.writeConfig(ServerSettings{});
  ASSERT_TRUE(server.start());
  auto admin = WireClient::connect(server.port());
  ASSERT_TRUE(admin && admin->loginAdmin());
  const std::string user = wire_test::userPayload("reader", 2);
  auto made = admin->call(op::Create{op::DocType::User, "", user, false, std::nullopt});
  ASSERT_TRUE(made && made->status == op::Status::ok && made->data);
  const std::string reader_key = *made->data;

  constexpr int kDocs = 40000;
  for (int at = 0; at < kDocs; at += 5000) {
    std::vector<std::string> docs;
    for (int i = at; i < at + 5000; ++i) docs.push_back(wire_test::makeDoc("doc", i, 100));
    std::vector<std::string_view> views(docs.begin(), docs.end());
    auto r = admin->call(op::BatchInsert{"big", views});
    ASSERT_TRUE(r && r->status == op::Status::ok);
  }
  auto flushed = admin->call(op::Flush{});
  ASSERT_TRUE(flushed && flushed->status == op::Status::ok);

  // Each reader loops a scan that reads every document and matches none,
  // until the admin is done or it has scanned kMaxScans times.
  constexpr int kMaxScans = 12;
  std::atomic<bool> stop{false};
  std::atomic<int> scans{0};
  std::atomic<int> failures{0};
  auto reader = [&] {
    auto c = WireClient::connect(server.port());
    auto in = c ? c->login("reader", reader_key) : utils::Result<wire_test::WireReply>{};
    if (!c || !in || in->status != op::Status::ok) {
      failures.fetch_add(1);
      scans.fetch_add(kMaxScans);
      return;
    }
    for (int i = 0; i < kMaxScans && !stop.load(); ++i) {
      auto r = c->call(op::Query{"big", R"({"filter":{"name":{"$regex":"^nowhere$"}}})"});
      if (!r || r->status != op::Status::ok) failures.fetch_add(1);
      scans.fetch_add(1);
    }
  };
  std::thread r1(reader);
  std::thread r2(reader);
  // The readers are looping once each scan has ended at least once.
  while (scans.load() < 2 && failures.load() == 0) std::this_thread::yield();

  // Inserts answered before any scan under way ended.
  constexpr int kInserts = 10;
  int within_scans = 0;
  for (int i = 0; i < kInserts; ++i) {
    const int before = scans.load();
    auto r = admin->call(op::Insert{"own", wire_test::makeDoc("mine", i), true});
    ASSERT_TRUE(r && r->status == op::Status::ok);
    if (scans.load() == before) ++within_scans;
  }
  // Every insert was answered while the readers still had scans to run.
  const bool readers_still_scanning = scans.load() < 2 * kMaxScans;
  stop = true;
  r1.join();
  r2.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(readers_still_scanning) << scans.load() << " scans";
  // A waiting insert goes in at the end of the step each reader is in, a
  // small part of a scan, so most inserts see no scan end. One that had to
  // wait for whole scans would see at least one end every time.
  EXPECT_GE(within_scans, kInserts / 2);
}

}  // namespace read_turns_test
