// Replication between two real servers on loopback: a command node that
// ships its changes and a query node that applies them.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/src/replication/repl_wal.h"
#include "db/src/storage/key_util.h"
#include "db/tests/repl/repl_util.h"
#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/utils/tests/wait.h"
#include "lib/bson/document.h"
#include "lib/bson/encoder.h"
#include "lib/proto/operation.h"
#include "lib/utils/coding.h"

namespace {

namespace op = proto::operation;
namespace aop = proto::protoa::operation;
using wire_test::ServerProcess;
using wire_test::ServerSettings;
using wire_test::WireClient;
using wire_test::WireReply;


std::string withPort(std::string yaml, uint16_t port) {
  const std::string from = "port: 0\n";
  const auto at = yaml.find(from);
  if (at != std::string::npos) yaml.replace(at, from.size(), "port: " + std::to_string(port) + "\n");
  return yaml;
}

// A command node and its query node.
class TwoNodes {
 public:
  // Starts the query node on a free port, unless `query_down`: then the
  // port is only reserved in the command node's settings and startQuery()
  // brings the query node up later.
  // `query_settings` are the query node's (its extra YAML is replaced).
  // `command_flush_ms` is the command node's `durability.flush_interval_in_ms`,
  // `command_settings` its other settings.
  explicit TwoNodes(uint64_t sync_interval_ms = 200, bool query_down = false,
                    ServerSettings query_settings = {}, int64_t command_flush_ms = 100,
                    ServerSettings command_settings = {})
      : sync_interval_ms_(sync_interval_ms),
        command_flush_ms_(command_flush_ms),
        query_settings_(std::move(query_settings)),
        command_settings_(std::move(command_settings)) {
    // The query node restarts on its first port, one the kernel never
    // hands out by itself (see unusedPort).
    query_port_ = repl_test::unusedPort();
    if (!query_down) startQuery();
    writeCommandConfig(sync_interval_ms_);
    started_ = command_.start();
  }

  bool started() const { return started_ && query_port_ != 0; }

  void startQuery() {
    ServerSettings s = query_settings_;
    s.extra_yaml = "service_type: \"query\"\n";
    const std::string yaml = wire_test::configYaml(s, query_.dir());
    query_.writeFile("config.yaml", query_port_ == 0 ? yaml : withPort(yaml, query_port_));
    ASSERT_TRUE(query_.start()) << query_.stderrText();
    if (query_port_ == 0) query_port_ = query_.port();
    // A restart must come back on the port the command node knows.
    query_.writeFile("config.yaml", withPort(yaml, query_port_));
  }

  void writeCommandConfig(uint64_t sync_interval_ms) {
    ServerSettings s = command_settings_;
    s.flush_interval_in_ms = command_flush_ms_;
    s.extra_yaml = "service_type: \"command\"\n"
                   "replica:\n"
                   "  enabled: true\n"
                   "  sync_interval_ms: " + std::to_string(sync_interval_ms) + "\n"
                   "  address: \"127.0.0.1\"\n"
                   "  port: " + std::to_string(query_port_) + "\n";
    const std::string yaml = wire_test::configYaml(s, command_.dir());
    command_.writeFile("config.yaml",
                       command_.port() == 0 ? yaml : withPort(yaml, command_.port()));
  }

  // Kills the command node with `sig` and starts it again on the same
  // port, with `sync_interval_ms` from now on.
  bool restartCommand(int sig, uint64_t sync_interval_ms) {
    command_.signal(sig);
    command_.waitExit();
    sync_interval_ms_ = sync_interval_ms;
    writeCommandConfig(sync_interval_ms_);
    return command_.start();
  }

  ServerProcess& command() { return command_; }
  ServerProcess& query() { return query_; }
  uint16_t queryPort() const { return query_port_; }
  std::string replDir() const { return command_.dir() + "/wals/repl"; }

 private:
  uint64_t sync_interval_ms_;
  const int64_t command_flush_ms_;
  const ServerSettings query_settings_;
  const ServerSettings command_settings_;
  ServerProcess query_;
  ServerProcess command_;
  uint16_t query_port_ = 0;
  bool started_ = false;
};

// Waits until `cond` holds, for as long as the nodes make progress (their
// directories change: logs grow, replication-log files come and go), or
// `extra` does: a loaded machine makes replication slow, not stuck.
bool follows(TwoNodes& nodes, const std::function<bool()>& cond, std::string* extra = nullptr,
             utils_test::WaitLimits limits = {}) {
  return utils_test::waitFor(
      cond, [&] { return extra != nullptr ? *extra : std::string(); }, limits);
}

bool logs(const ServerProcess& node, std::string_view text) {
  return node.logText().find(text) != std::string::npos;
}

// How often `needle` occurs in `text`.
size_t occurrences(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits until `node`'s log holds `text`.
bool logged(TwoNodes& nodes, const ServerProcess& node, std::string_view text) {
  return follows(nodes, [&] { return logs(node, text); });
}

WireClient adminClient(uint16_t port) {
  auto c = WireClient::connect(port);
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(c->loginAdmin());
  return std::move(*c);
}

op::Create create(op::DocType type, std::string_view ns, std::string_view payload = {}) {
  op::Create r;
  r.doc_type = type;
  r.ns = ns;
  r.payload = payload;
  return r;
}

aop::Drop drop(op::DocType type, std::string_view name) {
  aop::Drop r;
  r.doc_type = type;
  r.name = name;
  return r;
}

op::List list(op::DocType type, std::optional<std::string_view> ns) {
  op::List r;
  r.doc_type = type;
  r.ns = ns;
  return r;
}

std::string insert(WireClient& c, std::string_view ns, const std::string& doc) {
  auto r = c.call(op::Insert{.store_ns = ns, .payload = doc, .auto_create = true});
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(r->status, op::Status::ok);
  return wire_test::keyOfInsertReply(r->data.value_or(""));
}

// Every document of the store, as the Scan reply carries them.
std::string scanAll(WireClient& c, std::string_view ns) {
  auto r = c.call(op::Scan{.store_ns = ns, .start_key = std::nullopt, .limit = 1'000'000});
  if (!r || r->status != op::Status::ok) return "<failed>";
  return r->data.value_or("");
}

size_t docCount(const std::string& scan) {
  size_t n = 0;
  for (size_t pos = 0; pos + 4 <= scan.size(); ++n) {
    pos += utils::coding::decodeFixed<uint32_t>(reinterpret_cast<const uint8_t*>(scan.data() + pos));
  }
  return n;
}

// The listing's first "store_id" (int32), or nothing.
std::optional<int32_t> listedStoreId(WireClient& c, std::string_view ns) {
  auto r = c.call(list(op::DocType::Store, ns));
  if (!r || !r->data) return std::nullopt;
  const std::string needle("\x10store_id\0", 10);
  const auto at = r->data->find(needle);
  if (at == std::string::npos) return std::nullopt;
  return utils::coding::decodeFixed<int32_t>(
      reinterpret_cast<const uint8_t*>(r->data->data() + at + needle.size()));
}

bool listed(WireClient& c, op::DocType type, std::string_view name) {
  auto r = c.call(list(type, std::nullopt));
  return r && r->data && r->data->find(std::string(name)) != std::string::npos;
}

std::string payloadOf(const op::Index& i) {
  bson::encoder::Encoder enc;
  return *enc.encode(i);
}
std::string payloadOf(const op::User& u) {
  bson::encoder::Encoder enc;
  return *enc.encode(u);
}

// Waits until both nodes hold the same documents in `ns`, `count` of them
// (nothing: any number but none).
// `admin_key` is the admin's key on both nodes (empty: the default one).
bool converges(TwoNodes& nodes, std::string_view ns, std::optional<size_t> count,
               std::string_view admin_key = {}) {
  std::string theirs;  // the query node's documents change as files apply
  auto login = [&](WireClient& c) {
    if (admin_key.empty()) return c.loginAdmin();
    auto r = c.login("admin", admin_key);
    return r && r->status == op::Status::ok;
  };
  return follows(
      nodes,
      [&] {
        auto c = WireClient::connect(nodes.command().port());
        auto q = WireClient::connect(nodes.queryPort());
        if (!c || !q || !login(*c) || !login(*q)) return false;
        const std::string mine = scanAll(*c, ns);
        theirs = scanAll(*q, ns);
        const size_t n = docCount(mine);
        return (count ? n == *count : n > 0) && theirs == mine;
      },
      &theirs);
}

TEST(TwoNodes, StoresDocumentsIndexesAndDropsFollowTheCommandNode) {
  TwoNodes nodes;
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  WireClient q = adminClient(nodes.queryPort());

  auto created = c.call(create(op::DocType::Store, "people"));
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, op::Status::ok);
  const auto id = listedStoreId(c, "people");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(follows(nodes, [&] { return listedStoreId(q, "people") == id; }));

  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back(insert(c, "people", wire_test::makeDoc("p", i, 60)));
  // Near the largest document the write path takes (`buffers.wal` less
  // 49): its packet is larger than the command node's ship buffer.
  keys.push_back(insert(c, "people", wire_test::makeDoc("big", 0, 1048576 - 60)));
  ASSERT_FALSE(keys.back().empty());
  ASSERT_EQ(c.call(op::Flush{})->status, op::Status::ok);
  ASSERT_TRUE(converges(nodes, "people", 1001));
  // Each key reads back the same bytes on both nodes.
  for (size_t i = 0; i < keys.size(); i += 97) {
    const auto key = wire_test::parseKeyText(keys[i]);
    EXPECT_EQ(q.call(op::Read{.store_ns = "people", .id = key})->data,
              c.call(op::Read{.store_ns = "people", .id = key})->data);
  }

  // A store created on the fly by an insert gets the same id too.
  insert(c, "fly", wire_test::makeDoc("f", 1));
  ASSERT_TRUE(converges(nodes, "fly", 1));
  EXPECT_EQ(listedStoreId(q, "fly"), listedStoreId(c, "fly"));

  for (int i = 0; i < 10; ++i) {
    const std::string doc = wire_test::makeDoc("updated", i);
    const auto r = c.call(op::Update{.store_ns = "people",
                                     .id = wire_test::parseKeyText(keys[i]),
                                     .payload = doc});
    ASSERT_EQ(r->status, op::Status::ok);
    ASSERT_EQ(c.call(op::Delete{.store_ns = "people",
                                .id = wire_test::parseKeyText(keys[500 + i]),
                                .query_json = std::nullopt})
                  ->status,
              op::Status::ok);
  }
  ASSERT_TRUE(converges(nodes, "people", 991));

  op::Index index;
  index.field = "n";
  index.field_type = op::FieldType::I32;
  const std::string index_doc = payloadOf(index);
  ASSERT_EQ(c.call(create(op::DocType::Index, "people.by_n", index_doc))
                ->status,
            op::Status::ok);
  ASSERT_TRUE(follows(nodes, [&] { return listed(q, op::DocType::Index, "people.by_n"); }));

  auto dropped = c.callAdmin(drop(op::DocType::Index, "people.by_n"));
  ASSERT_TRUE(dropped.has_value());
  ASSERT_EQ(dropped->status, op::Status::ok);
  ASSERT_TRUE(follows(nodes, [&] { return !listed(q, op::DocType::Index, "people.by_n"); }));
  dropped = c.callAdmin(drop(op::DocType::Store, "people"));
  ASSERT_EQ(dropped->status, op::Status::ok);
  ASSERT_TRUE(follows(nodes, [&] { return !listedStoreId(q, "people").has_value(); }));
  EXPECT_EQ(scanAll(q, "people"), scanAll(c, "people"));
}

// Creates a read-only user on the command node; its key, or "" on failure.
std::string createReadOnlyUser(WireClient& c, std::string_view name) {
  op::User user;
  user.username = std::string(name);
  user.role = 2;  // read_only
  const std::string payload = payloadOf(user);
  auto made = c.call(create(op::DocType::User, name, payload));
  if (!made || made->status != op::Status::ok) return "";
  return made->data.value_or("");
}

TEST(TwoNodes, UserCreatedOnTheCommandNodeLogsInOnTheQueryNodeWithItsRole) {
  TwoNodes nodes;
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  insert(c, "docs", wire_test::makeDoc("d", 1));

  const std::string key = createReadOnlyUser(c, "reader");
  ASSERT_FALSE(key.empty());

  // Logins are not tried before the user is there: failed ones would lock
  // the name out.
  ASSERT_TRUE(logged(nodes, nodes.query(), "ShipWal: replicated user 'reader'"))
      << nodes.query().logText();
  auto q = WireClient::connect(nodes.queryPort());
  ASSERT_TRUE(q.has_value());
  auto login = q->login("reader", key);
  ASSERT_TRUE(login.has_value());
  ASSERT_EQ(login->status, op::Status::ok);
  // Read-only on the query node as on the command node.
  ASSERT_TRUE(converges(nodes, "docs", 1));
  auto read = q->call(op::Scan{.store_ns = "docs", .start_key = std::nullopt, .limit = 10});
  EXPECT_EQ(read->status, op::Status::ok);
  const std::string doc = wire_test::makeDoc("x", 2);
  auto write = q->call(op::Insert{.store_ns = "docs", .payload = doc, .auto_create = false});
  EXPECT_NE(write->status, op::Status::ok);

  // The API key itself never travels: the command node's replication log
  // holds only the stored hash text.
  for (const auto& e : std::filesystem::directory_iterator(nodes.replDir())) {
    EXPECT_EQ(orv_test::readFile(e.path()).find(key), std::string::npos) << e.path();
  }

  ASSERT_EQ(c.callAdmin(drop(op::DocType::User, "reader"))->status,
            op::Status::ok);
  ASSERT_TRUE(logged(nodes, nodes.query(), "ShipWal: dropped user 'reader'"));
  auto again = WireClient::connect(nodes.queryPort());
  ASSERT_TRUE(again.has_value());
  login = again->login("reader", key);
  ASSERT_TRUE(login.has_value());
  EXPECT_NE(login->status, op::Status::ok);
}

// Whether `uid` logs in on `port` with `key`.
bool logsIn(uint16_t port, std::string_view uid, std::string_view key) {
  auto c = WireClient::connect(port);
  if (!c) return false;
  auto r = c->login(uid, key);
  return r && r->status == op::Status::ok;
}

// The read_write user "clerk", made on the command node through `c` and
// replicated, logged in on `port` (its key into `key` when given); nothing
// when any step fails.
std::optional<WireClient> replicatedClerk(TwoNodes& nodes, WireClient& c, uint16_t port,
                                          std::string* key = nullptr) {
  op::User user;
  user.username = "clerk";
  user.role = 1;  // read_write
  auto made = c.call(create(op::DocType::User, "clerk", payloadOf(user)));
  if (!made || made->status != op::Status::ok || !made->data) return std::nullopt;
  if (!logged(nodes, nodes.query(), "ShipWal: replicated user 'clerk'")) return std::nullopt;
  auto rw = WireClient::connect(port);
  if (!rw) return std::nullopt;
  auto login = rw->login("clerk", *made->data);
  if (!login || login->status != op::Status::ok) return std::nullopt;
  if (key != nullptr) *key = *made->data;
  return std::move(*rw);
}

// A writer on the command node names an index after the query node's (and
// its own) catalog index: refused there, nothing ships, and after a
// restart both nodes have their admin, their documents and a sound index
// the writer made beside it.
TEST(TwoNodes, IndexNamedAfterAnEngineFileIsRefusedAndNeverShipped) {
  TwoNodes nodes;
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  std::string clerk_key;
  auto rw = replicatedClerk(nodes, c, nodes.command().port(), &clerk_key);
  ASSERT_TRUE(rw.has_value());
  insert(*rw, "orders", wire_test::makeDoc("o", 1));
  ASSERT_EQ(rw->call(create(op::DocType::Store, "system"))->status, op::Status::ok);
  op::Index index;
  index.field = "n";
  index.field_type = op::FieldType::I32;
  auto refused = rw->call(create(op::DocType::Index, "system.catalog", payloadOf(index)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->data,
            wire_test::errorJson(1301, "invalid_namespace",
                                 "index name 'system.catalog' is refused: its file would be the "
                                 "engine's own system.catalog.idx"));
  ASSERT_EQ(rw->call(create(op::DocType::Index, "system.by_n", payloadOf(index)))->status,
            op::Status::ok);
  WireClient q = adminClient(nodes.queryPort());
  ASSERT_TRUE(follows(nodes, [&] { return listed(q, op::DocType::Index, "system.by_n"); }));
  EXPECT_FALSE(listed(q, op::DocType::Index, "system.catalog"));
  ASSERT_TRUE(converges(nodes, "orders", 1));

  nodes.query().signal(SIGTERM);
  ASSERT_EQ(nodes.query().waitExit(), 0);
  nodes.startQuery();
  ASSERT_TRUE(nodes.restartCommand(SIGKILL, 200));
  for (ServerProcess* node : {&nodes.command(), &nodes.query()}) {
    const std::string log = node->logText();
    EXPECT_EQ(log.find("First startup"), log.rfind("First startup"));
    EXPECT_EQ(log.find("set aside"), std::string::npos);
  }
  ASSERT_TRUE(converges(nodes, "orders", 1));
  WireClient q2 = adminClient(nodes.queryPort());
  EXPECT_TRUE(listed(q2, op::DocType::Index, "system.by_n"));
  EXPECT_TRUE(logsIn(nodes.queryPort(), "clerk", clerk_key));
}

TEST(TwoNodes, RegeneratedKeyAndChangedRoleFollowTheCommandNode) {
  TwoNodes nodes;
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  insert(c, "docs", wire_test::makeDoc("d", 1));
  const std::string old_key = createReadOnlyUser(c, "clerk");
  ASSERT_FALSE(old_key.empty());
  ASSERT_TRUE(logged(nodes, nodes.query(), "ShipWal: replicated user 'clerk'"))
      << nodes.query().logText();
  ASSERT_TRUE(converges(nodes, "docs", 1));

  // A read-only login on the query node: reads, but no admin requests such as Stats.
  auto q = WireClient::connect(nodes.queryPort());
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->login("clerk", old_key)->status, op::Status::ok);
  const op::Scan scan{.store_ns = "docs", .start_key = std::nullopt, .limit = 10};
  ASSERT_EQ(q->call(scan)->status, op::Status::ok);
  EXPECT_NE(q->callAdmin(aop::Stats{})->status, op::Status::ok);

  // Made an administrator: the old login ends, a new one has admin rights.
  ASSERT_EQ(c.callAdmin(aop::UpdateUser{.uid = "clerk", .role = 0})->status, op::Status::ok);
  ASSERT_TRUE(logged(nodes, nodes.query(), "ShipWal: replicated role of user 'clerk'"))
      << nodes.query().logText();
  EXPECT_NE(q->call(scan)->status, op::Status::ok);
  auto q2 = WireClient::connect(nodes.queryPort());
  ASSERT_TRUE(q2.has_value());
  ASSERT_EQ(q2->login("clerk", old_key)->status, op::Status::ok);
  EXPECT_EQ(q2->callAdmin(aop::Stats{})->status, op::Status::ok);

  // A regenerated key: the old one stops working on the query node, the new
  // one works there, also after the query node restarts.
  auto regenerated = c.callAdmin(aop::RegenerateKey{.uid = "clerk"});
  ASSERT_TRUE(regenerated.has_value());
  ASSERT_EQ(regenerated->status, op::Status::ok);
  const std::string new_key = regenerated->data.value_or("");
  ASSERT_FALSE(new_key.empty());
  ASSERT_TRUE(logged(nodes, nodes.query(), "ShipWal: replicated key of user 'clerk'"))
      << nodes.query().logText();
  EXPECT_NE(q2->call(scan)->status, op::Status::ok);
  EXPECT_FALSE(logsIn(nodes.queryPort(), "clerk", old_key));
  EXPECT_TRUE(logsIn(nodes.queryPort(), "clerk", new_key));
  for (const auto& e : std::filesystem::directory_iterator(nodes.replDir())) {
    EXPECT_EQ(orv_test::readFile(e.path()).find(new_key), std::string::npos) << e.path();
  }

  nodes.query().signal(SIGTERM);
  nodes.query().waitExit();
  nodes.startQuery();
  auto q3 = WireClient::connect(nodes.queryPort());
  ASSERT_TRUE(q3.has_value());
  ASSERT_EQ(q3->login("clerk", new_key)->status, op::Status::ok);
  EXPECT_EQ(q3->callAdmin(aop::Stats{})->status, op::Status::ok);
}

// The admin's new key, regenerated on `port` with `key` (empty: the default).
std::string regenerateAdminKey(uint16_t port, std::string_view key) {
  auto c = WireClient::connect(port);
  if (!c) return {};
  auto login = c->login("admin", key.empty() ? wire_test::defaultAdminKey() : key);
  if (!login || login->status != op::Status::ok) return {};
  auto r = c->callAdmin(aop::RegenerateKey{.uid = "admin"});
  return r && r->status == op::Status::ok ? r->data.value_or("") : std::string();
}

// The keys the login-keys file holds (hex), oldest first.
std::vector<std::string> keyLinesOf(const std::string& file) {
  std::vector<std::string> keys;
  for (size_t at = file.find("\nkey "); at != std::string::npos; at = file.find("\nkey ", at + 1)) {
    const size_t start = at + 5;
    keys.push_back(file.substr(start, file.find(' ', start) - start));
  }
  return keys;
}

// Failed logins the query node logged, other than the answers that tell
// the replication login its key was replaced.
size_t failedLogins(const ServerProcess& node) {
  size_t n = 0;
  const std::string text = node.logText();
  for (size_t at = text.find("Auth FAILED"); at != std::string::npos;
       at = text.find("Auth FAILED", at + 1)) {
    const std::string line = text.substr(at, text.find('\n', at) - at);
    if (line.find("KeyReplaced") == std::string::npos) ++n;
  }
  return n;
}

// Any number of key changes of the replication login, with the query node
// down through them or the command node killed between them, and
// replication goes on by itself once both run, without one failed login on
// the query node. Runs: ten changes while the query node is down; two
// while it is down and a kill of the command node; three while it is up,
// each followed by a kill of the command node.
TEST(TwoNodes, ManyKeyChangesAndKillsBetweenThemKeepReplicationGoing) {
  TwoNodes nodes(/*sync_interval_ms=*/100);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  std::string key;
  size_t docs = 0;
  auto write = [&] {
    auto c = WireClient::connect(nodes.command().port());
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->login("admin", key.empty() ? wire_test::defaultAdminKey() : key)->status,
              op::Status::ok);
    insert(*c, "rotated", wire_test::makeDoc("r", static_cast<int>(docs++)));
  };
  auto regenerate = [&] {
    key = regenerateAdminKey(nodes.command().port(), key);
    ASSERT_FALSE(key.empty());
  };
  auto stopQuery = [&] {
    nodes.query().signal(SIGTERM);
    ASSERT_EQ(nodes.query().waitExit(), 0);
  };
  auto killCommand = [&] {
    ASSERT_TRUE(nodes.restartCommand(SIGKILL, 100)) << nodes.command().logText();
  };
  // Once the query node took the last change, the checks' own logins there
  // (with the newest key) are no failures either.
  auto tookLastKey = [&] {
    return follows(nodes, [&] {
      return keyLinesOf(orv_test::readFile(nodes.replDir() + "/LOGIN_KEYS")) ==
             std::vector<std::string>{repl_test::hexOf(key)};
    });
  };
  write();
  ASSERT_TRUE(converges(nodes, "rotated", docs));

