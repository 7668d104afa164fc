// The wire server end to end: admission limit, idle time-out, TLS 1.3,
// concurrent writers across a restart, and the memory of idle connections.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/utils/tests/wait.h"

namespace {

namespace op = proto::operation;
namespace aop = proto::protoa::operation;
using wire_test::ServerProcess;
using wire_test::ServerSettings;
using wire_test::WireClient;

// Runs a shell command; its exit status and (when `out` is given) its
// standard output and error together.
int shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = ::pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stops the server with a Shutdown operation. Retries the connection: a
// server at its connection limit admits one only once an ended connection
// has been counted out.
bool shutdown(ServerProcess& server) {
  std::optional<WireClient> c;
  utils_test::waitFor([&] {
    c = std::nullopt;
    auto fresh = WireClient::connect(server.port());
    if (fresh && fresh->loginAdmin()) c = std::move(*fresh);
    return c.has_value();
  });
  if (!c) return false;
  auto r = c->callAdmin(aop::Shutdown{});
  return r && r->status == op::Status::ok && server.waitExit() == 0;
}

// Runs `body(client, t)` on `n` threads, each with a connection of its own
// logged in as the admin; the number of threads that failed.
template <typename F>
int onLoggedInClients(ServerProcess& server, int n, F body) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      auto c = WireClient::connect(server.port());
      if (!c || !c->loginAdmin() || !body(*c, t)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  return failures.load();
}

TEST(ServerTest, ConnectionsBeyondMaxSessionsAreClosedAtOnce) {
  ServerProcess server;
  ServerSettings s;
  s.max_sessions = 2;
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  auto a = WireClient::connect(server.port());
  auto b = WireClient::connect(server.port());
  ASSERT_TRUE(a && b);
  // Both are admitted, log in and take the two places.
  ASSERT_TRUE(a->loginAdmin() && b->loginAdmin());
  auto third = WireClient::connect(server.port());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->closedByPeer());
  EXPECT_TRUE(server.waitForLog(
      "[ WARN][server] Max connections reached (2), rejecting new connection"));
  // Once one ends, the next is admitted.
  *a = std::move(*third);  // closes a's socket
  EXPECT_TRUE(utils_test::waitFor([&] {
    auto d = WireClient::connect(server.port());
    return d && d->loginAdmin();
  }));
  EXPECT_TRUE(shutdown(server));
}

TEST(ServerTest, IdleConnectionsAreClosed) {
  ServerProcess server;
  ServerSettings s;
  s.idle_timeout_ms = 300;
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  auto quiet = WireClient::connect(server.port());
  ASSERT_TRUE(quiet);
  // A connection that keeps talking is not idle.
  auto busy = WireClient::connect(server.port());
  ASSERT_TRUE(busy);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(busy->call(op::Logout{})) << i;
  }
  EXPECT_TRUE(quiet->closedByPeer());
  // An idle client is no fault: the end is logged at info level.
  EXPECT_TRUE(server.waitForLog("[ INFO][server] Session closed: idle time-out"));
  EXPECT_EQ(server.logText().find("[ERROR][server] Session error"), std::string::npos)
      << server.logText();
  EXPECT_TRUE(busy->call(op::Logout{}));
  EXPECT_TRUE(shutdown(server));
}

TEST(ServerTest, TlsOneThreeOnly) {
  ServerProcess server;
  const std::string cert = server.dir() + "/cert.pem";
  const std::string key = server.dir() + "/key.pem";
  std::string out;
  ASSERT_EQ(shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                  "-subj /CN=localhost -keyout " + key + " -out " + cert, &out),
            0)
      << out;
  ServerSettings s;
  s.tls = true;
  s.cert_file = cert;
  s.key_file = key;
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  EXPECT_NE(server.logText().find("TLS 1.3 enabled with cert=" + cert + " key=" + key),
            std::string::npos);
  const std::string target = " -connect 127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(shell("openssl s_client -tls1_3" + target + " </dev/null", &out), 0) << out;
  EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(shell("openssl s_client -tls1_2" + target + " </dev/null", &out), 0) << out;

  // The wire protocol over TLS.
  auto c = WireClient::connect(server.port(), /*tls=*/true);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->loginAdmin());
  auto ins = c->call(op::Insert{"secure", wire_test::makeDoc("x", 1), true});
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->status, op::Status::ok);

  // Plain packets to a TLS server end in a failed handshake.
  auto plain = WireClient::connect(server.port());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->loginAdmin());
  EXPECT_TRUE(server.waitForLog("TLS handshake failed: error.TlsHandshakeFailed"));

  ASSERT_TRUE(c->callAdmin(aop::Shutdown{}));
  EXPECT_EQ(server.waitExit(), 0);
}

