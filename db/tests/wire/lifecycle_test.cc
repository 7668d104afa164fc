// The server process end to end: start-up and shutdown order, start-up
// failures, one server per data folder and per port, and stops by Shutdown, SIGTERM and SIGINT that keep every
// acknowledged write.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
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

// Positions of `lines` in `text`, in order; fails the test when one is
// missing or out of order.
void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  // The search goes on from the end of the last match, so two equal entries in `lines` need two
  // separate places in `text`. A failed ASSERT leaves only this helper; the calling test runs on
  // after it.
  size_t from = 0;
  for (const auto& line : lines) {
    const auto at = text.find(line, from);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    from = at + line.size();
  }
}

// One admin connection takes the server from start to exit: Ping, then Shutdown, whose ok reply
// has to arrive before the server closes the connection. The log is read only once the process has
// exited, so that the lines written last, such as the engine's shutdown, are already in it.
TEST(LifecycleTest, StartAndShutdownFollowTheOrder) {
  ServerProcess server;
  server.writeConfig({});
  ASSERT_TRUE(server.start()) << server.stderrText();
  auto c = WireClient::connect(server.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->loginAdmin());
  auto ping = c->callAdmin(aop::Ping{});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, op::Status::ok);
  EXPECT_FALSE(ping->data);
  auto stop = c->callAdmin(aop::Shutdown{});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, op::Status::ok);
  EXPECT_TRUE(c->closedByPeer());
  EXPECT_EQ(server.waitExit(), 0);
  expectInOrder(server.logText(),
                {"[ INFO][main] Starting Orvane....", "[ INFO][engine] Engine initialized",
                 "[ INFO][server] Security enabled with authentication and authorization",
                 "[ INFO][server] Server listening on 127.0.0.1:",
                 "[ INFO][server] Server stop requested",
                 "[ INFO][server] Server accept loop exited, canceling active connections...",
                 "[ INFO][server] Server stopped (0 connections were active)",
                 "[ INFO][main] Shutting down engine..."});
}

// Each case gets a ServerProcess of its own, so no config.yaml is left over from the case before.
// The failure has to show twice on stderr: as a message from `main`, and as the bare error name
// from `default`.
TEST(LifecycleTest, ConfigurationFailuresExitWithStatusOne) {
  struct Case {
    const char* what;
    std::string yaml;  // empty: no config.yaml at all
    const char* message;
    const char* name;
  };
  const Case cases[] = {
      {"missing file", "", "Failed to load config: error.FileNotFound", "FileNotFound"},
      {"required key missing", "address: \"127.0.0.1\"\nport: 1\n",
       "Failed to load config: error.StructFieldMissing", "StructFieldMissing"},
      {"not yaml", "port: [1,\n", "Failed to load config: error.ParseFailure", "ParseFailure"},
  };
  for (const Case& c : cases) {
    ServerProcess server;
    // An empty `yaml` writes nothing, which is how the missing file case comes about; an empty
    // config.yaml would be a different case.
    if (!c.yaml.empty()) server.writeFile("config.yaml", c.yaml);
    EXPECT_EQ(server.runToExit(), 1) << c.what;
    const std::string err = server.stderrText();
    EXPECT_NE(err.find(std::string("][ERROR][main] ") + c.message), std::string::npos)
        << c.what << "\n" << err;
    // The newline at the end of the needle makes the name close its line, so a longer name that
    // merely begins the same does not match.
    EXPECT_NE(err.find(std::string("][ERROR][default] ") + c.name + "\n"), std::string::npos)
        << c.what << "\n" << err;
  }
}

TEST(LifecycleTest, AddressThatIsNotDottedIpv4StopsStartUp) {
  ServerProcess server;
  std::string yaml = wire_test::configYaml({}, server.dir());
  yaml.replace(yaml.find("127.0.0.1"), 9, "localhost");
  server.writeFile("config.yaml", yaml);
  EXPECT_EQ(server.runToExit(), 1);
  // The message is looked for in the log file here, not on stderr as with configuration failures:
  // the config itself loads, and only setting up the server fails.
  EXPECT_NE(server.logText().find("Failed to initialize server: error.InvalidCharacter"),
            std::string::npos)
      << server.logText();
  EXPECT_NE(server.stderrText().find("[ERROR][default] InvalidCharacter"), std::string::npos);
}