  stopQuery();
  for (int i = 0; i < 10; ++i) {
    regenerate();
    if (i % 3 == 0) write();
  }
  nodes.startQuery();
  ASSERT_TRUE(tookLastKey()) << nodes.command().logText();
  ASSERT_TRUE(converges(nodes, "rotated", docs, key)) << nodes.command().logText();

  stopQuery();
  regenerate();
  write();
  regenerate();
  killCommand();
  nodes.startQuery();
  write();
  ASSERT_TRUE(tookLastKey()) << nodes.command().logText();
  ASSERT_TRUE(converges(nodes, "rotated", docs, key)) << nodes.command().logText();

  for (int i = 0; i < 3; ++i) {
    regenerate();
    write();
    killCommand();
  }
  write();
  ASSERT_TRUE(tookLastKey()) << nodes.command().logText();
  ASSERT_TRUE(converges(nodes, "rotated", docs, key)) << nodes.command().logText();
  EXPECT_EQ(failedLogins(nodes.query()), 0u) << nodes.query().logText();
}

// The command node logs in to its query node as the admin. Its key changes
// on the command node: deliveries go on at once and after restarts, with
// the key kept in the login-keys file (0600) and never logged. Cases: the query
// node up at the change; down through two changes and up again; down
// through a change and a restart of the command node.
TEST(TwoNodes, KeyChangeOfTheReplicationLoginKeepsDeliveriesGoing) {
  TwoNodes nodes(/*sync_interval_ms=*/100);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  std::string key;  // the admin's current key; empty for the default one
  size_t docs = 0;
  std::vector<std::string> keys;
  auto write = [&] {
    auto c = WireClient::connect(nodes.command().port());
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->login("admin", key.empty() ? wire_test::defaultAdminKey() : key)->status,
              op::Status::ok);
    insert(*c, "keyed", wire_test::makeDoc("k", static_cast<int>(docs++)));
  };
  auto regenerate = [&] {
    key = regenerateAdminKey(nodes.command().port(), key);
    ASSERT_FALSE(key.empty());
    keys.push_back(key);
  };
  auto restart = [&](ServerProcess& node) {
    node.signal(SIGTERM);
    ASSERT_EQ(node.waitExit(), 0);
    if (&node == &nodes.query()) {
      nodes.startQuery();
    } else {
      ASSERT_TRUE(node.start()) << node.logText();
    }
  };
  write();
  ASSERT_TRUE(converges(nodes, "keyed", docs));

  // Query node up.
  regenerate();
  write();
  ASSERT_TRUE(converges(nodes, "keyed", docs, key)) << nodes.command().logText();
  restart(nodes.command());
  restart(nodes.query());
  write();
  ASSERT_TRUE(converges(nodes, "keyed", docs, key)) << nodes.command().logText();

  // Query node down through two changes.
  nodes.query().signal(SIGTERM);
  ASSERT_EQ(nodes.query().waitExit(), 0);
  regenerate();
  write();
  regenerate();
  write();
  nodes.startQuery();
  ASSERT_TRUE(converges(nodes, "keyed", docs, key)) << nodes.command().logText();

  // Query node down through a change and a restart of the command node.
  nodes.query().signal(SIGTERM);
  ASSERT_EQ(nodes.query().waitExit(), 0);
  regenerate();
  write();
  restart(nodes.command());
  write();
  nodes.startQuery();
  ASSERT_TRUE(converges(nodes, "keyed", docs, key)) << nodes.command().logText();
  write();
  ASSERT_TRUE(converges(nodes, "keyed", docs, key)) << nodes.command().logText();

  // The change reached the query node: no earlier key is kept.
  const std::string keys_path = nodes.replDir() + "/LOGIN_KEYS";
  std::string kept;
  EXPECT_TRUE(follows(nodes, [&] {
    kept = orv_test::readFile(keys_path);
    return keyLinesOf(kept) == std::vector<std::string>{repl_test::hexOf(key)};
  })) << kept;
  EXPECT_EQ(std::filesystem::status(keys_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const std::string& k : keys) {
    EXPECT_EQ(nodes.command().logText().find(k), std::string::npos);
    EXPECT_EQ(nodes.query().logText().find(k), std::string::npos);
  }
}

TEST(TwoNodes, ShipWalIsRefusedUnlessAnAdminLoggedInOnAQueryNode) {
  TwoNodes nodes;
  ASSERT_TRUE(nodes.started());
  const aop::ShipWal ship{.op_kind = 0,
                          .store_ns = "x",
                          .lsn = 1,
                          .doc_id = 1,
                          .timestamp = 1,
                          .data = std::string_view("\x05\0\0\0\0", 5)};
  // No login.
  auto anon = WireClient::connect(nodes.queryPort());
  ASSERT_TRUE(anon.has_value());
  auto r = anon->callAdmin(ship);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->status, op::Status::ok);
  EXPECT_NE(r->data.value_or("").find("\"code\":1200"), std::string::npos);
  // An admin, but the node is a command node.
  WireClient c = adminClient(nodes.command().port());
  r = c.callAdmin(ship);
  EXPECT_NE(r->status, op::Status::ok);
  EXPECT_NE(r->data.value_or("").find("\"code\":1200"), std::string::npos);
  // A logged-in admin on the query node.
  WireClient q = adminClient(nodes.queryPort());
  r = q.callAdmin(ship);
  EXPECT_EQ(r->status, op::Status::ok);
  // A change it cannot apply is refused with the reason, for the command
  // node to show.
  aop::ShipWal unknown = ship;
  unknown.op_kind = 99;
  r = q.callAdmin(unknown);
  EXPECT_NE(r->status, op::Status::ok);
  EXPECT_NE(r->data.value_or("").find("apply failed: error.UnknownOpKind"), std::string::npos)
      << r->data.value_or("");
}

TEST(TwoNodes, DocumentLargerThanTheQueryNodesLogBufferArrivesWithTheOnesAfterIt) {
  // The command node takes documents up to its 4 MiB log buffer; the query
  // node's is 1 MiB.
  ServerSettings query_settings, command_settings;
  query_settings.vlog_buffer = command_settings.vlog_buffer = 4 << 20;
  command_settings.wal_buffer = 4 << 20;
  TwoNodes nodes(/*sync_interval_ms=*/200, /*query_down=*/false, query_settings,
                 /*command_flush_ms=*/100, command_settings);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  const std::string big = insert(c, "big", wire_test::makeDoc("b", 0, 2 << 20));
  ASSERT_FALSE(big.empty());
  std::string last;
  for (int i = 1; i <= 20; ++i) last = insert(c, "big", wire_test::makeDoc("b", i));

  WireClient q = adminClient(nodes.queryPort());
  auto arrived = [&](const std::string& key) {
    auto r = q.call(op::Read{.store_ns = "big", .id = wire_test::parseKeyText(key)});
    return r && r->status == op::Status::ok;
  };
  const std::string retry = " - will retry";
  ASSERT_TRUE(follows(nodes, [&] { return arrived(last) || logs(nodes.command(), retry); }));
  ASSERT_FALSE(logs(nodes.command(), retry)) << nodes.command().logText();
  ASSERT_TRUE(converges(nodes, "big", 21));
  EXPECT_TRUE(arrived(big));
}

// With the same limits on both nodes, a document the command node accepts
// is read back alone there and arrives on the query node; one that could
// not be is refused at the write. Sizes around a 65,536-byte message limit:
// the largest whose one-document reply (73 bytes more) and replication
// packet (69 with its namespace) fit, one byte more, and two sizes that the
// request's own frame would let through.
TEST(TwoNodes, AcceptedDocumentIsReadBackAloneAndReplicated) {
  ServerSettings limits;
  limits.max_message_size = 65536;
  TwoNodes nodes(/*sync_interval_ms=*/100, /*query_down=*/false, limits,
                 /*command_flush_ms=*/100, limits);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  WireClient q = adminClient(nodes.queryPort());
  struct Case {
    size_t size;
    bool accepted;
  };
  const Case cases[] = {{65463, true}, {65464, false}, {65471, false}, {65491, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    const std::string doc = wire_test::makeDoc("big", static_cast<int>(k.size), k.size);
    ASSERT_EQ(doc.size(), k.size);
    auto r = c.call(op::Insert{.store_ns = "big", .payload = doc, .auto_create = true});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status == op::Status::ok, k.accepted) << r->data.value_or("");
    if (!k.accepted) {
      EXPECT_NE(r->data.value_or("").find("document_too_large"), std::string::npos)
          << r->data.value_or("");
      continue;
    }
    const u128 key = wire_test::parseKeyText(wire_test::keyOfInsertReply(r->data.value_or("")));
    auto mine = c.call(op::Read{.store_ns = "big", .id = key});
    ASSERT_TRUE(mine.has_value());
    ASSERT_EQ(mine->status, op::Status::ok) << mine->data.value_or("");
    std::optional<WireReply> theirs;
    ASSERT_TRUE(follows(nodes, [&] {
      auto r = q.call(op::Read{.store_ns = "big", .id = key});
      if (!r || r->status != op::Status::ok) return false;
      theirs = std::move(*r);
      return true;
    })) << nodes.command().logText();
    EXPECT_EQ(theirs->data, mine->data);
  }
  EXPECT_FALSE(logs(nodes.command(), "refused a record")) << nodes.command().logText();
}

// The "rejected_records" count of the Stats report's "replication" group,
// or nothing when the report has no such group.
std::optional<int64_t> rejectedRecords(WireClient& c) {
  auto r = c.callAdmin(aop::Stats{});
  if (!r || r->status != op::Status::ok || !r->data) return std::nullopt;
  auto doc = bson::document::BsonDocument::init(*r->data);
  if (!doc) return std::nullopt;
  auto group = doc->getDocument("replication");
  if (!group || !*group) return std::nullopt;
  auto count = (*group)->getInt64("rejected_records");
  if (!count || !*count) return std::nullopt;
  return **count;
}

