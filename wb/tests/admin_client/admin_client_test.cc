// The admin client: borrowed and own-socket modes against the real server,
// and its framing, size limits and reply rules against a stub server.

#include "wb/src/tasks/admin_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "lib/bson/bson.h"
#include "lib/bson/document.h"
#include "lib/bson/json_interop.h"
#include "lib/orvane_client/tests/test_server_util.h"
#include "lib/proto/protoa/packet.h"

namespace {

using client_test::StubConn;
using client_test::StubServer;
using orvane_client::OrvaneClient;
using tasks::admin_client::AdminClient;
using utils::Error;
namespace op = proto::operation;
namespace aop = proto::protoa::operation;

std::string jsonOf(std::string_view bson) {
  auto j = bson::json_interop::toJson(bson);
  return j ? *j : "<not a document>";
}

using AdminServerTest = client_test::ServerSuite;

TEST_F(AdminServerTest, BorrowedModeOperations) {
  OrvaneClient data;
  ASSERT_TRUE(data.connect(client_test::adminConnStr(server_->port())));
  auto admin = AdminClient::init(data);

  // Backup answers with the path of the file it wrote.
  const std::string dir = server_->dir() + "/backups";
  auto backup = admin->backup(dir);
  ASSERT_TRUE(backup) << utils::errorName(backup.error());
  auto doc = bson::BsonDocument::init(*backup);
  ASSERT_TRUE(doc);
  auto path = doc->getString("backup_path");
  ASSERT_TRUE(path && *path) << jsonOf(*backup);
  EXPECT_EQ((*path)->rfind(dir, 0), 0u) << **path;
  EXPECT_TRUE(std::filesystem::exists(std::string(**path)));

  auto stats = admin->stats();
  ASSERT_TRUE(stats) << utils::errorName(stats.error());
  EXPECT_TRUE(bson::BsonDocument::init(*stats));

  auto config = admin->getConfig();
  ASSERT_TRUE(config);
  EXPECT_NE(jsonOf(*config).find("\"port\""), std::string::npos);

  // Users: create, list through the data client, change, drop.
  auto key = admin->createUser("reader", 2);
  ASSERT_TRUE(key) << utils::errorName(key.error());
  EXPECT_FALSE(key->empty());
  auto users = data.list(op::DocType::User);
  ASSERT_TRUE(users);
  EXPECT_NE(jsonOf(*users).find("\"reader\""), std::string::npos) << jsonOf(*users);
  EXPECT_TRUE(admin->updateUser("reader", 1));
  auto fresh = admin->regenerateKey("reader");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *key);
  OrvaneClient as_reader;
  EXPECT_TRUE(as_reader.connect("127.0.0.1:" + std::to_string(server_->port()) +
                                ";uid=reader;key=" + *fresh));
  EXPECT_TRUE(admin->drop(op::DocType::User, "reader"));

  // Stores, indexes and workbench records.
  op::Store store;
  store.ns = "wbservices";
  EXPECT_TRUE(admin->create(store));
  op::Index index;
  index.ns = "wbservices.by_name";
  index.field = "name";
  index.unique = false;
  EXPECT_TRUE(admin->create(index));
  auto record = bson::json_interop::fromJson(R"({"name":"svc","port":24000})");
  auto put = admin->putService("wbservices", *record);
  ASSERT_TRUE(put) << utils::errorName(put.error());
  ASSERT_TRUE(*put);
  EXPECT_NE((*put)->find("\"key\""), std::string::npos) << **put;
  EXPECT_TRUE(admin->flush());
  EXPECT_EQ(admin->nextPacketId(), 11u);

  // The admin client's exchanges and the data client's share one
  // connection without mixing their frames.
  auto stores = data.list(op::DocType::Store);
  ASSERT_TRUE(stores);
  EXPECT_NE(jsonOf(*stores).find("wbservices"), std::string::npos);
}

