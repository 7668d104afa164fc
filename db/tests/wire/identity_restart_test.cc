// Identity on the real server across restarts. Document keys, with its wall
// clock set back over the span just written: four clients insert in batches, the
// server stops, its clock goes back to where the first insert was made,
// the same inserts run again; every acknowledged key must then be distinct
// and read back its own document. With the machine's clock, and with the
// clock rounded to a microsecond and to a millisecond, as coarse clock
// sources read (where every key of one reading differs only in its
// counter, so a restart that forgot the keys would repeat them all).
// Store ids, which a document's key carries in its top 16 bits: a store
// made after a restart never takes the id of a store dropped before it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/proto/operation.h"
#include "lib/utils/coding.h"

namespace identity_restart_test {

namespace op = proto::operation;
using wire_test::ServerProcess;
using wire_test::ServerSettings;
using wire_test::WireClient;

constexpr int kClients = 4;
constexpr int kBatches = 10;
constexpr int kBatchSize = 250;

// An acknowledged insert: its key and the unique name of its document.
struct Acked {
  op::u128 key = 0;
  std::string name;
};

// The unique name of document `i` of client `client` in run `run`, of
// fixed width so that no name holds another.
std::string docName(int run, int client, int i) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "r%d-c%d-%06d", run, client, i);
  return buf;
}