TEST(TwoNodes, RecordTheQueryNodeRefusesIsSetAsideAndTheOnesAfterItArrive) {
  // The query node takes smaller messages than the command node.
  ServerSettings small;
  small.max_message_size = 4096;
  TwoNodes nodes(/*sync_interval_ms=*/200, /*query_down=*/false, small);
  ASSERT_TRUE(nodes.started());
  WireClient c = adminClient(nodes.command().port());
  const std::string before = insert(c, "mixed", wire_test::makeDoc("m", 1));
  const std::string refused = insert(c, "mixed", wire_test::makeDoc("m", 2, 8192));
  const std::string after = insert(c, "mixed", wire_test::makeDoc("m", 3));

  WireClient q = adminClient(nodes.queryPort());
  auto status = [&](const std::string& key) {
    auto r = q.call(op::Read{.store_ns = "mixed", .id = wire_test::parseKeyText(key)});
    return r ? r->status : op::Status::server_error;
  };
  // Delivery never has to be retried: the refused record is not sent.
  const std::string retry = " - will retry";
  ASSERT_TRUE(follows(nodes, [&] {
    return status(after) == op::Status::ok || logs(nodes.command(), retry);
  })) << nodes.command().logText();
  ASSERT_FALSE(logs(nodes.command(), retry)) << nodes.command().logText();
  EXPECT_EQ(status(before), op::Status::ok);
  EXPECT_EQ(status(after), op::Status::ok);
  EXPECT_EQ(status(refused), op::Status::not_found);
  ASSERT_TRUE(follows(nodes, [&] {
    auto files = replication::repl_wal::listFileNumbers(nodes.replDir());
    return files && files->empty();
  }));

  // Logged with its store and key, counted, and kept beside the log files.
  const std::string key = storage::key_util::toDecimal(wire_test::parseKeyText(refused));
  EXPECT_TRUE(logs(nodes.command(), "[ WARN][replication] sync: 127.0.0.1:" +
                                        std::to_string(nodes.queryPort()) + " refused a record"))
      << nodes.command().logText();
  EXPECT_TRUE(logs(nodes.command(), "store='mixed' key=" + key)) << nodes.command().logText();
  EXPECT_EQ(rejectedRecords(c), 1);
  EXPECT_FALSE(rejectedRecords(q).has_value());  // a node that does not replicate
  const std::string kept = orv_test::readFile(nodes.replDir() + "/replication_rejected.log");
  ASSERT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1) << kept;
  EXPECT_NE(kept.find(" kind=0 store=mixed key=" + key + " "), std::string::npos) << kept;
  EXPECT_NE(kept.find(" reason=RecordTooLarge\n"), std::string::npos) << kept;
  // The line names the record and its size; it does not hold it, so it
  // stays small however large the document.
  const auto bytes_at = kept.find(" bytes=");
  ASSERT_NE(bytes_at, std::string::npos);
  const size_t bytes = std::stoul(kept.substr(bytes_at + 7));
  EXPECT_GT(bytes, 8192u);
  EXPECT_LT(kept.size(), 256u) << kept;
}

TEST(TwoNodes, QueryNodeDownFilesWaitThenArriveInOrderAndAreDeleted) {
  TwoNodes nodes(/*sync_interval_ms=*/200, /*query_down=*/true);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  for (int i = 0; i < 300; ++i) insert(c, "wait", wire_test::makeDoc("w", i));
  ASSERT_EQ(c.call(op::Flush{})->status, op::Status::ok);
  for (int i = 300; i < 400; ++i) insert(c, "wait", wire_test::makeDoc("w", i));
  ASSERT_EQ(c.call(op::Flush{})->status, op::Status::ok);

  const std::string retry = "sync to 127.0.0.1:" + std::to_string(nodes.queryPort()) +
                            " failed (seq=1): error.ConnectionRefused - will retry";
  ASSERT_TRUE(logged(nodes, nodes.command(), retry)) << nodes.command().logText();
  ASSERT_TRUE(follows(nodes, [&] {
    auto files = replication::repl_wal::listFileNumbers(nodes.replDir());
    return files && files->size() >= 3;  // store creation, two flushes
  }));
  // Nothing delivered: the checkpoint holds only where the log started.
  EXPECT_EQ(orv_test::readFile(nodes.replDir() + "/CHECKPOINT").rfind("{\"file_seq\":0,", 0), 0u);

  nodes.startQuery();
  ASSERT_TRUE(converges(nodes, "wait", 400));
  ASSERT_TRUE(follows(nodes, [&] {
    auto files = replication::repl_wal::listFileNumbers(nodes.replDir());
    return files && files->empty();
  }));
  const std::string cp = orv_test::readFile(nodes.replDir() + "/CHECKPOINT");
  EXPECT_EQ(cp.rfind("{\"file_seq\":", 0), 0u) << cp;
  EXPECT_EQ(cp.find("{\"file_seq\":0,"), std::string::npos) << cp;
}

// Waits until the query node holds the document `key` of `ns`: the file
// that holds it is being delivered. Polls on one connection, often, so it
// notices while the delivery is still under way.
bool deliveryUnderWay(TwoNodes& nodes, std::string_view ns, const std::string& key) {
  auto q = WireClient::connect(nodes.queryPort());
  if (!q || !q->loginAdmin()) return false;
  const auto id = wire_test::parseKeyText(key);
  constexpr auto kOften = std::chrono::milliseconds(20);
  return follows(
      nodes,
      [&] {
        auto r = q->call(op::Read{.store_ns = ns, .id = id});
        return r && r->status == op::Status::ok;
      },
      nullptr, {.poll = kOften, .max_poll = kOften});
}

constexpr int kKillDocs = 5000;

// Writes kKillDocs documents into "k" and flushes; the first one's key.
std::string writeForKill(WireClient& c) {
  const std::string first = insert(c, "k", wire_test::makeDoc("k", 0, 200));
  for (int i = 1; i < kKillDocs; ++i) insert(c, "k", wire_test::makeDoc("k", i, 200));
  EXPECT_EQ(c.call(op::Flush{})->status, op::Status::ok);
  return first;
}

TEST(TwoNodes, KilledQueryNodeDuringDeliveryEndsIdentical) {
  TwoNodes nodes;
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  const std::string first = writeForKill(c);
  ASSERT_TRUE(deliveryUnderWay(nodes, "k", first));
  nodes.query().signal(SIGKILL);
  nodes.query().waitExit();
  nodes.startQuery();
  ASSERT_TRUE(converges(nodes, "k", kKillDocs));
}

// The command node's newest replication-log file ends with a complete flush
// marker: every change before it is on disk.
bool markerOnDisk(const std::string& dir) {
  auto files = replication::repl_wal::listFileNumbers(dir);
  if (!files || files->empty()) return false;
  const auto records = repl_test::recordsOf(
      orv_test::readFile(dir + "/" + replication::repl_wal::fileName(files->back())));
  return !records.empty() && records.back().size() > 25 &&
         static_cast<uint8_t>(records.back()[25]) == 254;
}

TEST(TwoNodes, KilledCommandNodeDuringDeliveryEndsIdentical) {
  // Only the flush marker closes the file, so every change waits in one
  // file that is on disk before delivery starts.
  TwoNodes nodes(/*sync_interval_ms=*/600'000);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  const std::string first = writeForKill(c);
  ASSERT_TRUE(follows(nodes, [&] { return markerOnDisk(nodes.replDir()); }));
  ASSERT_TRUE(deliveryUnderWay(nodes, "k", first));
  // After the restart the undelivered file is taken up again as the
  // current one; a short interval closes and sends it.
  ASSERT_TRUE(nodes.restartCommand(SIGKILL, 200)) << nodes.command().logText();
  ASSERT_TRUE(converges(nodes, "k", kKillDocs));
}


// A query node whose memtable holds a few documents flushes in the
// background while files arrive; killed right after it answered the log
// sync of the newest file, it still holds every change it acknowledged.
TEST(TwoNodes, QueryNodeKilledAfterItsLogSyncsKeepsWhatItAcknowledged) {
  ServerSettings query;
  query.memtable = 8 * 1024;
  query.wal_buffer = 16 * 1024;
  TwoNodes nodes(/*sync_interval_ms=*/100, /*query_down=*/false, query);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  int written = 0;
  for (int kill = 0; kill < 3; ++kill) {
    for (int batch = 0; batch < 12; ++batch) {
      std::vector<std::string> docs;
      for (int i = 0; i < 50; ++i) docs.push_back(wire_test::makeDoc("q", written++, 150));
      const std::vector<std::string_view> values(docs.begin(), docs.end());
      auto r = c.call(op::BatchInsert{.store_ns = "qk", .values = values});
      ASSERT_TRUE(r && r->status == op::Status::ok);
    }
    const std::string last = insert(c, "qk", wire_test::makeDoc("q", written++, 150));
    ASSERT_TRUE(deliveryUnderWay(nodes, "qk", last));
    nodes.query().signal(SIGKILL);
    nodes.query().waitExit();
    nodes.startQuery();
  }
  EXPECT_TRUE(converges(nodes, "qk", written));
}

// True once every change the command node shipped counts delivered: no
// replication-log file holds a record (one deleted while it is looked at
// is looked at again).
bool allDelivered(TwoNodes& nodes) {
  return follows(nodes, [&] {
    auto seqs = replication::repl_wal::listFileNumbers(nodes.replDir());
    if (!seqs) return false;
    for (uint64_t seq : *seqs) {
      const auto path = nodes.replDir() + "/" + replication::repl_wal::fileName(seq);
      std::error_code ec;
      if (std::filesystem::file_size(path, ec) != 0 || ec) return false;
    }
    return true;
  });
}

// The text `field` of the Stats report's "replication" group; empty when
// there is none.
std::string replicationText(WireClient& c, const std::string& field) {
  auto r = c.callAdmin(aop::Stats{});
  if (!r || r->status != op::Status::ok || !r->data) return {};
  auto doc = bson::document::BsonDocument::init(*r->data);
  if (!doc) return {};
  auto text = doc->getNestedField("replication." + field);
  if (!text || !*text) return {};
  const auto* t = (*text)->getIf<std::string_view>();
  return t != nullptr ? std::string(*t) : std::string();
}

std::string lastFailure(WireClient& c) { return replicationText(c, "last_failure"); }

// The "failed_runs" of the Stats report's "replication" group; -1 when it
// cannot be read.
int64_t failedRuns(WireClient& c) {
  auto r = c.callAdmin(aop::Stats{});
  if (!r || r->status != op::Status::ok || !r->data) return -1;
  auto doc = bson::document::BsonDocument::init(*r->data);
  if (!doc) return -1;
  auto runs = doc->getNestedField("replication.failed_runs");
  if (!runs || !*runs) return -1;
  const auto* n = (*runs)->getIf<int64_t>();
  return n != nullptr ? *n : -1;
}

// The query node's value log stores smaller documents than the command
// node takes (their buffers set apart). Each such document, written while
// the query node runs or is down, and an update that makes a document too
// large, is set aside where the operator sees it (rejected_records, the
// last one named in last_failure, one line each in replication_rejected.log)
// and every change after it, in every store, arrives across kills of the
// query node; the pairing says which setting to raise.
TEST(TwoNodes, DocumentsTheQueryNodeCannotStoreAreSetAsideAndTheRestArrives) {
  ServerSettings query_settings, command_settings;
  query_settings.wal_buffer = query_settings.vlog_buffer = 64 << 10;
  command_settings.wal_buffer = command_settings.vlog_buffer = 256 << 10;
  TwoNodes nodes(/*sync_interval_ms=*/100, /*query_down=*/false, query_settings,
                 /*command_flush_ms=*/100, command_settings);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  constexpr size_t kBig = 100 << 10;
  const std::vector<std::string> stores = {"a", "b"};
  std::map<std::string, size_t> count;
  std::vector<std::pair<std::string, std::string>> aside;  // store, key
  int n = 0;
  auto write = [&](bool big) {
    for (const std::string& s : stores) {
      insert(c, s, wire_test::makeDoc(s, n++));
      if (big) aside.emplace_back(s, insert(c, s, wire_test::makeDoc(s, n++, kBig)));
      insert(c, s, wire_test::makeDoc(s, n++));
      count[s] += big ? 3 : 2;
    }
  };
  auto killQuery = [&] {
    nodes.query().signal(SIGKILL);
    nodes.query().waitExit();
  };
  write(true);
  killQuery();
  write(true);
  nodes.startQuery();
  write(true);
  const std::string grown = insert(c, "a", wire_test::makeDoc("a", n++));
  ++count["a"];
  const std::string grown_big = wire_test::makeDoc("a", n++, kBig);
  auto updated = c.call(op::Update{.store_ns = "a", .id = wire_test::parseKeyText(grown),
                                   .payload = grown_big});
  ASSERT_TRUE(updated && updated->status == op::Status::ok);
  aside.emplace_back("a", grown);
  killQuery();
  nodes.startQuery();
  write(false);

  ASSERT_TRUE(follows(nodes, [&] { return rejectedRecords(c) == int64_t(aside.size()); }))
      << nodes.command().logText();
  ASSERT_TRUE(allDelivered(nodes));
  EXPECT_EQ(failedRuns(c), 0);
  // Said once, at the first pairing, with the setting to raise.
  const std::string told = "stores documents of at most 65486 bytes (its buffers.vlog is 65536)";
  const std::string log = nodes.command().logText();
  EXPECT_EQ(occurrences(log, told), 1u) << log;
  EXPECT_NE(log.find("set the query node's buffers.vlog to at least 262144"), std::string::npos);
  const std::string key = storage::key_util::toDecimal(wire_test::parseKeyText(grown));
  const std::string failure = lastFailure(c);
  EXPECT_NE(failure.find("store='a' key=" + key + " "), std::string::npos) << failure;
  EXPECT_NE(failure.find("set aside"), std::string::npos) << failure;
  EXPECT_NE(failure.find("query node's buffers.vlog (65536)"), std::string::npos) << failure;
  // One line each, for its size.
  const std::string kept = orv_test::readFile(nodes.replDir() + "/replication_rejected.log");
  EXPECT_EQ(size_t(std::count(kept.begin(), kept.end(), '\n')), aside.size()) << kept;
  for (const auto& [s, k] : aside) {
    const std::string decimal = storage::key_util::toDecimal(wire_test::parseKeyText(k));
    const auto at = kept.find(" store=" + s + " key=" + decimal + " ");
    ASSERT_NE(at, std::string::npos) << decimal << "\n" << kept;
    const std::string line = kept.substr(at, kept.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(" reason=DocumentSizeExceedsAllowedLength")) << line;
    EXPECT_LT(line.size(), 256u) << line;  // a document of 100 KiB, named, not copied
  }

  // The query node holds none of them (the grown one as it was), and the
  // query node never failed to store anything.
  WireClient q = adminClient(nodes.queryPort());
  for (const auto& [s, k] : aside) {
    auto r = q.call(op::Read{.store_ns = s, .id = wire_test::parseKeyText(k)});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, k == grown ? op::Status::ok : op::Status::not_found) << k;
  }
  EXPECT_FALSE(logs(nodes.query(), "OutOfMemory")) << nodes.query().logText();
  EXPECT_FALSE(logs(nodes.query(), "skipping data")) << nodes.query().logText();
  // Without the set-aside documents both nodes hold the same ones, every
  // later write among them.
  for (const auto& [s, k] : aside) {
    auto r = c.call(op::Delete{.store_ns = s, .id = wire_test::parseKeyText(k),
                               .query_json = std::nullopt});
    ASSERT_TRUE(r && r->status == op::Status::ok);
    --count[s];
  }
  for (const std::string& s : stores) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(converges(nodes, s, count[s]));
  }
}

// Removes the node's data, keeping its configuration and its logs.
void emptyDataFolder(ServerProcess& node) {
  for (const auto& entry : std::filesystem::directory_iterator(node.dir())) {
    const std::string name = entry.path().filename().string();
    if (name == "config.yaml" || name.ends_with(".log")) continue;
    std::filesystem::remove_all(entry.path());
  }
}

