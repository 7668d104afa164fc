// Named sequences on the real server: many sequences of a user without the
// admin role, then clean stops, kills and checkpoints, after each of which
// every sequence goes on from its last number; and a sequences file the
// server cannot read, which stops its start-up and is left as it was.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/utils/tests/child_process.h"

namespace {

namespace op = proto::operation;
namespace aop = proto::protoa::operation;
using wire_test::ServerProcess;
using wire_test::ServerSettings;
using wire_test::WireClient;

constexpr const char* kWriterKey = "d3JpdGVyd3JpdGVyd3JpdGVyd3JpdGVyd3JpdGVyd3I=";
constexpr uint8_t kReadWrite = 1;

// Sequence name -> the last number it answered.
using Last = std::map<std::string, int64_t>;

WireClient loggedIn(const ServerProcess& server, std::string_view uid, std::string_view key) {
  auto c = WireClient::connect(server.port());
  EXPECT_TRUE(c);
  auto r = c->login(uid, key);
  EXPECT_TRUE(r && r->status == op::Status::ok);
  return std::move(*c);
}

// Calls NextSequence once for each of `names`, a window of requests in
// flight at a time, and checks each answer against `last` (a known name
// goes on from its last number, a new one starts at 1), which it updates.
void stepAll(WireClient& c, const std::vector<std::string>& names, Last& last) {
  constexpr size_t kWindow = 64;
  for (size_t from = 0; from < names.size(); from += kWindow) {
    const size_t to = std::min(names.size(), from + kWindow);
    for (size_t i = from; i < to; ++i) ASSERT_TRUE(c.sendRawPacket(op::NextSequence{names[i]}));
    for (size_t i = from; i < to; ++i) {
      auto r = c.readReply();
      ASSERT_TRUE(r && r->status == op::Status::ok && r->data) << names[i];
      auto [it, added] = last.try_emplace(names[i], 0);
      ASSERT_EQ(*r->data, std::to_string(it->second + 1)) << names[i].substr(0, 16);
      it->second += 1;
    }
  }
}

// Admin writes that fill memtables and flush them: each a checkpoint.
void checkpoints(WireClient& admin, int count) {
  for (int i = 0; i < count; ++i) {
    for (int d = 0; d < 20; ++d) {
      auto r = admin.call(op::Insert{"filler", wire_test::makeDoc("f", d, 2000), true});
      ASSERT_TRUE(r && r->status == op::Status::ok);
    }
    auto f = admin.call(op::Flush{});
    ASSERT_TRUE(f && f->status == op::Status::ok);
  }
}

void stopWith(ServerProcess& server, int sig) {
  server.signal(sig);
  const int status = server.waitExit();
  if (sig == SIGTERM) {
    EXPECT_EQ(status, 0);
  }
}

TEST(SequencesRestartTest, EverySequenceGoesOnAcrossStopsKillsAndCheckpoints) {
  ServerProcess server;
  ServerSettings s;
  s.memtable = 64 * 1024;
  server.writeConfig(s);
  ASSERT_TRUE(server.start()) << server.stderrText();

  std::vector<std::string> writer_names;
  for (int i = 0; i < 4000; ++i) {
    std::string name = "customer-" + std::to_string(i) + "-";
    name.resize(256, 'c');
    writer_names.push_back(std::move(name));
  }
  std::vector<std::string> every = writer_names;
  every.push_back("victim");
  Last last;
  {
    auto admin = loggedIn(server, "admin", wire_test::defaultAdminKey());
    auto r = admin.call(op::Create{op::DocType::User, "",
                                   wire_test::userPayload("writer", kReadWrite, kWriterKey), false,
                                   std::nullopt});
    ASSERT_TRUE(r && r->status == op::Status::ok);
    for (int i = 0; i < 5; ++i) stepAll(admin, {"victim"}, last);
    // More than a megabyte of sequences from a user without the admin role.
    auto writer = loggedIn(server, "writer", kWriterKey);
    stepAll(writer, writer_names, last);
    checkpoints(admin, 3);
  }
  stopWith(server, SIGTERM);
  EXPECT_GT(std::filesystem::file_size(server.dir() + "/_sequences.dat"), 1'000'000u);

  // Clean restart; a clean restart after checkpoints; a kill after a
  // checkpoint; a kill with steps after the last checkpoint (only the
  // log holds them, so it syncs every step).
  struct Round {
    int stop;
    int64_t flush_interval_in_ms;
  };
  for (const Round round : {Round{SIGTERM, 100}, Round{SIGKILL, 100}, Round{SIGKILL, 0}}) {
    s.flush_interval_in_ms = round.flush_interval_in_ms;
    server.writeConfig(s);
    ASSERT_TRUE(server.start()) << server.stderrText();
    EXPECT_TRUE(server.logText().find("Loaded 4001 sequences from _sequences.dat") !=
                std::string::npos);
    auto admin = loggedIn(server, "admin", wire_test::defaultAdminKey());
    if (round.flush_interval_in_ms == 0) {
      checkpoints(admin, 1);
      std::vector<std::string> some = {"victim"};
      for (size_t i = 0; i < writer_names.size(); i += 97) some.push_back(writer_names[i]);
      stepAll(admin, some, last);
      stopWith(server, round.stop);
      continue;
    }
    stepAll(admin, every, last);
    checkpoints(admin, 2);
    stopWith(server, round.stop);
  }

  ASSERT_TRUE(server.start()) << server.stderrText();
  auto writer = loggedIn(server, "writer", kWriterKey);
  stepAll(writer, every, last);
  // Five steps at first, one in each round, one now.
  EXPECT_EQ(last["victim"], 5 + 3 + 1);
}

TEST(SequencesRestartTest, AFileTheServerCannotReadStopsStartUpAndIsKept) {
  ServerProcess server;
  server.writeConfig({});
  ASSERT_TRUE(server.start()) << server.stderrText();
  Last last;
  {
    auto admin = loggedIn(server, "admin", wire_test::defaultAdminKey());
    stepAll(admin, {"orders", "orders", "invoices"}, last);
  }
  stopWith(server, SIGTERM);
  const std::string path = server.dir() + "/_sequences.dat";
  const std::string good = utils_test::fileText(path);
  ASSERT_FALSE(good.empty());

  const struct {
    const char* name;
    std::string content;
    std::string why;
  } cases[] = {
      {"damaged", good + "refunds\t1O\n", "line 3 is not a name"},
      {"cut short", good.substr(0, good.size() - 1), "line 2 has no LF (the file is cut short)"},
      {"too large", good + std::string(8 * 1024 * 1024, '\n'), "it is larger than 8388608 bytes"},
  };
  for (const auto& c : cases) {
    server.writeFile("_sequences.dat", c.content);
    EXPECT_NE(server.runToExit(), 0) << c.name;
    const std::string log = server.logText();
    EXPECT_NE(log.find("Cannot read the sequences file '" + path + "': " + c.why), std::string::npos)
        << c.name << "\n" << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_EQ(utils_test::fileText(path), c.content) << c.name;
  }

  // Put back, the file is read again and every sequence goes on.
  server.writeFile("_sequences.dat", good);
  ASSERT_TRUE(server.start()) << server.stderrText();
  auto admin = loggedIn(server, "admin", wire_test::defaultAdminKey());
  stepAll(admin, {"orders", "invoices"}, last);
  EXPECT_EQ(last["orders"], 3);
}

}  // namespace