// Each of kClients clients inserts kBatches batches into "orders" at once;
// every key acknowledged, with its document's name.
std::vector<Acked> insertFromClients(const ServerProcess& server, int run) {
  std::vector<std::vector<Acked>> per_client(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = WireClient::connect(server.port());
      if (!client || !client->loginAdmin()) return;
      for (int b = 0; b < kBatches; ++b) {
        std::vector<std::string> docs;
        std::vector<std::string> names;
        for (int i = 0; i < kBatchSize; ++i) {
          names.push_back(docName(run, c, b * kBatchSize + i));
          docs.push_back(wire_test::makeDoc(names.back(), b * kBatchSize + i));
        }
        std::vector<std::string_view> views(docs.begin(), docs.end());
        auto r = client->call(op::BatchInsert{"orders", views});
        if (!r || r->status != op::Status::ok || r->results.size() != docs.size()) return;
        for (size_t i = 0; i < docs.size(); ++i) {
          // Each result is the document's key, 16 bytes as the wire codes
          // integers.
          if (r->results[i].size() != 16) return;
          const op::u128 key = utils::coding::decodeFixed<op::u128>(
              reinterpret_cast<const uint8_t*>(r->results[i].data()));
          per_client[c].push_back({key, names[i]});
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  std::vector<Acked> all;
  for (auto& list : per_client) all.insert(all.end(), list.begin(), list.end());
  return all;
}

// Stops the server as `sig` says and waits for it.
void stop(ServerProcess& server, int sig) {
  server.signal(sig);
  const int status = server.waitExit();
  if (sig == SIGTERM) {
    EXPECT_EQ(status, 0);
  }
}

TEST(IdentityRestartTest, EveryAcknowledgedKeyHoldsItsOwnDocumentAfterARestartWithTheClockSetBack) {
  struct Case {
    const char* name;
    int64_t round_ns;
    int stop_signal;
  };
  const Case cases[] = {
      {"machine clock, clean stop", 0, SIGTERM},
      {"1 us clock, clean stop", 1'000, SIGTERM},
      {"1 ms clock, clean stop", 1'000'000, SIGTERM},
      {"1 ms clock, killed", 1'000'000, SIGKILL},
  };
  constexpr size_t kPerRun = size_t{kClients} * kBatches * kBatchSize;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    ServerSettings s;
    // A sync per group, so that a kill keeps every acknowledged insert.
    s.flush_interval_in_ms = 0;
    server.writeConfig(s);
    ASSERT_TRUE(server.enableClockShift(c.round_ns));
    ASSERT_TRUE(server.start()) << server.stderrText();

    const auto first_insert = std::chrono::system_clock::now();
    std::vector<Acked> acked = insertFromClients(server, 1);
    ASSERT_EQ(acked.size(), kPerRun);
    stop(server, c.stop_signal);

    ASSERT_TRUE(server.start()) << server.stderrText();
    // Back to where the first insert was made, so that the second run's
    // readings go over the span the first one's keys were made in.
    const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now() - first_insert);
    ASSERT_TRUE(server.shiftWallClock(-back.count()));
    std::vector<Acked> again = insertFromClients(server, 2);
    ASSERT_EQ(again.size(), kPerRun);
    acked.insert(acked.end(), again.begin(), again.end());

    std::set<op::u128> keys;
    for (const Acked& a : acked) keys.insert(a.key);
    EXPECT_EQ(keys.size(), acked.size()) << "keys answered more than once";

    auto reader = WireClient::connect(server.port());
    ASSERT_TRUE(reader && reader->loginAdmin());
    size_t replaced = 0;
    for (const Acked& a : acked) {
      auto r = reader->call(op::Read{"orders", a.key});
      ASSERT_TRUE(r && r->status == op::Status::ok && r->data) << a.name;
      if (r->data->find(a.name) == std::string::npos) ++replaced;
    }
    EXPECT_EQ(replaced, 0u) << "documents replaced by a later insert under their key";
    stop(server, SIGTERM);
  }
}

// The store id a document key carries.
uint16_t storeIdOfInsert(const wire_test::WireReply& reply) {
  return static_cast<uint16_t>(wire_test::parseKeyText(wire_test::keyOfInsertReply(*reply.data)) >>
                               112);
}

TEST(IdentityRestartTest, AStoreMadeAfterARestartNeverTakesADroppedStoresId) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "clean stop" : "killed");
    ServerProcess server;
    ServerSettings s;
    s.flush_interval_in_ms = 0;
    server.writeConfig(s);
    ASSERT_TRUE(server.start()) << server.stderrText();
    uint16_t keep_id = 0;
    uint16_t x_id = 0;
    {
      auto admin = WireClient::connect(server.port());
      ASSERT_TRUE(admin && admin->loginAdmin());
      auto keep = admin->call(op::Insert{"keep", wire_test::makeDoc("k", 1), true});
      auto x = admin->call(op::Insert{"x", wire_test::makeDoc("x", 1), true});
      ASSERT_TRUE(keep && keep->status == op::Status::ok && x && x->status == op::Status::ok);
      keep_id = storeIdOfInsert(*keep);
      x_id = storeIdOfInsert(*x);
      auto dropped = admin->call(op::Drop{op::DocType::Store, "x"});
      ASSERT_TRUE(dropped && dropped->status == op::Status::ok);
      // A write after the drop, so that the flush's checkpoint passes the
      // drop and no replay of the log meets the dropped store again.
      auto more = admin->call(op::Insert{"keep", wire_test::makeDoc("k", 2), true});
      ASSERT_TRUE(more && more->status == op::Status::ok);
      auto flushed = admin->call(op::Flush{});
      ASSERT_TRUE(flushed && flushed->status == op::Status::ok);
    }
    stop(server, sig);
    ASSERT_TRUE(server.start()) << server.stderrText();
    auto admin = WireClient::connect(server.port());
    ASSERT_TRUE(admin && admin->loginAdmin());
    auto y = admin->call(op::Insert{"y", wire_test::makeDoc("y", 1), true});
    ASSERT_TRUE(y && y->status == op::Status::ok);
    EXPECT_NE(storeIdOfInsert(*y), x_id);
    EXPECT_NE(storeIdOfInsert(*y), keep_id);
    auto keep = admin->call(op::Insert{"keep", wire_test::makeDoc("k", 2), true});
    ASSERT_TRUE(keep && keep->status == op::Status::ok);
    EXPECT_EQ(storeIdOfInsert(*keep), keep_id);
    stop(server, SIGTERM);
  }
}

}  // namespace identity_restart_test