// A node that took writes of its own as a standalone (its documents
// numbered beyond what its command node sends) and is then paired as a
// query node refuses to pair: the command node ships nothing to it and
// says why, with both positions, and the refusal holds while the command
// node's own numbering passes the query node's. Once the query node's data
// folder is emptied, it receives every change, and keeps them through a
// kill.
TEST(TwoNodes, QueryNodeHoldingDocumentsOfItsOwnRefusesToPairUntilEmptied) {
  ServerSettings query;
  query.flush_interval_in_ms = 3'600'000;  // nothing flushed behind the test's back
  TwoNodes nodes(/*sync_interval_ms=*/100, /*query_down=*/true, query);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  {
    // First a standalone on the query node's folder, on a port of its own.
    nodes.query().writeFile("config.yaml", wire_test::configYaml(query, nodes.query().dir()));
    ASSERT_TRUE(nodes.query().start()) << nodes.query().stderrText();
    WireClient own = adminClient(nodes.query().port());
    for (int i = 0; i < 50; ++i) insert(own, "own", wire_test::makeDoc("o", i));
    nodes.query().signal(SIGTERM);
    ASSERT_EQ(nodes.query().waitExit(), 0);
  }
  nodes.startQuery();
  WireClient c = adminClient(nodes.command().port());
  for (int i = 0; i < 10; ++i) insert(c, "paired", wire_test::makeDoc("p", i));
  std::string failure;
  auto refused = [&] {
    failure = lastFailure(c);
    return failure.find("holds documents written up to LSN") != std::string::npos;
  };
  ASSERT_TRUE(follows(nodes, refused, &failure)) << nodes.command().logText();
  EXPECT_NE(failure.find("above LSN"), std::string::npos) << failure;
  EXPECT_TRUE(logs(nodes.query(), "holds documents written up to LSN")) << nodes.query().logText();
  // The command node writes on, far past the query node's numbers; the
  // refusal stays, and none of its documents reach the query node.
  for (int i = 10; i < 300; ++i) insert(c, "paired", wire_test::makeDoc("p", i));
  const int64_t runs = failedRuns(c);
  ASSERT_GT(runs, 0);
  ASSERT_TRUE(follows(nodes, [&] { return failedRuns(c) >= runs + 3 && refused(); }, &failure))
      << nodes.command().logText();
  {
    WireClient q = adminClient(nodes.queryPort());
    EXPECT_FALSE(listed(q, op::DocType::Store, "paired"));  // not even the store
    EXPECT_EQ(docCount(scanAll(q, "own")), 50u);
  }

  nodes.query().signal(SIGTERM);
  ASSERT_EQ(nodes.query().waitExit(), 0);
  emptyDataFolder(nodes.query());
  nodes.startQuery();
  ASSERT_TRUE(converges(nodes, "paired", 300)) << nodes.command().logText();
  ASSERT_TRUE(allDelivered(nodes)) << nodes.command().logText();
  EXPECT_TRUE(follows(nodes, [&] { return lastFailure(c).empty(); }));
  nodes.query().signal(SIGKILL);
  nodes.query().waitExit();
  nodes.startQuery();
  EXPECT_TRUE(converges(nodes, "paired", 300)) << nodes.query().logText();
}

// A query node promoted to a command node takes no replicated change and
// refuses the pairing check as unauthorized: the command node names that
// cause, and never advises emptying its data folder, which would not help
// and would lose what it holds.
TEST(TwoNodes, PromotedQueryNodeIsShownAsRefusingForWhatItIs) {
  TwoNodes nodes(/*sync_interval_ms=*/100);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  insert(c, "p", wire_test::makeDoc("p", 0));
  ASSERT_TRUE(converges(nodes, "p", 1));
  {
    WireClient q = adminClient(nodes.queryPort());
    ASSERT_EQ(q.callAdmin(aop::Promote{})->status, op::Status::ok);
  }
  // Started again on what the promotion wrote into its configuration.
  nodes.query().signal(SIGTERM);
  ASSERT_EQ(nodes.query().waitExit(), 0);
  ASSERT_TRUE(nodes.query().start()) << nodes.query().stderrText();
  ASSERT_TRUE(nodes.restartCommand(SIGTERM, 100)) << nodes.command().stderrText();
  c = adminClient(nodes.command().port());
  insert(c, "p", wire_test::makeDoc("p", 1));
  std::string failure;
  ASSERT_TRUE(follows(nodes, [&] {
    failure = lastFailure(c);
    return failure.find("refuses the pairing check") != std::string::npos;
  }, &failure)) << nodes.command().logText();
  EXPECT_NE(failure.find("promoted"), std::string::npos) << failure;
  EXPECT_EQ(failure.find("empty"), std::string::npos) << failure;
}

// Users made on the query node itself number catalog records above what
// its command node sent, but no document: the node still pairs after a
// restart, and the next change arrives.
TEST(TwoNodes, UsersMadeOnTheQueryNodeItselfKeepItPaired) {
  TwoNodes nodes(/*sync_interval_ms=*/100);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  for (int i = 0; i < 3; ++i) insert(c, "u", wire_test::makeDoc("u", i));
  ASSERT_TRUE(converges(nodes, "u", 3));
  {
    WireClient q = adminClient(nodes.queryPort());
    for (int i = 0; i < 5; ++i) {
      ASSERT_FALSE(createReadOnlyUser(q, "reader" + std::to_string(i)).empty());
    }
  }
  nodes.query().signal(SIGTERM);
  ASSERT_EQ(nodes.query().waitExit(), 0);
  nodes.startQuery();
  insert(c, "u", wire_test::makeDoc("u", 3));
  EXPECT_TRUE(converges(nodes, "u", 4)) << nodes.command().logText();
  EXPECT_EQ(lastFailure(c), "");
}

// A read_write user working on the query node makes no store there: a
// store it made would take the id the command node gives its next store,
// whose documents would then be answered under the user's store. Creating
// one is refused with the reason, and a write to a missing store creates
// none; the owner's store made next on the command node arrives whole.
TEST(TwoNodes, QueryNodeMakesNoStoreOfItsOwnUsers) {
  TwoNodes nodes;
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  auto rw = replicatedClerk(nodes, c, nodes.queryPort());
  ASSERT_TRUE(rw.has_value());

  auto created = rw->call(create(op::DocType::Store, "mine"));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->data,
            wire_test::errorJson(1401, "not_leader",
                                 "store 'mine' is not created: this is a query node, whose "
                                 "stores are its command node's - create it on the command node"));
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch insert" : "insert");
    const std::string doc = wire_test::makeDoc("m", 1);
    auto r = batch ? rw->call(op::BatchInsert{.store_ns = "mine", .values = {doc}})
                   : rw->call(op::Insert{.store_ns = "mine", .payload = doc, .auto_create = true});
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->status, op::Status::ok);
  }
  EXPECT_FALSE(listed(*rw, op::DocType::Store, "mine"));

  for (int i = 0; i < 5; ++i) insert(c, "payroll", wire_test::makeDoc("p", i));
  ASSERT_TRUE(converges(nodes, "payroll", 5)) << nodes.query().logText();
  // The replicated store is open to the user's writes as before.
  insert(*rw, "payroll", wire_test::makeDoc("q", 1));
  EXPECT_EQ(docCount(scanAll(*rw, "payroll")), 6u);
  EXPECT_EQ(lastFailure(c), "");
}

// A query node holding a store made on it as a standalone (no document,
// so it pairs) under the id the command node gives its first store: that
// store's creation and documents are refused, never placed in the other
// store, and the command node says why, naming both stores; once the
// query node's data folder is emptied both end equal.
TEST(TwoNodes, ReplicatedStoreWhoseIdTheQueryNodeHoldsStopsDeliveryVisibly) {
  TwoNodes nodes(/*sync_interval_ms=*/100, /*query_down=*/true);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  // Names of the longest length a store takes: the reason names both and
  // still reaches the command node whole.
  const std::string mine = "mine" + std::string(60, 'm');
  const std::string payroll = "payroll" + std::string(57, 'p');
  {
    nodes.query().writeFile("config.yaml", wire_test::configYaml({}, nodes.query().dir()));
    ASSERT_TRUE(nodes.query().start()) << nodes.query().stderrText();
    WireClient own = adminClient(nodes.query().port());
    ASSERT_EQ(own.call(create(op::DocType::Store, mine))->status, op::Status::ok);
    nodes.query().signal(SIGTERM);
    ASSERT_EQ(nodes.query().waitExit(), 0);
  }
  nodes.startQuery();
  WireClient c = adminClient(nodes.command().port());
  for (int i = 0; i < 5; ++i) insert(c, payroll, wire_test::makeDoc("p", i));
  std::string failure;
  ASSERT_TRUE(follows(nodes, [&] {
    failure = lastFailure(c);
    return failure.find("is held here by store '" + mine + "'") != std::string::npos;
  }, &failure)) << nodes.command().logText();
  EXPECT_NE(failure.find("'" + payroll + "'"), std::string::npos) << failure;
  EXPECT_NE(failure.find("(or restore a backup of the command node there)"),
            std::string::npos)
      << failure;
  {
    WireClient q = adminClient(nodes.queryPort());
    EXPECT_FALSE(listed(q, op::DocType::Store, payroll));
    EXPECT_EQ(docCount(scanAll(q, mine)), 0u);
  }

  nodes.query().signal(SIGTERM);
  ASSERT_EQ(nodes.query().waitExit(), 0);
  emptyDataFolder(nodes.query());
  nodes.startQuery();
  insert(c, payroll, wire_test::makeDoc("p", 5));
  ASSERT_TRUE(converges(nodes, payroll, 6)) << nodes.command().logText();
  EXPECT_TRUE(follows(nodes, [&] { return lastFailure(c).empty(); })) << lastFailure(c);
}

// What a power cut can leave at the end of the command node's newest
// replication-log file: zeros. The restarted node cuts them off, hands the
// changes they hid over again, and replication goes on.
TEST(TwoNodes, ZerosAtTheEndOfTheReplicationLogDoNotStopReplication) {
  // Only schema changes and flush markers close a file; every write is
  // durable before it is answered.
  TwoNodes nodes(/*sync_interval_ms=*/600'000, /*query_down=*/false, {},
                 /*command_flush_ms=*/0);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  for (int i = 0; i < 10; ++i) insert(c, "z", wire_test::makeDoc("z", i, 100));
  ASSERT_EQ(c.call(op::Flush{})->status, op::Status::ok);
  ASSERT_TRUE(converges(nodes, "z", 10));
  for (int i = 10; i < 20; ++i) insert(c, "z", wire_test::makeDoc("z", i, 100));
  // The file taking the new changes is open: numbered past the delivered.
  auto newest = [&]() -> std::optional<uint64_t> {
    auto files = replication::repl_wal::listFileNumbers(nodes.replDir());
    const std::string cp = orv_test::readFile(nodes.replDir() + "/CHECKPOINT");
    const auto at = cp.find("\"file_seq\":");
    if (!files || files->empty() || at == std::string::npos) return std::nullopt;
    const uint64_t delivered = std::strtoull(cp.c_str() + at + 11, nullptr, 10);
    return files->back() > delivered ? std::optional(files->back()) : std::nullopt;
  };
  ASSERT_TRUE(follows(nodes, [&] { return newest().has_value(); }));
  nodes.command().signal(SIGKILL);
  nodes.command().waitExit();
  const auto seq = newest();
  ASSERT_TRUE(seq.has_value());
  std::ofstream(nodes.replDir() + "/" + replication::repl_wal::fileName(*seq),
                std::ios::binary | std::ios::app)
      << std::string(8192, '\0');

  nodes.writeCommandConfig(200);
  ASSERT_TRUE(nodes.command().start()) << nodes.command().logText();
  EXPECT_TRUE(logs(nodes.command(), "ends in a damaged record")) << nodes.command().logText();
  WireClient again = adminClient(nodes.command().port());
  for (int i = 20; i < 40; ++i) insert(again, "z", wire_test::makeDoc("z", i, 100));
  EXPECT_TRUE(converges(nodes, "z", 40));
}

// ---- kills during writes ----------------------------------------------------

constexpr std::string_view kKillStores[] = {"ka", "kb", "kc"};

// One writing client of the kill test: inserts, updates and deletes its
// own documents, reconnecting whenever the command node goes away, and
// remembers the last acknowledged state of each key.
class KillWriter {
 public:
  KillWriter(int id, uint16_t port) : id_(id), port_(port), rng_(static_cast<unsigned>(id)) {}

  void run(const std::atomic<bool>& stop) {
    std::optional<WireClient> c;
    while (!stop.load()) {
      if (!c) {
        c = connected();
        if (!c) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (!step(*c)) c.reset();  // the node went away; its answer is unknown
    }
  }

  size_t acks() const { return acks_.load(); }

  // Keys whose acknowledged change the command node does not show.
  std::vector<std::string> missingOn(WireClient& c) const {
    std::vector<std::string> missing;
    for (const auto& [key, state] : acked_) {
      if (uncertain_.contains(key)) continue;
      auto r = c.call(op::Read{.store_ns = state.ns, .id = wire_test::parseKeyText(key)});
      const bool present = r && r->status == op::Status::ok && r->data;
      // A read answers the document behind a leading "key" element.
      const bool same = present && state.doc &&
                        r->data->size() >= state.doc->size() &&
                        r->data->ends_with(state.doc->substr(4));
      if (state.doc ? !same : present) missing.push_back(key);
    }
    return missing;
  }

 private:
  struct State {
    std::string ns;
    std::optional<std::string> doc;  // nothing once deleted
  };

  std::optional<WireClient> connected() {
    auto c = WireClient::connect(port_);
    if (!c) return std::nullopt;
    auto r = c->login("admin", wire_test::defaultAdminKey());
    if (!r || r->status != op::Status::ok) return std::nullopt;
    return std::move(*c);
  }

  // One change; false when the connection failed.
  bool step(WireClient& c) {
    const std::string doc = wire_test::makeDoc("w" + std::to_string(id_), ++n_, 100);
    const unsigned dice = rng_() % 100;
    if (dice < 60 || live_.empty()) {
      const std::string ns(kKillStores[rng_() % std::size(kKillStores)]);
      auto r = c.call(op::Insert{.store_ns = ns, .payload = doc, .auto_create = true});
      if (!r) return false;
      if (r->status != op::Status::ok) return true;
      const std::string key = wire_test::keyOfInsertReply(r->data.value_or(""));
      acked_[key] = {ns, doc};
      live_.push_back(key);
    } else {
      const size_t at = rng_() % live_.size();
      const std::string key = live_[at];
      State& state = acked_[key];
      const auto id = wire_test::parseKeyText(key);
      const bool update = dice < 85;
      auto r = update ? c.call(op::Update{.store_ns = state.ns, .id = id, .payload = doc})
                      : c.call(op::Delete{.store_ns = state.ns, .id = id, .query_json = std::nullopt});
      if (!r || !update) {
        live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(at));
      }
      if (!r) {
        uncertain_.insert(key);  // either state may be the command node's
        return false;
      }
      if (r->status != op::Status::ok) return true;
      state.doc = update ? std::optional<std::string>(doc) : std::nullopt;
    }
    acks_.fetch_add(1);
    return true;
  }

  const int id_;
  const uint16_t port_;
  std::mt19937 rng_;
  int n_ = 0;
  std::map<std::string, State> acked_;
  std::set<std::string> uncertain_;
  std::vector<std::string> live_;
  std::atomic<size_t> acks_{0};
};

// The documents of a reply, sorted.
std::vector<std::string> sortedDocs(const std::string& reply) {
  std::vector<std::string> docs;
  for (size_t pos = 0; pos + 4 <= reply.size();) {
    const uint32_t len =
        utils::coding::decodeFixed<uint32_t>(reinterpret_cast<const uint8_t*>(reply.data() + pos));
    if (len < 4 || len > reply.size() - pos) break;
    docs.push_back(reply.substr(pos, len));
    pos += len;
  }
  std::sort(docs.begin(), docs.end());
  return docs;
}