// The names of the files in `dir`, sorted.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ServerTest, UnusableTlsFilesStopStartUpBeforeItChangesAnything) {
  struct Case {
    const char* name;
    std::string make_key;  // shell command making key.pem from the good key
    std::string line;      // what standard error says, after the folder
  };
  const Case cases[] = {
      {"missing", "rm key.pem", "key.pem: No such file or directory"},
      // Refused at once: no passphrase prompt, wherever the server runs.
      {"encrypted", "openssl pkey -in key.pem -aes256 -passout pass:secret -out enc.pem && "
                    "mv enc.pem key.pem",
       "key.pem is encrypted with a passphrase; the server needs the key without one"},
  };
  for (const Case& c : cases) {
    ServerProcess server;
    const std::string& dir = server.dir();
    std::string out;
    ASSERT_EQ(shell("cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt "
                    "ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost -keyout key.pem "
                    "-out cert.pem && " + c.make_key, &out),
              0)
        << out;
    ServerSettings s;
    s.tls = true;
    s.cert_file = dir + "/cert.pem";
    s.key_file = dir + "/key.pem";
    server.writeConfig(s);
    const std::vector<std::string> before = filesIn(dir);
    EXPECT_EQ(server.runToExit(), 1) << c.name;
    const std::string err = server.stderrText();
    EXPECT_NE(err.find("[ERROR][server] TLS key file " + dir + "/" + c.line), std::string::npos)
        << c.name << ": " << err;
    // No data folder, lock or log, let alone an admin user: only what the
    // test made and the process's own output.
    std::vector<std::string> expected = before;
    for (const char* f : {"stderr.log", "stdout.log"}) {
      if (!std::binary_search(before.begin(), before.end(), f)) expected.push_back(f);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesIn(dir), expected) << c.name;
  }
}

TEST(ServerTest, ConcurrentWritersSurviveARestart) {
  ServerProcess server;
  ServerSettings s;
  // Small memtable: the run crosses several automatic flushes.
  s.memtable = 1 << 20;
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  constexpr int kClients = 8;
  constexpr int kDocs = 10'000;
  std::vector<std::vector<std::string>> keys(kClients);
  const int write_failures = onLoggedInClients(server, kClients, [&](WireClient& c, int t) {
    for (int i = 0; i < kDocs; ++i) {
      auto r = c.call(op::Insert{"load", wire_test::makeDoc("c" + std::to_string(t), i), true});
      if (!r || r->status != op::Status::ok) return false;
      keys[t].push_back(wire_test::keyOfInsertReply(*r->data));
    }
    return true;
  });
  ASSERT_EQ(write_failures, 0);
  ASSERT_TRUE(shutdown(server));

  ASSERT_TRUE(server.start());
  std::atomic<int> missing{0};
  const int read_failures = onLoggedInClients(server, kClients, [&](WireClient& c, int t) {
    for (int i = 0; i < kDocs; ++i) {
      auto r = c.call(op::Read{"load", wire_test::parseKeyText(keys[t][i])});
      if (!r || r->status != op::Status::ok || !r->data ||
          wire_test::keyOfDocReply(*r->data) != keys[t][i]) {
        ++missing;
      }
    }
    return true;
  });
  EXPECT_EQ(read_failures, 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_TRUE(shutdown(server));
}

TEST(ServerTest, ThousandIdleConnectionsStayUnderOneGibibyte) {
  constexpr int kConnections = 1000;
  // Room for the connections in this process and in the server it starts.
  rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < kConnections + 200) GTEST_SKIP() << "descriptor limit too low";
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  ServerProcess server;
  ServerSettings s;
  s.max_sessions = kConnections + 10;
  // The connections stay logged out: room for all of them, from one
  // address, for as long as the test takes.
  s.session_yaml = "  max_unauthenticated: " + std::to_string(4 * (kConnections + 10)) +
                   "\n  login_timeout_ms: 0\n";
  server.writeConfig(s);
  ASSERT_TRUE(server.start());
  // Every connection sends one request before it goes idle, all of them
  // before any reply is read, so the server holds many request buffers at
  // once. Not logged in, a connection may send no more than a small frame
  // (a large one would close it): one near the largest it may send.
  const std::string big = wire_test::makeDoc("big", 1, 900);
  std::vector<WireClient> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    auto c = WireClient::connect(server.port());
    ASSERT_TRUE(c) << i;
    clients.push_back(std::move(*c));
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; i < kConnections; i += 8) {
        (void)clients[i].sendRawPacket(op::Insert{"big", big, true});
      }
    });
  }
  for (auto& th : senders) th.join();
  for (int i = 0; i < kConnections; ++i) {
    auto r = clients[i].readReply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, op::Status::err) << i;  // not logged in
  }
  const uint64_t rss_kib = server.residentKiB();
  std::printf("resident memory with %d idle connections: %llu KiB\n", kConnections,
              static_cast<unsigned long long>(rss_kib));
  EXPECT_GT(rss_kib, 0u);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory and quarantine of freed blocks say
  // nothing about the server's own use; the bound holds for normal builds.
  std::printf("memory bound not checked in a sanitizer build\n");
#else
  EXPECT_LT(rss_kib, 1024u * 1024u);
#endif
  clients.clear();
  EXPECT_TRUE(shutdown(server));
}

}  // namespace