TEST(LifecycleTest, PortInUseStopsStartUp) {
  // The server shares its port only with listeners that ask for sharing;
  // this one does not.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and the kernel picks a free port at bind(); getsockname() below reads
  // back which one.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ServerProcess second;
  std::string yaml = wire_test::configYaml({}, second.dir());
  // "port: 0" is 7 characters long and gives way to, say, "port: 40123". sin_port is in network
  // byte order, hence ntohs().
  yaml.replace(yaml.find("port: 0"), 7, "port: " + std::to_string(ntohs(sa.sin_port)));
  second.writeFile("config.yaml", yaml);
  // The listener stays open until the server has exited, so the port is taken for the whole of its
  // start-up.
  EXPECT_EQ(second.runToExit(), 1);
  ::close(fd);
  EXPECT_NE(second.logText().find("Server error: error.AddressInUse"), std::string::npos)
      << second.logText();
}

// How many times `needle` occurs in `text`.
size_t occurrences(const std::string& text, std::string_view needle) {
  size_t n = 0;
  // Moves on by one character after each match, so overlapping matches count too: "aa" occurs
  // twice in "aaa", at 0 and at 1.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits until `child` has exited or `listening()` holds (a second server
// that wrongly came up); the exit status, or -1 while it still runs.
int exitUnlessListening(utils_test::ChildProcess& child, const std::function<bool()>& listening) {
  // The result of the wait is not needed, since running() is asked again below. A child still up
  // gives -1, which fails the callers' check for status 1 instead of blocking in waitExit().
  utils_test::waitFor([&] { return !child.running() || listening(); });
  return child.running() ? -1 : child.waitExit();
}

TEST(LifecycleTest, SecondServerOnTheSameFolderStopsBeforeTouchingIt) {
  ServerProcess first;
  first.writeConfig({});
  ASSERT_TRUE(first.start()) << first.stderrText();

  // The same program in the same folder with the same config.yaml.
  utils_test::ScratchDir out("orvane_second_");
  // Kept outside the folder that both processes work in, so the second one's stderr stays apart
  // from the first one's files.
  const std::string err_path = out.path() + "/stderr.log";
  utils_test::ChildProcess second;
  ASSERT_TRUE(second.spawn({.program = std::string(ORV_BINARY_DIR) + "/orvane",
                            .cwd = first.dir(),
                            .stderr_path = err_path}));
  // Both processes would log to the same file, which already holds the first server's "Server
  // listening on" line; only a second such line means that the second server came up.
  EXPECT_EQ(exitUnlessListening(second,
                                [&] {
                                  return occurrences(first.logText(), "Server listening on") > 1;
                                }),
            1);
  const std::string err = utils_test::fileText(err_path);
  EXPECT_NE(err.find("[ERROR][main] Data folder " + first.dir() +
                     " is in use by another server process"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[ERROR][default] AlreadyRunning\n"), std::string::npos) << err;
  // Not one line in the first server's log file: it never opened it.
  EXPECT_EQ(occurrences(first.logText(), "Starting Orvane...."), 1u);

  // The first serves on; once it has crashed, its lock is gone with it and
  // a new server starts on the folder.
  auto c = WireClient::connect(first.port());
  ASSERT_TRUE(c && c->loginAdmin());
  ASSERT_TRUE(c->callAdmin(aop::Ping{}));
  first.signal(SIGKILL);
  // A death by signal is reported as 128 plus the signal's number, so 137 for SIGKILL.
  EXPECT_EQ(first.waitExit(), 128 + SIGKILL);
  ASSERT_TRUE(first.start()) << first.stderrText();
  auto d = WireClient::connect(first.port());
  ASSERT_TRUE(d && d->loginAdmin());
  ASSERT_TRUE(d->callAdmin(aop::Shutdown{}));
  EXPECT_EQ(first.waitExit(), 0);
}

TEST(LifecycleTest, SecondServerOnTheSamePortFailsWithAddressInUse) {
  ServerProcess first;
  first.writeConfig({});
  ASSERT_TRUE(first.start()) << first.stderrText();

  // Another folder, the first server's port.
  ServerProcess second;
  std::string yaml = wire_test::configYaml({}, second.dir());
  yaml.replace(yaml.find("port: 0"), 7, "port: " + std::to_string(first.port()));
  second.writeFile("config.yaml", yaml);
  utils_test::ChildProcess child;
  ASSERT_TRUE(child.spawn({.program = std::string(ORV_BINARY_DIR) + "/orvane",
                           .cwd = second.dir(),
                           .stderr_path = second.dir() + "/stderr.log"}));
  // This server has a folder and so a log of its own: a single "Server listening on" line there is
  // enough to show that it came up.
  EXPECT_EQ(exitUnlessListening(child,
                                [&] {
                                  return second.logText().find("Server listening on") !=
                                         std::string::npos;
                                }),
            1);
  EXPECT_NE(second.logText().find("Server error: error.AddressInUse"), std::string::npos)
      << second.logText();

  // Every client still reaches the first server.
  auto c = WireClient::connect(first.port());
  // Had the second server come to share the port, the kernel could have handed this connection to
  // it instead.
  ASSERT_TRUE(c && c->loginAdmin());
  ASSERT_TRUE(c->callAdmin(aop::Shutdown{}));
  EXPECT_EQ(first.waitExit(), 0);
}

TEST(LifecycleTest, SignalsStopInOrderAndKeepAcknowledgedWrites) {
  for (int sig : {SIGTERM, SIGINT}) {
    ServerProcess server;
    ServerSettings s;
    // Nothing reaches the disk by interval: only the orderly stop's flush
    // can keep the writes.
    s.flush_interval_in_ms = 3'600'000;
    server.writeConfig(s);
    ASSERT_TRUE(server.start());
    std::vector<std::string> keys;
    {
      auto c = WireClient::connect(server.port());
      ASSERT_TRUE(c && c->loginAdmin());
      for (int i = 0; i < 50; ++i) {
        auto r = c->call(op::Insert{"orders", wire_test::makeDoc("o", i), true});
        ASSERT_TRUE(r && r->status == op::Status::ok);
        // Kept only after the ok reply, so `keys` holds acknowledged inserts and nothing else.
        keys.push_back(wire_test::keyOfInsertReply(*r->data));
      }
      // Sent while the client is still connected: the stop has to close an open connection by
      // itself and not wait for the client to leave.
      server.signal(sig);
      EXPECT_TRUE(c->closedByPeer());
    }
    EXPECT_EQ(server.waitExit(), 0) << sig;
    expectInOrder(server.logText(),
                  {sig == SIGTERM ? "[ INFO][main] Received SIGTERM, shutting down"
                                  : "[ INFO][main] Received SIGINT, shutting down",
                   "Server stop requested", "Server stopped", "Shutting down engine..."});

    ASSERT_TRUE(server.start());
    auto c = WireClient::connect(server.port());
    ASSERT_TRUE(c && c->loginAdmin());
    // -1 means that no key failed to read back after the restart on the same folder.
    EXPECT_EQ(wire_test::firstKeyNotReadBack(*c, "orders", keys), -1);
    ASSERT_TRUE(c->callAdmin(aop::Shutdown{}));
    EXPECT_EQ(server.waitExit(), 0);
  }
}

// A WASM runtime that is not ready costs a warning, not the start-up: the server still takes a
// login and stops with status 0.
TEST(LifecycleTest, WasmEnabledStartsWithoutIt) {
  ServerProcess server;
  ServerSettings s;
  s.extra_yaml = "wasm:\n  enabled: true\n";
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  EXPECT_NE(server.logText().find("[ WARN][main] WASM runtime not ready: "), std::string::npos);
  auto c = WireClient::connect(server.port());
  ASSERT_TRUE(c && c->loginAdmin());
  ASSERT_TRUE(c->callAdmin(aop::Shutdown{}));
  EXPECT_EQ(server.waitExit(), 0);
}

}  // namespace