TEST(TwoNodes, KillsDuringWritesLoseNothingAndEndEqual) {
  // Every write synced before it is answered; files close every 100 ms.
  TwoNodes nodes(/*sync_interval_ms=*/100, /*query_down=*/false, {}, /*command_flush_ms=*/0);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<KillWriter>> writers;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    writers.push_back(std::make_unique<KillWriter>(i, nodes.command().port()));
  }
  for (auto& w : writers) threads.emplace_back([&, w = w.get()] { w->run(stop); });
  auto acks = [&] {
    size_t n = 0;
    for (const auto& w : writers) n += w->acks();
    return n;
  };
  // Waits until the writers have had `more` changes acknowledged.
  auto writes = [&](size_t more) {
    const size_t target = acks() + more;
    return follows(nodes, [&] { return acks() >= target; });
  };
  auto finish = [&] {
    stop = true;
    for (auto& t : threads) t.join();
  };

  bool ok = writes(150);
  // An index created while the writers go on.
  op::Index index;
  index.field = "n";
  index.field_type = op::FieldType::I32;
  {
    WireClient c = adminClient(nodes.command().port());
    auto created = c.call(create(op::DocType::Index, "kb.by_n", payloadOf(index)));
    ok = ok && created && created->status == op::Status::ok;
  }
  for (int kill = 0; ok && kill < 2; ++kill) {
    ok = writes(150) && nodes.restartCommand(SIGKILL, 100);
  }
  if (ok) {
    ok = writes(100);
    nodes.query().signal(SIGKILL);
    nodes.query().waitExit();
    ok = ok && writes(100);
    nodes.startQuery();
    ok = ok && writes(100);
  }
  finish();
  ASSERT_TRUE(ok) << nodes.command().logText();

  for (std::string_view ns : kKillStores) {
    EXPECT_TRUE(converges(nodes, ns, std::nullopt)) << ns;
  }
  WireClient c = adminClient(nodes.command().port());
  WireClient q = adminClient(nodes.queryPort());
  // The index answers alike on both nodes.
  const op::Query by_n{.store_ns = "kb", .query_json = R"({"filter":{"n":{"$gte":50}}})"};
  const auto on_query = sortedDocs(q.call(by_n)->data.value_or(""));
  EXPECT_FALSE(on_query.empty());
  // Documents of equal values may come in another order: compared as sets.
  EXPECT_TRUE(on_query == sortedDocs(c.call(by_n)->data.value_or("")));
  for (const auto& w : writers) {
    const auto missing = w->missingOn(c);
    EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged changes missing, e.g. "
                                 << missing.front();
  }
}

}  // namespace

// ---- catalog changes lost from the replication log in a crash -----------

// The op_kind and name of a ShipWal packet.
std::pair<int, std::string> kindAndName(const std::string& packet) {
  if (packet.size() < 30) return {-1, ""};
  const uint32_t n =
      utils::coding::decodeFixed<uint32_t>(reinterpret_cast<const uint8_t*>(packet.data() + 26));
  return {static_cast<uint8_t>(packet[25]), packet.substr(30, n)};
}

// The records of the command node's newest replication-log file.
std::vector<std::string> newestRecords(const std::string& dir, std::string* path = nullptr) {
  auto files = replication::repl_wal::listFileNumbers(dir);
  if (!files || files->empty()) return {};
  const std::string p = dir + "/" + replication::repl_wal::fileName(files->back());
  if (path != nullptr) *path = p;
  return repl_test::recordsOf(orv_test::readFile(p));
}

// The names a List of `type` answers ({"<group>": [records]}), sorted;
// "<failed>" when the reply is not such a list.
std::vector<std::string> namesListed(WireClient& c, op::DocType type) {
  const std::vector<std::string> failed = {"<failed>"};
  auto r = c.call(list(type, std::nullopt));
  if (!r || r->status != op::Status::ok || !r->data) return failed;
  auto doc = bson::document::BsonDocument::init(*r->data);
  if (!doc) return failed;
  auto group = doc->elements().next();
  const auto* records = group && *group ? (*group)->value.getIf<bson::document::BsonArray>() : nullptr;
  if (records == nullptr) return failed;
  std::vector<std::string> names;
  auto items = records->elements();
  for (auto item = items.next(); item && *item; item = items.next()) {
    const auto* record = (*item)->value.getIf<bson::document::BsonDocument>();
    if (record == nullptr) return failed;
    auto name = record->getString(type == op::DocType::User ? "username" : "ns");
    if (!name || !*name) return failed;
    names.emplace_back(**name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TwoNodes, CatalogChangesKilledBeforeTheReplicationLogHadThemStillArrive) {
  // The query node stays down until the end, so every change waits in the
  // command node's replication log.
  TwoNodes nodes(/*sync_interval_ms=*/200, /*query_down=*/true);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  std::optional<WireClient> c = adminClient(nodes.command().port());
  op::Index index;
  index.field = "n";
  index.field_type = op::FieldType::I32;
  for (std::string_view ns : {"gone", "kept"}) {
    for (int i = 0; i < 20; ++i) insert(*c, ns, wire_test::makeDoc("d", i));
    for (std::string_view field : {".by_n", ".by_m"}) {
      const std::string name = std::string(ns) + std::string(field);
      ASSERT_EQ(c->call(create(op::DocType::Index, name, payloadOf(index)))->status,
                op::Status::ok);
    }
  }
  const std::string dropped_key = createReadOnlyUser(*c, "dropped");
  const std::string rekeyed_key = createReadOnlyUser(*c, "rekeyed");
  const std::string promoted_key = createReadOnlyUser(*c, "promoted");
  ASSERT_FALSE(promoted_key.empty());
  std::string new_key, created_key;

  // Each change is acknowledged, written to the replication log, and then
  // the command node is killed; the change is cut from the log again, as
  // a kill that lands before the replication log takes it leaves it.
  const struct {
    const char* name;
    int kind;
    std::string_view shipped_as;
    std::function<bool()> change;
  } cases[] = {
      {"drop store", 7, "gone",
       [&] { return c->callAdmin(drop(op::DocType::Store, "gone"))->status == op::Status::ok; }},
      {"drop index", 8, "kept.by_m",
       [&] { return c->callAdmin(drop(op::DocType::Index, "kept.by_m"))->status == op::Status::ok; }},
      {"drop user", 6, "dropped",
       [&] { return c->callAdmin(drop(op::DocType::User, "dropped"))->status == op::Status::ok; }},
      {"key change", 9, "rekeyed",
       [&] {
         auto r = c->callAdmin(aop::RegenerateKey{.uid = "rekeyed"});
         new_key = r && r->status == op::Status::ok ? r->data.value_or("") : "";
         return !new_key.empty();
       }},
      {"role change", 10, "promoted",
       [&] { return c->callAdmin(aop::UpdateUser{.uid = "promoted", .role = 0})->status ==
                    op::Status::ok; }},
      {"user created", 3, "created",
       [&] {
         created_key = createReadOnlyUser(*c, "created");
         return !created_key.empty();
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(k.change());
    auto written = [&] {
      const auto records = newestRecords(nodes.replDir());
      return !records.empty() && kindAndName(records.back()) ==
                                     std::pair<int, std::string>(k.kind, std::string(k.shipped_as));
    };
    ASSERT_TRUE(follows(nodes, written));
    c.reset();
    nodes.command().signal(SIGKILL);
    nodes.command().waitExit();
    std::string path;
    auto records = newestRecords(nodes.replDir(), &path);
    ASSERT_FALSE(records.empty()) << path;
    records.pop_back();
    std::string kept;
    for (const std::string& r : records) {
      uint8_t prefix[4];
      utils::coding::encodeFixed<uint32_t>(prefix, static_cast<uint32_t>(r.size()));
      kept.append(reinterpret_cast<const char*>(prefix), 4).append(r);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kept;
    ASSERT_TRUE(nodes.command().start()) << nodes.command().logText();
    c = adminClient(nodes.command().port());
  }

  nodes.startQuery();
  // Delivered files are deleted; a file left empty by the last cut stays.
  ASSERT_TRUE(allDelivered(nodes)) << nodes.command().logText();
  // Everything delivered is applied: the catalogs are equal now.
  WireClient q = adminClient(nodes.queryPort());
  EXPECT_EQ(namesListed(*c, op::DocType::Index),
            (std::vector<std::string>{"kept.by_n"}));
  for (op::DocType type : {op::DocType::Store, op::DocType::Index, op::DocType::User}) {
    EXPECT_EQ(namesListed(q, type), namesListed(*c, type)) << static_cast<int>(type);
  }
  EXPECT_FALSE(logsIn(nodes.queryPort(), "dropped", dropped_key));
  EXPECT_FALSE(logsIn(nodes.queryPort(), "rekeyed", rekeyed_key));
  EXPECT_TRUE(logsIn(nodes.queryPort(), "rekeyed", new_key));
  EXPECT_TRUE(logsIn(nodes.queryPort(), "created", created_key));
  // Made an administrator: admin requests pass on the query node too.
  auto promoted = WireClient::connect(nodes.queryPort());
  ASSERT_TRUE(promoted.has_value());
  ASSERT_EQ(promoted->login("promoted", promoted_key)->status, op::Status::ok);
  EXPECT_EQ(promoted->callAdmin(aop::Stats{})->status, op::Status::ok);
}

// ---- restores ---------------------------------------------------------------

namespace {

// A client of `port` logged in as the admin with `key` (empty: the default).
std::optional<WireClient> adminWithKey(uint16_t port, std::string_view key) {
  auto c = WireClient::connect(port);
  if (!c) return std::nullopt;
  auto login = c->login("admin", key.empty() ? wire_test::defaultAdminKey() : key);
  if (!login || login->status != op::Status::ok) return std::nullopt;
  return std::move(*c);
}

// Inserts `n` documents into store `ns` of the node on `port`, numbered
// on from `written`, logged in as the admin with `key` (empty: the default).
void writeNumbered(uint16_t port, std::string_view key, std::string_view ns, int n,
                   std::atomic<int>& written) {
  auto c = adminWithKey(port, key);
  ASSERT_TRUE(c.has_value());
  for (int i = 0; i < n; ++i) insert(*c, ns, wire_test::makeDoc(ns, written++));
}

// Backs up the node on `port` into its folder; the backup file's path.
std::string backUp(ServerProcess& node, std::string_view key) {
  auto c = adminWithKey(node.port(), key);
  if (!c) return {};
  auto r = c->callAdmin(aop::Backup{node.dir() + "/bk"});
  if (!r || r->status != op::Status::ok || !r->data) return {};
  auto summary = bson::document::BsonDocument::init(*r->data);
  if (!summary) return {};
  auto path = summary->getString("backup_path");
  return path && *path ? std::string(**path) : std::string();
}

// Restores `backup` into the node's own data folder (staged while it is
// offline) and stops it: the next start opens the restored data.
void restoreAndStop(ServerProcess& node, std::string_view key, const std::string& backup) {
  auto c = adminWithKey(node.port(), key);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->callAdmin(aop::SetMode{false})->status, op::Status::ok);
  auto restored = c->callAdmin(aop::Restore{backup, node.dir()});
  ASSERT_TRUE(restored.has_value());
  ASSERT_EQ(restored->status, op::Status::ok) << restored->data.value_or("");
  node.signal(SIGTERM);
  ASSERT_EQ(node.waitExit(), 0) << node.logText();
}

// The command node's data is restored to a backup made before some writes
// and `key_changes` changes of the replication login's key (which the
// query node took). The query node still holds those writes: the command
// node ships nothing to it and says why, with both positions. Once the
// same backup is restored on the query node, replication resumes by
// itself and the two end with the same documents; key changes made after
// the restore still follow.
TEST(TwoNodes, RestoreOfTheCommandNodeWaitsForTheQueryNodeToBeRestoredToo) {
  for (const int key_changes : {0, 1, 3}) {
    SCOPED_TRACE("key changes between backup and restore: " + std::to_string(key_changes));
    TwoNodes nodes(/*sync_interval_ms=*/100);
    ASSERT_TRUE(nodes.started()) << nodes.command().logText();
    std::string key;  // the admin's key on the command node; empty: the default
    std::atomic<int> written{0};
    auto write = [&](int n) { writeNumbered(nodes.command().port(), key, "r", n, written); };
    write(2);
    ASSERT_TRUE(converges(nodes, "r", 2));
    const std::string backup = backUp(nodes.command(), key);
    ASSERT_FALSE(backup.empty()) << nodes.command().logText();
    for (int i = 0; i < key_changes; ++i) {
      key = regenerateAdminKey(nodes.command().port(), key);
      ASSERT_FALSE(key.empty());
    }
    write(3);
    ASSERT_TRUE(converges(nodes, "r", 5, key)) << nodes.command().logText();
    const std::string query_key = key;  // what the query node holds from now on

    ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.command(), key, backup));
    ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
    key.clear();  // the backup's key
    write(3);
    std::string failure;
    ASSERT_TRUE(follows(nodes, [&] {
      auto c = adminWithKey(nodes.command().port(), key);
      failure = c ? lastFailure(*c) : std::string();
      return failure.find("holds changes up to LSN") != std::string::npos;
    }, &failure)) << nodes.command().logText();
    EXPECT_NE(failure.find("restored to LSN"), std::string::npos) << failure;
    auto restoreCheck = [&] {
      auto c = adminWithKey(nodes.command().port(), key);
      return c ? replicationText(*c, "restore_check") : std::string();
    };
    EXPECT_EQ(restoreCheck(), "pending");
    {
      // Nothing of the restored node reached it: it still has the five.
      auto q = adminWithKey(nodes.queryPort(), query_key);
      ASSERT_TRUE(q.has_value());
      EXPECT_EQ(docCount(scanAll(*q, "r")), 5u);
    }

    ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.query(), query_key, backup));
    nodes.startQuery();
    ASSERT_TRUE(converges(nodes, "r", 5)) << nodes.command().logText();
    EXPECT_EQ(restoreCheck(), "passed");
    key = regenerateAdminKey(nodes.command().port(), key);
    ASSERT_FALSE(key.empty());
    write(1);
    ASSERT_TRUE(converges(nodes, "r", 6, key)) << nodes.command().logText();
  }
}

// The decimal number after `prefix` in `text`; nothing when there is none.
std::optional<uint64_t> numberAfter(const std::string& text, std::string_view prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + prefix.size();
  size_t to = from;
  while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
  if (to == from) return std::nullopt;
  return std::stoull(text.substr(from, to - from));
}

// Stops `node` with `sig` and waits for it (a clean stop must exit 0).
void stopNode(ServerProcess& node, int sig) {
  node.signal(sig);
  const int status = node.waitExit();
  if (sig == SIGTERM) {
    ASSERT_EQ(status, 0) << node.logText();
  }
}

// Waits until each store of `expected` holds that many documents, the same
// bytes on both nodes, and neither node lists a store of `absent`; `seen`
// says what differed last.
bool storesEqual(TwoNodes& nodes, const std::vector<std::pair<std::string, size_t>>& expected,
                 const std::vector<std::string>& absent, std::string* seen) {
  return follows(nodes, [&] {
    auto c = adminWithKey(nodes.command().port(), {});
    auto q = adminWithKey(nodes.queryPort(), {});
    if (!c || !q) return false;
    for (const auto& [ns, count] : expected) {
      const std::string mine = scanAll(*c, ns);
      const std::string theirs = scanAll(*q, ns);
      *seen = ns + ": " + std::to_string(docCount(mine)) + " here, " +
              std::to_string(docCount(theirs)) + " on the query node";
      if (docCount(mine) != count || theirs != mine) return false;
    }
    for (const auto& ns : absent) {
      *seen = ns + " still listed";
      if (listedStoreId(*c, ns) || listedStoreId(*q, ns)) return false;
    }
    return true;
  }, seen);
}

// The command node is restored from a backup taken while its query node
// was down, holding changes the query node never got (more documents, a
// new store): its log, dropped with the history the restore undid, can no
// longer send them. Replication stops visibly, naming both positions and
// the remedy, through kills of either node, rather than going on without
// them; once the same backup is restored on the query node, both end with
// the same stores, the writes made since the restore included, and stay
// so through kills.
TEST(TwoNodes, CommandNodeRestoredPastWhatItsQueryNodeHoldsWaitsForTheSameBackup) {
  TwoNodes nodes(/*sync_interval_ms=*/100);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  std::atomic<int> in_s{0}, in_n2{0};
  auto write = [&](std::string_view ns, int n) {
    writeNumbered(nodes.command().port(), {}, ns, n, ns == "s" ? in_s : in_n2);
  };
  write("s", 100);
  ASSERT_TRUE(converges(nodes, "s", 100));
  ASSERT_NO_FATAL_FAILURE(stopNode(nodes.query(), SIGTERM));
  write("s", 100);
  write("n2", 20);
  const std::string backup = backUp(nodes.command(), {});
  ASSERT_FALSE(backup.empty()) << nodes.command().logText();
  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.command(), {}, backup));
  ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
  nodes.startQuery();

  std::string failure;
  auto refused = [&] {
    auto c = adminWithKey(nodes.command().port(), {});
    failure = c ? lastFailure(*c) : std::string();
    return failure.find("holds changes only up to LSN") != std::string::npos;
  };
  ASSERT_TRUE(follows(nodes, refused, &failure)) << nodes.command().logText();
  const auto restored_at = numberAfter(failure, "restored to LSN ");
  const auto held = numberAfter(failure, "holds changes only up to LSN ");
  ASSERT_TRUE(restored_at && held) << failure;
  EXPECT_LT(*held, *restored_at) << failure;
  EXPECT_NE(failure.find("same backup is restored on the query node"), std::string::npos)
      << failure;
  EXPECT_TRUE(logs(nodes.query(), "holds changes only up to LSN " + std::to_string(*held)))
      << nodes.query().logText();
  EXPECT_FALSE(logs(nodes.command(), "holds no change beyond the restored data")) << nodes.command().logText();
  {
    auto c = adminWithKey(nodes.command().port(), {});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(replicationText(*c, "restore_check"), "pending");
    const int64_t runs = failedRuns(*c);
    EXPECT_TRUE(follows(nodes, [&] { return failedRuns(*c) >= runs + 2; }))
        << nodes.command().logText();
  }

  // The refusal stands through a kill of either node, and writes made on
  // the restored command node wait.
  write("s", 5);
  ASSERT_NO_FATAL_FAILURE(stopNode(nodes.query(), SIGKILL));
  nodes.startQuery();
  ASSERT_TRUE(nodes.restartCommand(SIGKILL, 100)) << nodes.command().stderrText();
  const auto runsAfterKills = [&] {
    auto c = adminWithKey(nodes.command().port(), {});
    return c ? failedRuns(*c) : int64_t{-1};
  };
  ASSERT_TRUE(follows(nodes, [&] { return refused() && runsAfterKills() >= 2; }, &failure))
      << nodes.command().logText();
  {
    auto q = adminWithKey(nodes.queryPort(), {});
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(docCount(scanAll(*q, "s")), 100u);
    EXPECT_FALSE(listedStoreId(*q, "n2").has_value());
  }

  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.query(), {}, backup));
  nodes.startQuery();
  std::string seen;
  ASSERT_TRUE(storesEqual(nodes, {{"s", 205}, {"n2", 20}}, {}, &seen))
      << seen << nodes.command().logText();
  {
    auto c = adminWithKey(nodes.command().port(), {});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(lastFailure(*c), "");
    EXPECT_EQ(replicationText(*c, "restore_check"), "passed");
  }
  ASSERT_NO_FATAL_FAILURE(stopNode(nodes.query(), SIGKILL));
  nodes.startQuery();
  ASSERT_TRUE(nodes.restartCommand(SIGKILL, 100)) << nodes.command().stderrText();
  write("s", 5);
  write("n2", 5);
  ASSERT_TRUE(storesEqual(nodes, {{"s", 210}, {"n2", 25}}, {}, &seen))
      << seen << nodes.command().logText();
}