TEST_F(AdminServerTest, RefusalsFollowTheirReplyRules) {
  OrvaneClient data;
  ASSERT_TRUE(data.connect(client_test::adminConnStr(server_->port())));
  auto admin = AdminClient::init(data);
  // A backup the server refuses leaves its text in lastError, until the
  // next operation: a later failure must not show an old refusal.
  auto refused = admin->backup("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::ServerError);
  ASSERT_TRUE(admin->lastError());
  EXPECT_NE(admin->lastError()->find("\"code\""), std::string::npos) << *admin->lastError();
  ASSERT_TRUE(admin->backup(server_->dir() + "/b2"));
  EXPECT_FALSE(admin->lastError());
  // Garbage collection outside offline mode is refused: ServerError.
  EXPECT_EQ(admin->collect(std::string(1, '\0')).error(), Error::ServerError);
  // A refused create is InvalidResponse, not ServerError.
  op::Index orphan;
  orphan.ns = "no_such_store.by_x";
  orphan.field = "x";
  EXPECT_EQ(admin->create(orphan).error(), Error::InvalidResponse);
  // The connection stays usable after error replies.
  EXPECT_TRUE(admin->stats());
}

TEST_F(AdminServerTest, OwnSocketMode) {
  auto admin = AdminClient::initDirect();
  ASSERT_TRUE(admin->connect(client_test::adminConnStr(server_->port(), ";tls=false")));
  EXPECT_TRUE(admin->stats());
  admin->disconnect();
  EXPECT_EQ(admin->stats().error(), Error::ConnectionFailed);

  // A refused login is told apart from a service that cannot be reached,
  // with the server's text.
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string conn;
    Error error;
    bool server_text;
  };
  for (const Case& c : std::vector<Case>{
           {"localhost:" + port + ";uid=admin;key=k", Error::ConnectionFailed, false},
           {"127.0.0.1:" + port + ";uid=admin;key=wrong", Error::InvalidCredentials, true},
           {"127.0.0.1:" + port, Error::InvalidCredentials, true},
           {"127.0.0.1", Error::ConnectionFailed, false},
       }) {
    auto a = AdminClient::initDirect();
    auto r = a->connect(c.conn);
    ASSERT_FALSE(r) << c.conn;
    EXPECT_EQ(r.error(), c.error) << c.conn;
    EXPECT_EQ(a->lastError().value_or("").find("invalid_credentials") != std::string::npos,
              c.server_text)
        << c.conn;
    EXPECT_EQ(a->flush().error(), Error::ConnectionFailed) << c.conn;
  }
}

TEST(AdminTls, OwnSocketUsesTlsAndChecksTheCertificate) {
  wire_test::ServerProcess server;
  client_test::TestPki pki;
  ASSERT_TRUE(pki.make(server.dir(), "admin", "IP:127.0.0.1"));
  ASSERT_TRUE(client_test::startTlsServer(server, pki));
  auto admin = AdminClient::initDirect();
  ASSERT_TRUE(admin->connect(client_test::adminConnStr(server.port(), ";tls=true;ca=" + pki.ca)));
  EXPECT_TRUE(admin->stats());
  auto unchecked = AdminClient::initDirect();
  EXPECT_EQ(unchecked->connect(client_test::adminConnStr(server.port(), ";tls=true")).error(),
            Error::TlsHandshakeFailed);
}

// A stub that answers the login, then records every admin request and
// answers it with `status` and `data`.
struct RecordingStub {
  std::mutex mu;
  std::vector<std::string> requests;
  op::Status status = op::Status::ok;
  std::optional<std::string> data = std::string("reply-data");
  StubServer server{[this](StubConn& c, int) {
    if (!c.answerLogin()) return;
    while (auto f = c.readFrame()) {
      op::Status s;
      std::optional<std::string> d;
      {
        std::lock_guard lock(mu);
        requests.push_back(*f);
        s = status;
        d = data;
      }
      c.writeReply(s, d);
    }
  }};

  std::vector<aop::Operation> ops() {
    std::lock_guard lock(mu);
    std::vector<aop::Operation> out;
    for (const auto& r : requests) {
      auto p = proto::protoa::packet::Packet::deserialize(r);
      EXPECT_TRUE(p);
      if (p) out.push_back(p->op);
    }
    return out;
  }
};