// A backup whose last change is a store drop, delivered before the backup,
// restored on either node alone: the restored data ends at the drop, not
// one change short of it, so the pair passes its check, the next change
// takes a number of its own, and both end with the same stores (the
// dropped one on neither), through a kill of the restored node on its
// restored data and of the other after.
TEST(TwoNodes, BackupEndingInADropRestoredOnEitherNodeKeepsThePairGoing) {
  for (const bool on_command : {true, false}) {
    SCOPED_TRACE(on_command ? "restored on the command node" : "restored on the query node");
    TwoNodes nodes(/*sync_interval_ms=*/100);
    ASSERT_TRUE(nodes.started()) << nodes.command().logText();
    std::atomic<int> in_s{0}, in_t{0};
    writeNumbered(nodes.command().port(), {}, "s", 10, in_s);
    writeNumbered(nodes.command().port(), {}, "t", 10, in_t);
    ASSERT_TRUE(converges(nodes, "t", 10));
    {
      WireClient c = adminClient(nodes.command().port());
      auto dropped = c.callAdmin(drop(op::DocType::Store, "t"));
      ASSERT_TRUE(dropped.has_value());
      ASSERT_EQ(dropped->status, op::Status::ok);
    }
    std::string seen;
    ASSERT_TRUE(storesEqual(nodes, {{"s", 10}}, {"t"}, &seen)) << seen;
    ASSERT_TRUE(allDelivered(nodes));
    const std::string backup = backUp(nodes.command(), {});
    ASSERT_FALSE(backup.empty()) << nodes.command().logText();

    ServerProcess& restored = on_command ? nodes.command() : nodes.query();
    auto startRestored = [&] {
      if (on_command) {
        ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
      } else {
        nodes.startQuery();
      }
    };
    ASSERT_NO_FATAL_FAILURE(restoreAndStop(restored, {}, backup));
    ASSERT_NO_FATAL_FAILURE(startRestored());
    ASSERT_NO_FATAL_FAILURE(stopNode(restored, SIGKILL));
    ASSERT_NO_FATAL_FAILURE(startRestored());
    writeNumbered(nodes.command().port(), {}, "s", 20, in_s);
    ASSERT_TRUE(storesEqual(nodes, {{"s", 30}}, {"t"}, &seen))
        << seen << nodes.command().logText() << nodes.query().logText();
    {
      auto c = adminWithKey(nodes.command().port(), {});
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ(lastFailure(*c), "");
    }
    if (on_command) {
      ASSERT_NO_FATAL_FAILURE(stopNode(nodes.query(), SIGKILL));
      nodes.startQuery();
    } else {
      ASSERT_TRUE(nodes.restartCommand(SIGKILL, 100)) << nodes.command().stderrText();
    }
    writeNumbered(nodes.command().port(), {}, "s", 5, in_s);
    ASSERT_TRUE(storesEqual(nodes, {{"s", 35}}, {"t"}, &seen))
        << seen << nodes.command().logText() << nodes.query().logText();
  }
}

// A query node restored alone from a backup of its command node (the
// command node left running as it was), as a replica is seeded or rebuilt.
// A backup taken while the query node was down (two clients writing during
// it) holds every change delivered and some the command node's log still
// waits to send: the command node goes on from what it delivered, the
// query node passes over what its backup already holds, and both end with
// the same documents, through a kill of the query node while it catches up
// and a restart after. The restore marker goes once the command node has
// delivered up to the backup's end.
TEST(TwoNodes, QueryNodeRestoredFromANewerBackupCatchesUp) {
  TwoNodes nodes(/*sync_interval_ms=*/100);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  std::atomic<int> written{0};
  std::atomic<int> stores{0};
  auto write = [&](int n) { writeNumbered(nodes.command().port(), {}, "q", n, written); };
  auto stop = [](ServerProcess& node) {
    node.signal(SIGTERM);
    ASSERT_EQ(node.waitExit(), 0) << node.logText();
  };
  // Every store made during the backup holds its one document on both.
  auto storesAgree = [&] {
    WireClient c = adminClient(nodes.command().port());
    WireClient q = adminClient(nodes.queryPort());
    for (int i = 0; i < stores.load(); ++i) {
      const std::string ns = "s" + std::to_string(i);
      const std::string mine = scanAll(c, ns);
      if (docCount(mine) != 1 || scanAll(q, ns) != mine) return false;
    }
    return true;
  };
  write(20);
  ASSERT_TRUE(converges(nodes, "q", 20));
  ASSERT_NO_FATAL_FAILURE(stop(nodes.query()));
  write(30);
  std::string backup;
  {
    // The backup is taken while two clients write and a third makes new
    // stores (catalog records, stored at once): the backup's end must be
    // where its data ends, or changes before it would be passed over.
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&] {
        auto c = adminWithKey(nodes.command().port(), {});
        if (!c) return;
        while (!done.load()) insert(*c, "q", wire_test::makeDoc("q", written++));
      });
    }
    writers.emplace_back([&] {
      auto c = adminWithKey(nodes.command().port(), {});
      if (!c) return;
      while (!done.load()) {
        const std::string ns = "s" + std::to_string(stores++);
        insert(*c, ns, wire_test::makeDoc(ns, 0));
      }
    });
    backup = backUp(nodes.command(), {});
    write(10);  // a few more after the backup, beside the two clients
    done = true;
    for (auto& t : writers) t.join();
  }
  ASSERT_FALSE(backup.empty()) << nodes.command().logText();
  write(200);
  // The query node restores with its command node away, so that it gets
  // nothing before it runs on the restored data.
  ASSERT_NO_FATAL_FAILURE(stop(nodes.command()));
  nodes.startQuery();
  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.query(), {}, backup));
  ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
  nodes.startQuery();
  // Killed once the command node took the restored data up: what it
  // passes over must stay passed over after the restart.
  ASSERT_TRUE(logged(nodes, nodes.query(), "passed over")) << nodes.query().logText();
  nodes.query().signal(SIGKILL);
  nodes.query().waitExit();
  nodes.startQuery();
  ASSERT_TRUE(converges(nodes, "q", static_cast<size_t>(written.load())))
      << nodes.command().logText() << nodes.query().logText();
  EXPECT_TRUE(storesAgree());
  WireClient c = adminClient(nodes.command().port());
  EXPECT_EQ(lastFailure(c), "");

  // A restart logs in again: the command node has delivered beyond the
  // backup's end, so the marker goes and the pair goes on as usual.
  ASSERT_NO_FATAL_FAILURE(stop(nodes.query()));
  nodes.startQuery();
  write(5);
  ASSERT_TRUE(converges(nodes, "q", static_cast<size_t>(written.load())))
      << nodes.command().logText();
  EXPECT_FALSE(std::filesystem::exists(nodes.query().dir() + "/wals/repl/RESTORED"));
}

// A query node restored alone from a backup older than what its command
// node delivered: those changes are gone from the command node's log. The
// command node ships nothing more to it and says why, naming both
// positions, in its Stats and both logs. When the replication login's key
// changed after the backup, the restored node refuses that key, and the
// command node says so, naming the key setting and the backups that fit.
// A backup of the command node taken now (at or after what was delivered)
// brings it back; after a refused key, once the command node restarts.
TEST(TwoNodes, QueryNodeRestoredFromAnOlderBackupIsRefusedNamingBothPositions) {
  for (const bool key_changed : {false, true}) {
    SCOPED_TRACE(key_changed ? "the login's key changed after the backup" : "same key");
    TwoNodes nodes(/*sync_interval_ms=*/100);
    ASSERT_TRUE(nodes.started()) << nodes.command().logText();
    std::string key;  // the admin's key on the command node; empty: the default
    std::atomic<int> written{0};
    auto write = [&](int n) { writeNumbered(nodes.command().port(), key, "q", n, written); };
    write(2);
    ASSERT_TRUE(converges(nodes, "q", 2));
    const std::string backup = backUp(nodes.command(), key);
    ASSERT_FALSE(backup.empty()) << nodes.command().logText();
    if (key_changed) {
      key = regenerateAdminKey(nodes.command().port(), key);
      ASSERT_FALSE(key.empty());
    }
    write(3);
    ASSERT_TRUE(converges(nodes, "q", 5, key));
    ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.query(), key, backup));
    nodes.startQuery();
    write(1);
    auto c = adminWithKey(nodes.command().port(), key);
    ASSERT_TRUE(c.has_value());
    std::string failure;
    const std::string said = key_changed ? "refuses the key of the replication login"
                                         : "the query node was restored to LSN";
    auto refused = [&] {
      failure = lastFailure(*c);
      return failure.find(said) != std::string::npos;
    };
    ASSERT_TRUE(follows(nodes, refused, &failure)) << nodes.command().logText();
    if (key_changed) {
      EXPECT_NE(failure.find("set replica.key"), std::string::npos) << failure;
      EXPECT_TRUE(numberAfter(failure, "taken at or after LSN ").has_value()) << failure;
    } else {
      const auto restored_at = numberAfter(failure, "restored to LSN ");
      const auto delivered = numberAfter(failure, "delivered changes to it up to LSN ");
      ASSERT_TRUE(restored_at && delivered) << failure;
      EXPECT_GT(*restored_at, 0u) << failure;
      EXPECT_LT(*restored_at, *delivered) << failure;
      EXPECT_NE(failure.find("taken at or after LSN " + std::to_string(*delivered)),
                std::string::npos) << failure;
      EXPECT_TRUE(logs(nodes.command(), "the query node was restored to LSN"))
          << nodes.command().logText();
      EXPECT_TRUE(logs(nodes.query(), "this node's data was restored to LSN " +
                                          std::to_string(*restored_at)))
          << nodes.query().logText();
    }
    // Fed nothing while it refuses: it keeps the backup's two documents.
    const int64_t runs = failedRuns(*c);
    ASSERT_TRUE(follows(nodes, [&] { return failedRuns(*c) >= runs + 3 && refused(); },
                        &failure))
        << nodes.command().logText();
    {
      auto q = adminWithKey(nodes.queryPort(), {});  // the backup's key
      ASSERT_TRUE(q.has_value());
      EXPECT_EQ(docCount(scanAll(*q, "q")), 2u);
    }

    const std::string newer = backUp(nodes.command(), key);
    ASSERT_FALSE(newer.empty()) << nodes.command().logText();
    ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.query(), {}, newer));
    if (key_changed) {
      // A key refused as wrong is not tried again by the same process.
      ASSERT_TRUE(nodes.restartCommand(SIGTERM, 100)) << nodes.command().stderrText();
      c = adminWithKey(nodes.command().port(), key);
      ASSERT_TRUE(c.has_value());
    }
    nodes.startQuery();
    write(1);
    ASSERT_TRUE(converges(nodes, "q", 7, key))
        << nodes.command().logText() << nodes.query().logText();
    ASSERT_TRUE(follows(nodes, [&] { return lastFailure(*c).empty(); })) << lastFailure(*c);
  }
}

// Backups B1 then B2; both nodes rolled back to B1 pass and take new
// changes under the numbers B2's later changes had. The command node rolled
// back alone to B2 then holds a history the query node never followed,
// whose numbers it holds for other changes: held apart visibly, through a
// kill of the command node, until the query node is restored to B2 too;
// then both end with B2's documents and the writes after it. The command
// node's wall clock is set back a minute before the first rollback starts,
// so by the clock that rollback comes before B2 was taken: only the
// histories tell them apart.
TEST(TwoNodes, RollbackToABackupOfAnAbandonedHistoryIsHeldApart) {
  TwoNodes nodes(/*sync_interval_ms=*/100);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  std::atomic<int> written{0};
  auto write = [&](int n) { writeNumbered(nodes.command().port(), {}, "h", n, written); };
  write(10);
  ASSERT_TRUE(converges(nodes, "h", 10));
  const std::string b1 = backUp(nodes.command(), {});
  write(20);
  ASSERT_TRUE(converges(nodes, "h", 30));
  const std::string b2 = backUp(nodes.command(), {});
  ASSERT_FALSE(b1.empty() || b2.empty()) << nodes.command().logText();

  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.command(), {}, b1));
  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.query(), {}, b1));
  ASSERT_TRUE(nodes.command().enableClockShift());
  ASSERT_TRUE(nodes.command().shiftWallClock(-60'000));
  ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
  nodes.startQuery();
  written = 10;
  write(5);  // numbered again after B1's end
  ASSERT_TRUE(converges(nodes, "h", 15)) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  ASSERT_TRUE(follows(nodes, [&] { return lastFailure(c).empty(); })) << lastFailure(c);

  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.command(), {}, b2));
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "after a kill" : "first start");
    if (killed) {
      nodes.command().signal(SIGKILL);
      nodes.command().waitExit();
    }
    ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
    c = adminClient(nodes.command().port());
    std::string failure;
    ASSERT_TRUE(follows(nodes, [&] {
      failure = lastFailure(c);
      return failure.find("the backup was taken before a later rollback") != std::string::npos;
    }, &failure)) << nodes.command().logText();
    EXPECT_EQ(replicationText(c, "restore_check"), "pending");
  }
  {
    WireClient q = adminClient(nodes.queryPort());
    EXPECT_EQ(docCount(scanAll(q, "h")), 15u);  // nothing shipped to it meanwhile
  }
  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.query(), {}, b2));
  nodes.startQuery();
  written = 30;
  write(3);
  ASSERT_TRUE(converges(nodes, "h", 33)) << nodes.command().logText() << nodes.query().logText();
  ASSERT_TRUE(follows(nodes, [&] { return lastFailure(c).empty(); })) << lastFailure(c);
  EXPECT_EQ(replicationText(c, "restore_check"), "passed");
}

// A query node seeded from a backup of its command node while a client
// writes there: from the moment its restore is staged it takes no change
// (a file the command node closes meanwhile is refused, naming the staged
// restore, and not counted as delivered), so after its restart, stopped
// or killed, the first pairing passes and both end with the same
// documents. Files close only at flushes here, so the backup's own flush
// is the last delivery before the stage.
TEST(TwoNodes, QueryNodeSeededUnderWritesPairsTheFirstTime) {
  for (const int stop_signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(stop_signal == SIGTERM ? "stopped" : "killed");
    ServerSettings command_settings;
    command_settings.memtable = 64 << 20;
    TwoNodes nodes(/*sync_interval_ms=*/600'000, /*query_down=*/false, {},
                   /*command_flush_ms=*/100, command_settings);
    ASSERT_TRUE(nodes.started()) << nodes.command().logText();
    WireClient c = adminClient(nodes.command().port());
    std::atomic<int> written{0};
    writeNumbered(nodes.command().port(), {}, "w", 20, written);
    ASSERT_EQ(c.call(op::Flush{})->status, op::Status::ok);
    ASSERT_TRUE(converges(nodes, "w", 20));

    std::atomic<bool> done{false};
    std::thread writer([&] {
      auto w = adminWithKey(nodes.command().port(), {});
      if (!w) return;
      while (!done.load()) insert(*w, "w", wire_test::makeDoc("w", written++));
    });
    const std::string backup = backUp(nodes.command(), {});
    ASSERT_FALSE(backup.empty()) << nodes.command().logText();
    {
      auto q = adminWithKey(nodes.queryPort(), {});
      ASSERT_TRUE(q.has_value());
      ASSERT_EQ(q->callAdmin(aop::SetMode{false})->status, op::Status::ok);
      auto restored = q->callAdmin(aop::Restore{backup, nodes.query().dir()});
      ASSERT_TRUE(restored && restored->status == op::Status::ok)
          << (restored ? restored->data.value_or("") : "no reply");
    }
    // A file with writes past the backup is closed and offered: refused.
    const int before_flush = written.load();
    ASSERT_TRUE(follows(nodes, [&] { return written.load() > before_flush + 10; }));
    ASSERT_EQ(c.call(op::Flush{})->status, op::Status::ok);
    std::string failure;
    ASSERT_TRUE(follows(nodes, [&] {
      failure = lastFailure(c);
      return failure.find("the query node has a restore staged") != std::string::npos;
    }, &failure)) << nodes.command().logText();
    EXPECT_TRUE(logs(nodes.query(), "a restore is staged into this node's data folder"))
        << nodes.query().logText();

    nodes.query().signal(stop_signal);
    nodes.query().waitExit();
    nodes.startQuery();
    done = true;
    writer.join();
    ASSERT_EQ(c.call(op::Flush{})->status, op::Status::ok);
    ASSERT_TRUE(converges(nodes, "w", static_cast<size_t>(written.load())))
        << nodes.command().logText() << nodes.query().logText();
    ASSERT_TRUE(follows(nodes, [&] { return lastFailure(c).empty(); })) << lastFailure(c);
    EXPECT_FALSE(logs(nodes.command(), "the query node was restored to LSN"))
        << nodes.command().logText();
  }
}

// The command node is restored alone right after a key change of its
// replication login that the query node took but the command node had not
// yet counted as delivered (the pending change is written back into its
// login-keys file while it is stopped, as a stop in that moment leaves
// it). It still logs in, and within seconds says, naming both positions,
// that the same backup must be restored on the query node; once that is
// done, replication resumes, the key change leaves the pending list, and
// the restored position is the one both nodes' data holds (the query node
// passes only when restored to the same one).
TEST(TwoNodes, CommandNodeRestoredAloneAfterATakenKeyChangeNamesBothPositions) {
  TwoNodes nodes(/*sync_interval_ms=*/100);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient first = adminClient(nodes.command().port());
  for (int i = 0; i < 2; ++i) insert(first, "k", wire_test::makeDoc("k", i));
  ASSERT_TRUE(converges(nodes, "k", 2));
  const std::string backup = backUp(nodes.command(), {});
  ASSERT_FALSE(backup.empty()) << nodes.command().logText();
  const std::string key = regenerateAdminKey(nodes.command().port(), {});
  ASSERT_FALSE(key.empty());
  {
    auto c = adminWithKey(nodes.command().port(), key);
    ASSERT_TRUE(c.has_value());
    for (int i = 2; i < 5; ++i) insert(*c, "k", wire_test::makeDoc("k", i));
  }
  ASSERT_TRUE(converges(nodes, "k", 5, key)) << nodes.command().logText();
  const std::string keys_path = nodes.replDir() + "/LOGIN_KEYS";
  ASSERT_TRUE(follows(nodes, [&] {
    return keyLinesOf(orv_test::readFile(keys_path)) ==
           std::vector<std::string>{repl_test::hexOf(key)};
  })) << orv_test::readFile(keys_path);

  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.command(), key, backup));
  {
    // The change back among the waiting ones, sent: the key before it
    // delivered, the new one next.
    const std::string kept = orv_test::readFile(keys_path);
    const size_t earlier = kept.find("\nearlier ");
    const size_t current = kept.find("\nkey ");
    ASSERT_NE(earlier, std::string::npos) << kept;
    ASSERT_NE(current, std::string::npos) << kept;
    const std::string earlier_line =
        kept.substr(earlier + 9, kept.find('\n', earlier + 1) - earlier - 9);
    const std::string current_line =
        kept.substr(current + 5, kept.find('\n', current + 1) - current - 5);
    std::string header = kept.substr(0, kept.find("\nsent "));
    nodes.command().writeFile("wals/repl/LOGIN_KEYS", header + "\nsent 1\nkey " + earlier_line +
                                                          "\nkey " + current_line + "\n");
  }
  ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
  std::string failure;
  ASSERT_TRUE(follows(nodes, [&] {
    auto c = adminWithKey(nodes.command().port(), {});
    failure = c ? lastFailure(*c) : std::string();
    return failure.find("holds changes up to LSN") != std::string::npos;
  }, &failure)) << nodes.command().logText();
  const auto restored_at = numberAfter(failure, "restored to LSN ");
  const auto held = numberAfter(failure, "holds changes up to LSN ");
  ASSERT_TRUE(restored_at && held) << failure;
  EXPECT_GT(*restored_at, 0u) << failure;
  EXPECT_GT(*held, *restored_at) << failure;
  EXPECT_NE(failure.find("same backup is restored on the query node"), std::string::npos)
      << failure;
  EXPECT_TRUE(logs(nodes.command(), "holds changes up to LSN " + std::to_string(*held)))
      << nodes.command().logText();

  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.query(), key, backup));
  nodes.startQuery();
  {
    auto c = adminWithKey(nodes.command().port(), {});
    ASSERT_TRUE(c.has_value());
    insert(*c, "k", wire_test::makeDoc("k", 2));
  }
  ASSERT_TRUE(converges(nodes, "k", 3)) << nodes.command().logText();
  auto c = adminWithKey(nodes.command().port(), {});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(replicationText(*c, "restore_check"), "passed");
  EXPECT_EQ(keyLinesOf(orv_test::readFile(keys_path)).size(), 1u)
      << orv_test::readFile(keys_path);
}

// The Stats report's replication failures of the command node, as
// "failed_runs=<n> last_failure=<text>"; what a healthy pair shows is
// "failed_runs=0 last_failure=".
std::string failuresOf(TwoNodes& nodes) {
  auto c = adminWithKey(nodes.command().port(), {});
  if (!c) return "<no login>";
  return "failed_runs=" + std::to_string(failedRuns(*c)) + " last_failure=" + lastFailure(*c);
}

// Stops `node` with `sig`; with SIGKILL as soon as `ready` holds (polled),
// with SIGTERM once it holds and a while after (what it was doing then
// goes on to its end).
void stopWhen(TwoNodes& nodes, ServerProcess& node, int sig, const std::function<bool()>& ready) {
  ASSERT_TRUE(follows(nodes, ready)) << node.logText();
  ASSERT_NO_FATAL_FAILURE(stopNode(node, sig));
}

bool restoreMarkerGone(TwoNodes& nodes) {
  return !std::filesystem::exists(nodes.replDir() + "/" +
                                  std::string(replication::repl_wal::kRestoredFileName));
}

// A command node rolled back to a backup of its own and restarted before
// any file reached the query node since (at once when its restore marker
// goes, by a kill or a clean stop, and once more after that): its next
// writes still arrive, the pair ends with the same documents and nothing
// counts as failed.
TEST(TwoNodes, CommandNodeRestartedRightAfterARollbackGoesOnReplicating) {
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "killed" : "stopped");
    TwoNodes nodes(/*sync_interval_ms=*/100);
    ASSERT_TRUE(nodes.started()) << nodes.command().logText();
    std::atomic<int> in_s{0};
    writeNumbered(nodes.command().port(), {}, "s", 20, in_s);
    ASSERT_TRUE(converges(nodes, "s", 20));
    ASSERT_TRUE(allDelivered(nodes));
    const std::string backup = backUp(nodes.command(), {});
    ASSERT_FALSE(backup.empty()) << nodes.command().logText();
    ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.command(), {}, backup));
    ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
    ASSERT_NO_FATAL_FAILURE(
        stopWhen(nodes, nodes.command(), sig, [&] { return restoreMarkerGone(nodes); }));
    ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
    ASSERT_NO_FATAL_FAILURE(stopNode(nodes.command(), sig));
    ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
    writeNumbered(nodes.command().port(), {}, "s", 10, in_s);
    std::string seen;
    ASSERT_TRUE(storesEqual(nodes, {{"s", 30}}, {}, &seen))
        << seen << " " << failuresOf(nodes) << nodes.command().logText();
    EXPECT_EQ(failuresOf(nodes), "failed_runs=0 last_failure=");
  }
}

// A backup whose newest change is a sequence step (which is never shipped)
// restored on either node alone: the pair passes its check, as the query
// node holds every change that was shipped, and both end with the same
// documents, through a stop or kill of the restored node on its restored
// data and of the other one after.
TEST(TwoNodes, BackupEndingInASequenceStepRestoredOnEitherNodeKeepsThePairGoing) {
  for (const bool on_command : {true, false}) {
    for (const int sig : {SIGKILL, SIGTERM}) {
      SCOPED_TRACE(std::string(on_command ? "restored on the command node"
                                          : "restored on the query node") +
                   (sig == SIGKILL ? ", killed" : ", stopped"));
      TwoNodes nodes(/*sync_interval_ms=*/100);
      ASSERT_TRUE(nodes.started()) << nodes.command().logText();
      std::atomic<int> in_s{0};
      writeNumbered(nodes.command().port(), {}, "s", 10, in_s);
      ASSERT_TRUE(converges(nodes, "s", 10));
      {
        WireClient c = adminClient(nodes.command().port());
        auto step = c.call(op::NextSequence{.name = "orders"});
        ASSERT_TRUE(step.has_value());
        ASSERT_EQ(step->status, op::Status::ok);
      }
      ASSERT_TRUE(allDelivered(nodes));
      const std::string backup = backUp(nodes.command(), {});
      ASSERT_FALSE(backup.empty()) << nodes.command().logText();
      // The backup's flush marker reaches the query node before it is
      // stopped: what it delivered counts.
      ASSERT_TRUE(allDelivered(nodes));

      ServerProcess& restored = on_command ? nodes.command() : nodes.query();
      auto startRestored = [&] {
        if (on_command) {
          ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
        } else {
          nodes.startQuery();
        }
      };
      ASSERT_NO_FATAL_FAILURE(restoreAndStop(restored, {}, backup));
      ASSERT_NO_FATAL_FAILURE(startRestored());
      if (on_command) {
        std::string check;
        EXPECT_TRUE(follows(nodes, [&] {
          auto c = adminWithKey(nodes.command().port(), {});
          check = c ? replicationText(*c, "restore_check") : std::string();
          return check == "passed";
        }, &check)) << failuresOf(nodes) << nodes.command().logText();
      }
      writeNumbered(nodes.command().port(), {}, "s", 5, in_s);
      std::string seen;
      ASSERT_TRUE(storesEqual(nodes, {{"s", 15}}, {}, &seen))
          << seen << " " << failuresOf(nodes) << nodes.command().logText()
          << nodes.query().logText();
      EXPECT_EQ(failuresOf(nodes), "failed_runs=0 last_failure=");
      ASSERT_NO_FATAL_FAILURE(stopNode(restored, sig));
      ASSERT_NO_FATAL_FAILURE(startRestored());
      if (on_command) {
        ASSERT_NO_FATAL_FAILURE(stopNode(nodes.query(), sig));
        nodes.startQuery();
      } else {
        ASSERT_TRUE(nodes.restartCommand(sig, 100)) << nodes.command().stderrText();
      }
      writeNumbered(nodes.command().port(), {}, "s", 5, in_s);
      ASSERT_TRUE(storesEqual(nodes, {{"s", 20}}, {}, &seen))
          << seen << " " << failuresOf(nodes) << nodes.command().logText()
          << nodes.query().logText();
      EXPECT_EQ(failuresOf(nodes), "failed_runs=0 last_failure=");
    }
  }
}

// A query node whose data folder is emptied (stopped cleanly or killed
// first) receives the changes made after it: those of a new store, and
// those of a store it held before, which the command node makes known to
// it again. It holds exactly the documents written since, through a kill,
// and nothing counts as failed.
TEST(TwoNodes, EmptiedQueryNodeGetsLaterWritesOfStoresItHeldBefore) {
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "killed" : "stopped");
    TwoNodes nodes(/*sync_interval_ms=*/100);
    ASSERT_TRUE(nodes.started()) << nodes.command().logText();
    std::atomic<int> in_s{0}, in_n{0};
    writeNumbered(nodes.command().port(), {}, "s", 20, in_s);
    {
      WireClient c = adminClient(nodes.command().port());
      op::Index index;
      index.field = "n";
      index.field_type = op::FieldType::I32;
      auto made = c.call(create(op::DocType::Index, "s.by_n", payloadOf(index)));
      ASSERT_TRUE(made.has_value());
      ASSERT_EQ(made->status, op::Status::ok);
    }
    ASSERT_TRUE(converges(nodes, "s", 20));
    ASSERT_NO_FATAL_FAILURE(stopNode(nodes.query(), sig));
    emptyDataFolder(nodes.query());
    nodes.startQuery();
    writeNumbered(nodes.command().port(), {}, "s", 5, in_s);
    writeNumbered(nodes.command().port(), {}, "n", 5, in_n);
    auto later = [&](std::string* seen) {
      auto c = adminWithKey(nodes.command().port(), {});
      auto q = adminWithKey(nodes.queryPort(), {});
      if (!c || !q) return false;
      const std::vector<std::string> mine = sortedDocs(scanAll(*c, "s"));
      const std::vector<std::string> theirs = sortedDocs(scanAll(*q, "s"));
      *seen = std::to_string(theirs.size()) + " of s, " +
              std::to_string(docCount(scanAll(*q, "n"))) + " of n on the query node";
      // The five written since, each as the command node holds it.
      return theirs.size() == 5 && mine.size() == 25 &&
             std::includes(mine.begin(), mine.end(), theirs.begin(), theirs.end()) &&
             scanAll(*q, "n") == scanAll(*c, "n") && docCount(scanAll(*q, "n")) == 5 &&
             listed(*q, op::DocType::Index, "s.by_n");
    };
    std::string seen;
    ASSERT_TRUE(follows(nodes, [&] { return later(&seen); }, &seen))
        << seen << " " << failuresOf(nodes) << nodes.command().logText()
        << nodes.query().logText();
    EXPECT_EQ(failuresOf(nodes), "failed_runs=0 last_failure=");
    ASSERT_NO_FATAL_FAILURE(stopNode(nodes.query(), SIGKILL));
    nodes.startQuery();
    ASSERT_TRUE(follows(nodes, [&] { return later(&seen); }, &seen)) << seen;
    EXPECT_FALSE(logs(nodes.query(), "passed over")) << nodes.query().logText();
  }
}

// The Stats report's "restore_check" of the command node.
std::string restoreCheckOf(TwoNodes& nodes) {
  auto c = adminWithKey(nodes.command().port(), {});
  return c ? replicationText(*c, "restore_check") : std::string();
}