TEST(AdminStub, HeadersPayloadsAndSizeLimit) {
  RecordingStub stub;
  OrvaneClient data;
  ASSERT_TRUE(data.connect("127.0.0.1:" + std::to_string(stub.server.port())));
  auto admin = AdminClient::init(data);
  ASSERT_TRUE(admin->stats());
  ASSERT_TRUE(admin->exportManifest("store: a\n"));
  ASSERT_TRUE(admin->exportManifest("store: b\n", R"({"filter":{}})"));
  ASSERT_TRUE(admin->importManifest("store: c\n"));

  // The largest request that fits is sent; one byte more is not.
  const size_t fixed = 25 + 4;  // header and the path's length
  ASSERT_TRUE(admin->backup(std::string(tasks::admin_client::kMaxRequestBytes - fixed, 'p')));
  EXPECT_EQ(admin->backup(std::string(tasks::admin_client::kMaxRequestBytes - fixed + 1, 'p'))
                .error(),
            Error::OutOfMemory);
  EXPECT_EQ(admin->exportManifest(std::string(70'000, 'm')).error(), Error::OutOfMemory);

  std::vector<std::string> raw;
  {
    std::lock_guard lock(stub.mu);
    raw = stub.requests;
  }
  ASSERT_EQ(raw.size(), 5u);
  for (uint32_t i = 0; i < raw.size(); ++i) {
    auto p = proto::protoa::packet::Packet::deserialize(raw[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->packet_id, i);
    EXPECT_EQ(p->checksum, 0u);
    EXPECT_EQ(p->packet_length, 0u);
    EXPECT_EQ(p->timestamp, 0);
  }
  EXPECT_EQ(raw[4].size(), tasks::admin_client::kMaxRequestBytes);
  auto ops = stub.ops();
  EXPECT_EQ(std::get<aop::Stats>(ops[0]).stat, op::StatsTag::AllStats);
  // Without a query the export document holds the manifest alone.
  EXPECT_EQ(jsonOf(std::get<aop::Export>(ops[1]).data), R"({"manifest":"store: a\n"})");
  EXPECT_EQ(jsonOf(std::get<aop::Export>(ops[2]).data),
            R"({"manifest":"store: b\n","query_json":"{\"filter\":{}}"})");
  EXPECT_EQ(jsonOf(std::get<aop::Import>(ops[3]).data), R"({"manifest":"store: c\n"})");
}

TEST(AdminStub, ReplyRules) {
  RecordingStub stub;
  OrvaneClient data;
  ASSERT_TRUE(data.connect("127.0.0.1:" + std::to_string(stub.server.port())));
  auto admin = AdminClient::init(data);

  // Ok without data: the data rule fails, the success rule succeeds.
  stub.data.reset();
  EXPECT_EQ(admin->setMode(false).error(), Error::InvalidResponse);
  EXPECT_TRUE(admin->truncate());
  auto put = admin->putService("wbapps", std::string("\x05\x00\x00\x00\x00", 5));
  ASSERT_TRUE(put);
  EXPECT_FALSE(*put);
  auto plain = admin->setConfig(R"({"max_sessions":9})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  auto ops = stub.ops();
  EXPECT_FALSE(std::get<aop::SetMode>(ops[0]).online);
  // A set-config's note (the change went onto an edited config.yaml) is
  // kept for the workbench to show.
  stub.data = R"({"message":"applied to config.yaml as it was edited"})";
  auto noted = admin->setConfig(R"({"max_sessions":9})");
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->value_or(""), *stub.data);

  // Error status with the server's text.
  stub.status = op::Status::err;
  stub.data = R"({"code":1300,"error":"invalid_request","message":"no"})";
  EXPECT_EQ(admin->flush().error(), Error::ServerError);
  EXPECT_EQ(admin->listVlogs().error(), Error::ServerError);
  EXPECT_EQ(admin->backup("/x").error(), Error::ServerError);
  EXPECT_EQ(admin->lastError(), stub.data);
  // The success rule keeps the server's reason too (set-config's refusal
  // is shown with it).
  EXPECT_EQ(admin->flush().error(), Error::ServerError);
  EXPECT_EQ(admin->lastError(), stub.data);
  op::Store s;
  s.ns = "x";
  EXPECT_EQ(admin->create(s).error(), Error::InvalidResponse);
  // A refused create keeps the server's text too (an index the stored
  // documents do not fit says why).
  EXPECT_EQ(admin->lastError(), stub.data);
  ASSERT_TRUE(admin->lastResponse());
}

TEST(AdminStub, BrokenConnections) {
  // Not connected.
  OrvaneClient idle;
  EXPECT_EQ(AdminClient::init(idle)->flush().error(), Error::ConnectionFailed);

  // The server closes the connection in the middle of the second reply.
  StubServer stub([](StubConn& c, int n) {
    if (!c.answerLogin()) return;
    if (!c.readFrame()) return;
    c.writeReply(op::Status::ok, "first");
    if (!c.readFrame()) return;
    if (n == 1) {
      c.writeRaw(std::string("\x40\x00\x00\x00partial", 11));
      return;  // closes
    }
    c.writeReply(op::Status::ok, "again");
    c.drain();
  });
  OrvaneClient data;
  ASSERT_TRUE(data.connect("127.0.0.1:" + std::to_string(stub.port())));
  auto admin = AdminClient::init(data);
  ASSERT_TRUE(admin->getConfig());
  const std::string previous = *admin->lastResponse();
  EXPECT_EQ(admin->getConfig().error(), Error::ConnectionReset);
  EXPECT_EQ(admin->lastResponse(), previous);
  // The next exchange runs on a new connection.
  auto again = admin->getConfig();
  ASSERT_TRUE(again) << utils::errorName(again.error());
  EXPECT_EQ(*again, "first");
}

}  // namespace