// The command node is rolled back while its query node holds changes the
// rollback undid (the check stays pending), takes writes and sequence
// steps (never shipped meanwhile) and is rolled back again, to a backup
// taken since. The query node, holding the undone writes and lacking the
// new ones, never passes: it is refused visibly, through a kill of the
// command node on the restored data, until the same backup is restored on
// it; then both end with the same documents and go on replicating. (A
// second rollback to the first backup is checked as the first one is.)
TEST(TwoNodes, SecondRollbackWhileTheFirstCheckIsPendingPassesOnlyWithTheSameBackup) {
  TwoNodes nodes(/*sync_interval_ms=*/100);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  std::atomic<int> in_s{0};
  auto write = [&](int n) { writeNumbered(nodes.command().port(), {}, "s", n, in_s); };
  write(10);
  ASSERT_TRUE(converges(nodes, "s", 10));
  ASSERT_TRUE(allDelivered(nodes));
  const std::string first = backUp(nodes.command(), {});
  ASSERT_FALSE(first.empty()) << nodes.command().logText();
  write(7);
  ASSERT_TRUE(converges(nodes, "s", 17));

  std::string failure;
  auto refusedWith = [&](std::string_view text) {
    return follows(nodes, [&] {
      auto c = adminWithKey(nodes.command().port(), {});
      failure = c ? lastFailure(*c) : std::string();
      return failure.find(text) != std::string::npos;
    }, &failure);
  };
  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.command(), {}, first));
  ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
  ASSERT_TRUE(refusedWith("holds changes up to LSN")) << nodes.command().logText();
  EXPECT_EQ(restoreCheckOf(nodes), "pending");
  write(5);
  {
    WireClient c = adminClient(nodes.command().port());
    for (int i = 0; i < 20; ++i) {
      auto step = c.call(op::NextSequence{.name = "orders"});
      ASSERT_TRUE(step.has_value());
      ASSERT_EQ(step->status, op::Status::ok);
    }
  }
  const std::string second = backUp(nodes.command(), {});
  ASSERT_FALSE(second.empty()) << nodes.command().logText();
  constexpr std::string_view kRefusal = "the check after the restore before it was still pending";
  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.command(), {}, second));
  ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
  ASSERT_TRUE(refusedWith(kRefusal)) << nodes.command().logText();
  ASSERT_NO_FATAL_FAILURE(stopNode(nodes.command(), SIGKILL));
  ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
  ASSERT_TRUE(refusedWith(kRefusal)) << nodes.command().logText();
  EXPECT_EQ(restoreCheckOf(nodes), "pending");
  EXPECT_NE(failure.find("same backup is restored on the query node"), std::string::npos)
      << failure;
  EXPECT_FALSE(logs(nodes.command(), "holds no change beyond the restored data"))
      << nodes.command().logText();
  {
    // It still holds the undone writes, and none of the new ones.
    auto q = adminWithKey(nodes.queryPort(), {});
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(docCount(scanAll(*q, "s")), 17u);
  }

  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.query(), {}, second));
  nodes.startQuery();
  const size_t held = 15;
  std::string seen;
  ASSERT_TRUE(storesEqual(nodes, {{"s", held}}, {}, &seen))
      << seen << " " << failuresOf(nodes) << nodes.command().logText();
  EXPECT_TRUE(follows(nodes, [&] { return restoreCheckOf(nodes) == "passed"; }));
  write(3);
  ASSERT_TRUE(storesEqual(nodes, {{"s", held + 3}}, {}, &seen))
      << seen << " " << failuresOf(nodes) << nodes.command().logText();
  EXPECT_EQ(failuresOf(nodes), "failed_runs=0 last_failure=");
}

// A rollback of the command node to a backup its query node holds exactly:
// a user made on the query node itself since (through a kill of the query
// node) is no change the command node lost, so the check passes and the
// pair goes on; a user made on the command node after the backup, which
// the query node took, is one, and the query node is refused naming it.
TEST(TwoNodes, RollbackChecksCountOnlyWhatTheQueryNodeTookFromTheCommandNode) {
  for (const bool on_query : {true, false}) {
    SCOPED_TRACE(on_query ? "user made on the query node" : "user made on the command node");
    TwoNodes nodes(/*sync_interval_ms=*/100);
    ASSERT_TRUE(nodes.started()) << nodes.command().logText();
    std::atomic<int> in_u{0};
    writeNumbered(nodes.command().port(), {}, "u", 5, in_u);
    ASSERT_TRUE(converges(nodes, "u", 5));
    {
      WireClient c = adminClient(nodes.command().port());
      ASSERT_FALSE(createReadOnlyUser(c, "shipped").empty());
    }
    ASSERT_TRUE(allDelivered(nodes));
    const std::string backup = backUp(nodes.command(), {});
    ASSERT_FALSE(backup.empty()) << nodes.command().logText();
    ASSERT_TRUE(allDelivered(nodes));
    {
      WireClient c = adminClient(on_query ? nodes.queryPort() : nodes.command().port());
      ASSERT_FALSE(createReadOnlyUser(c, "later").empty());
    }
    if (on_query) {
      ASSERT_NO_FATAL_FAILURE(stopNode(nodes.query(), SIGKILL));
      nodes.startQuery();
    } else {
      ASSERT_TRUE(allDelivered(nodes));
    }
    ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.command(), {}, backup));
    ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
    if (!on_query) {
      std::string failure;
      ASSERT_TRUE(follows(nodes, [&] {
        auto c = adminWithKey(nodes.command().port(), {});
        failure = c ? lastFailure(*c) : std::string();
        return failure.find("holds changes up to LSN") != std::string::npos;
      }, &failure)) << nodes.command().logText();
      EXPECT_EQ(restoreCheckOf(nodes), "pending");
      continue;
    }
    std::string check;
    ASSERT_TRUE(follows(nodes, [&] { return (check = restoreCheckOf(nodes)) == "passed"; },
                        &check))
        << failuresOf(nodes) << nodes.command().logText();
    writeNumbered(nodes.command().port(), {}, "u", 3, in_u);
    std::string seen;
    ASSERT_TRUE(storesEqual(nodes, {{"u", 8}}, {}, &seen)) << seen;
    EXPECT_EQ(failuresOf(nodes), "failed_runs=0 last_failure=");
  }
}

// While the query node is down the command node tries again every 100 ms:
// the first line of each kind is logged, then only a count, and delivery
// says how many runs failed once it goes on.
TEST(TwoNodes, QueryNodeDownIsLoggedOnceThenCounted) {
  TwoNodes nodes(/*sync_interval_ms=*/100, /*query_down=*/true);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  insert(c, "down", wire_test::makeDoc("d", 0));
  ASSERT_TRUE(follows(nodes, [&] { return failedRuns(c) >= 30; })) << nodes.command().logText();
  const std::string text = nodes.command().logText();
  const int64_t runs = failedRuns(c);
  EXPECT_GE(occurrences(text, "sync: connection failed to"), 1u);
  EXPECT_LT(occurrences(text, "sync: connection failed to"), static_cast<size_t>(runs / 10))
      << text;
  EXPECT_LT(occurrences(text, "- will retry"), static_cast<size_t>(runs / 10)) << text;
  nodes.startQuery();
  ASSERT_TRUE(converges(nodes, "down", 1)) << nodes.command().logText();
  EXPECT_TRUE(logged(nodes, nodes.command(), "goes on after")) << nodes.command().logText();
}

// What the command node's branch-point file is made before a start.
enum class BranchFile : uint8_t { kept, deleted, damaged };

enum class RestoredNode : uint8_t { query, command };

// One node restored alone from one backup of a history that branched.
struct AloneCase {
  RestoredNode node;
  const char* backup;  // "bA", "bB" or "bC"
  BranchFile branches;
  const char* apart;   // what last_failure says; nullptr: the pair goes on
};

// One node restored alone from one backup of a history that branched: 50
// documents (backup bA), 100 more (bB); both nodes rolled back to bA, which
// pair; the query node killed, 300 documents on the command node (bC, of
// the history the rollback began). Then either the query node is restored
// (the command node killed meanwhile, so nothing reaches it first) or the
// command node is (the query node holding all 350), and both start. Every
// pair that pairs ends with the same documents; every one held apart is
// named in the command node's last_failure, fed nothing through a kill of
// the command node, and pairs once the remedy it names is taken.
void checkRestoredAlone(const AloneCase& c) {
  using Node = RestoredNode;
  const std::map<std::string, size_t> docs_in = {{"bA", 50}, {"bB", 150}, {"bC", 350}};
  SCOPED_TRACE(std::string(c.node == Node::query ? "query" : "command") + " node from " +
               c.backup + ", branch points " +
               (c.branches == BranchFile::kept      ? "kept"
                : c.branches == BranchFile::deleted ? "deleted"
                                                    : "damaged"));
  TwoNodes nodes(/*sync_interval_ms=*/100);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  std::atomic<int> written{0};
  auto write = [&](int n) { writeNumbered(nodes.command().port(), {}, "p", n, written); };
  write(50);
  ASSERT_TRUE(converges(nodes, "p", 50));
  std::map<std::string, std::string> backups;
  backups["bA"] = backUp(nodes.command(), {});
  write(100);
  ASSERT_TRUE(converges(nodes, "p", 150));
  backups["bB"] = backUp(nodes.command(), {});
  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.command(), {}, backups["bA"]));
  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.query(), {}, backups["bA"]));
  ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
  nodes.startQuery();
  ASSERT_TRUE(follows(nodes, [&] { return restoreCheckOf(nodes) == "passed"; }))
      << nodes.command().logText();
  ASSERT_NO_FATAL_FAILURE(stopNode(nodes.query(), SIGKILL));
  written = 50;
  write(300);
  backups["bC"] = backUp(nodes.command(), {});
  for (const auto& [name, path] : backups) ASSERT_FALSE(path.empty()) << name;
  const std::string backup = backups[c.backup];

  const std::string branches =
      nodes.replDir() + "/" + std::string(replication::repl_wal::kBranchesFileName);
  std::string damaged_bytes;
  auto spoilBranches = [&] {
    ASSERT_TRUE(std::filesystem::exists(branches));
    if (c.branches == BranchFile::deleted) std::filesystem::remove(branches);
    if (c.branches == BranchFile::damaged) {
      damaged_bytes = orv_test::readFile(branches) + "not a branch point\n";
      orv_test::writeFile(branches, damaged_bytes);
    }
  };
  size_t query_docs = 350;  // what the query node holds while held apart
  if (c.node == Node::query) {
    // Down while the query node is restored: it sends it nothing first.
    ASSERT_NO_FATAL_FAILURE(stopNode(nodes.command(), SIGKILL));
    nodes.startQuery();
    ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.query(), {}, backup));
    ASSERT_NO_FATAL_FAILURE(spoilBranches());
    ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
    nodes.startQuery();
    query_docs = docs_in.at(c.backup);
  } else {
    nodes.startQuery();
    ASSERT_TRUE(converges(nodes, "p", 350)) << nodes.command().logText();
    ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.command(), {}, backup));
    ASSERT_NO_FATAL_FAILURE(spoilBranches());
    ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
  }
  if (c.branches == BranchFile::damaged) {
    // Set aside whole under a name of its own, never written over.
    ASSERT_TRUE(follows(nodes, [&] {
      return std::filesystem::exists(nodes.replDir() + "/BRANCHES.damaged-1");
    })) << nodes.command().logText();
    EXPECT_EQ(orv_test::readFile(nodes.replDir() + "/BRANCHES.damaged-1"), damaged_bytes);
  }
  // Numbered on after what the command node's data now ends with.
  written = static_cast<int>(c.node == Node::command ? docs_in.at(c.backup) : 350);
  write(1);
  const size_t expected = static_cast<size_t>(written.load());
  if (c.apart == nullptr) {
    ASSERT_TRUE(converges(nodes, "p", expected))
        << nodes.command().logText() << nodes.query().logText();
    EXPECT_EQ(failuresOf(nodes), "failed_runs=0 last_failure=");
    return;
  }
  std::string failure;
  auto held = [&] {
    failure = failuresOf(nodes);
    return failure.find(c.apart) != std::string::npos;
  };
  ASSERT_TRUE(follows(nodes, held, &failure)) << nodes.command().logText();
  // Fed nothing meanwhile, through a kill of the command node.
  ASSERT_TRUE(nodes.restartCommand(SIGKILL, 100)) << nodes.command().stderrText();
  write(1);
  ASSERT_TRUE(follows(nodes, held, &failure)) << nodes.command().logText();
  {
    WireClient q = adminClient(nodes.queryPort());
    EXPECT_EQ(docCount(scanAll(q, "p")), query_docs);
  }
  // The remedy it names: the query node restored to a backup of the
  // command node now, or to the same backup as the command node.
  const std::string remedy = c.node == Node::query ? backUp(nodes.command(), {}) : backup;
  ASSERT_FALSE(remedy.empty());
  ASSERT_NO_FATAL_FAILURE(restoreAndStop(nodes.query(), {}, remedy));
  nodes.startQuery();
  write(1);
  ASSERT_TRUE(converges(nodes, "p", static_cast<size_t>(written.load())))
      << nodes.command().logText() << nodes.query().logText();
  ASSERT_TRUE(follows(nodes, [&] { return failuresOf(nodes) == "failed_runs=0 last_failure="; },
                      &failure))
      << failure;
}

// A query node restored alone: from the backup its command node's history
// went on from (bA) or one of that history (bC) it pairs; from one of the
// history the rollback left, ending past its point (bB, the case that once
// went on in silence, its numbers taken for the command node's), it is held
// apart.
TEST(TwoNodes, QueryNodeRestoredAloneIsPairedByHistoryNotByPositionAlone) {
  const AloneCase cases[] = {
      {RestoredNode::query, "bA", BranchFile::kept, nullptr},
      {RestoredNode::query, "bB", BranchFile::kept,
       "a history this node left at its rollback to LSN"},
      {RestoredNode::query, "bC", BranchFile::kept, nullptr},
  };
  for (const AloneCase& c : cases) ASSERT_NO_FATAL_FAILURE(checkRestoredAlone(c));
}

// With the command node's branch points lost (deleted, or damaged and set
// aside whole, never written over), only a query node restored from a
// backup of its current history (bC) still pairs: even bA, which fitted,
// can no longer be placed.
TEST(TwoNodes, QueryNodeRestoredAloneAfterTheBranchPointsWereLostIsHeldApartUnlessCurrent) {
  const AloneCase cases[] = {
      {RestoredNode::query, "bA", BranchFile::deleted, "is lost"},
      {RestoredNode::query, "bB", BranchFile::damaged, "is lost"},
      {RestoredNode::query, "bC", BranchFile::deleted, nullptr},
  };
  for (const AloneCase& c : cases) ASSERT_NO_FATAL_FAILURE(checkRestoredAlone(c));
}

// The command node rolled back alone: to bC, which its query node holds
// exactly, it pairs; to bA the query node holds later changes, and to bB
// (of the history the first rollback left) no position tells: held apart.
TEST(TwoNodes, CommandNodeRestoredAloneIsPairedByHistoryNotByPositionAlone) {
  const AloneCase cases[] = {
      {RestoredNode::command, "bA", BranchFile::kept, "holds changes up to LSN"},
      {RestoredNode::command, "bB", BranchFile::kept,
       "the backup was taken before a later rollback"},
      {RestoredNode::command, "bC", BranchFile::kept, nullptr},
  };
  for (const AloneCase& c : cases) ASSERT_NO_FATAL_FAILURE(checkRestoredAlone(c));
}

// The same with its branch points deleted or damaged: bB is still held
// apart, and bC, of its current history, still pairs.
TEST(TwoNodes, CommandNodeRestoredAloneAfterTheBranchPointsWereLostIsHeldApartUnlessCurrent) {
  const AloneCase cases[] = {
      {RestoredNode::command, "bB", BranchFile::deleted,
       "the backup was taken before a later rollback"},
      {RestoredNode::command, "bB", BranchFile::damaged,
       "the backup was taken before a later rollback"},
      {RestoredNode::command, "bC", BranchFile::damaged, nullptr},
  };
  for (const AloneCase& c : cases) ASSERT_NO_FATAL_FAILURE(checkRestoredAlone(c));
}

}  // namespace

// Changes made while the query node is down wait in the command node's
// open log file. A command node restarted then takes that file up again
// and closes it once the engine has resumed it, so they arrive without a
// further write.
TEST(TwoNodes, ChangesWaitingInTheOpenFileAtARestartArriveWithoutANewWrite) {
  TwoNodes nodes(/*sync_interval_ms=*/100);
  ASSERT_TRUE(nodes.started()) << nodes.command().logText();
  WireClient c = adminClient(nodes.command().port());
  for (int i = 0; i < 20; ++i) insert(c, "w", wire_test::makeDoc("w", i));
  ASSERT_TRUE(converges(nodes, "w", 20));
  nodes.query().signal(SIGTERM);
  ASSERT_EQ(nodes.query().waitExit(), 0);
  for (int i = 20; i < 220; ++i) insert(c, "w", wire_test::makeDoc("w", i));
  nodes.command().signal(SIGTERM);
  ASSERT_EQ(nodes.command().waitExit(), 0) << nodes.command().logText();
  ASSERT_TRUE(nodes.command().start()) << nodes.command().stderrText();
  nodes.startQuery();
  EXPECT_TRUE(converges(nodes, "w", 220)) << nodes.command().logText();
}
