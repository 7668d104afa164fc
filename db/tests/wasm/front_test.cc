// The HTTP front of a real `orvane` with the test application: raw replies
// byte for byte, documents shared with the wire protocol, event streams with
// replay and the subscriber cap, static fallback, start-up without the
// runtime, the shutdown that ends every stream, and a looping module that
// can hold neither a request nor the shutdown.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/src/http/wasm_handler.h"
#include "db/tests/wal/temp_dir.h"
#include "db/tests/wasm/wasm_util.h"
#include "db/tests/wire/server_process_util.h"
#include "db/tests/wire/wire_client_util.h"
#include "lib/proto/protoa/operation.h"
#include "lib/utils/tests/wait.h"

namespace wasm_test {
namespace {

namespace op = proto::operation;
using wire_test::ServerProcess;
using wire_test::ServerSettings;
using wire_test::WireClient;

// A plain loopback HTTP client socket.
class HttpConn {
 public:
  // `receive_buffer`, when not 0, is the socket's receive buffer (set
  // before connecting, so the window the server sees is that small).
  explicit HttpConn(uint16_t port, uint32_t address = INADDR_LOOPBACK, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HttpConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(std::string_view b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }

  // Reads until `needle` arrives; false when the peer closes or the wait
  // gives up.
  bool readUntil(std::string_view needle) {
    while (got_.find(needle) == std::string::npos) {
      if (!readSome()) return false;
    }
    return true;
  }
  // One Content-Length framed response, taken from what was read.
  std::string readResponse() {
    while (true) {
      size_t head = got_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t at = got_.find("Content-Length: ");
        size_t len = at < head ? std::stoul(got_.substr(at + 16)) : 0;
        if (got_.size() >= head + 4 + len) {
          std::string r = got_.substr(0, head + 4 + len);
          got_.erase(0, head + 4 + len);
          return r;
        }
      }
      if (!readSome()) return {};
    }
  }
  // True when bytes (or the end) wait to be read.
  bool readable() const {
    pollfd p{fd_, POLLIN, 0};
    return !got_.empty() || ::poll(&p, 1, 0) > 0;
  }
  // Reads at most `max` bytes of what has arrived, without waiting for
  // more: a client that takes its answer at its own pace, however fast the
  // sender refills the window.
  void readAtMost(size_t max) {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, std::min(max, sizeof(buf)), MSG_DONTWAIT);
    if (n == 0) closed_ = true;
    if (n > 0) got_.append(buf, static_cast<size_t>(n));
  }
  // Reads whatever has arrived, without waiting for more.
  void readAvailable() {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && readSome()) {
    }
  }
  // True when the peer closes before the wait gives up (whatever it sent
  // first is kept).
  bool closedByPeer() {
    while (readSome()) {
    }
    return closed_;
  }
  const std::string& got() const { return got_; }
  // True once a read found the end of the stream.
  bool closed() const { return closed_; }

 private:
  // Reads what arrives next; false when the peer closes or the wait (bound
  // by the server's progress) gives up.
  bool readSome() {
    const bool readable = utils_test::waitFor([&] {
      pollfd p{fd_, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    });
    if (!readable) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

// The front's settings; `host` empty leaves `wasm.http.host` out;
// `wasm_extra` holds further lines of the `wasm` section.
std::string wasmYaml(std::string_view name, std::string_view http_extra = "",
                     std::string_view host = "127.0.0.1", std::string_view wasm_extra = "") {
  std::string yaml = "name: \"" + std::string(name) +
                     "\"\nwasm:\n  enabled: true\n  min_instances: 2\n  max_instances: 4\n" +
                     std::string(wasm_extra) + "  http:\n";
  if (!host.empty()) yaml += "    host: \"" + std::string(host) + "\"\n";
  yaml += "    port: 0\n    drain_timeout_ms: 200\n";
  yaml += http_extra;
  return yaml;
}

// A server with `module` placed as the app's module; the front's port is
// read from the framework's listening line.
struct Front {
  explicit Front(std::string_view module, std::string_view http_extra = "",
                 std::string_view name = "app.db.main", std::string_view host = "127.0.0.1",
                 std::string_view wasm_extra = "") {
    ServerSettings s;
    s.extra_yaml = wasmYaml(name, http_extra, host, wasm_extra);
    proc.writeConfig(s);
    std::filesystem::create_directories(proc.dir() + "/wasm");
    if (!module.empty()) {
      std::filesystem::copy_file(moduleFile(module), proc.dir() + "/wasm/orvane.app.wasm");
    }
  }
  // `freeing_at_once`: see ServerProcess::startFreeingAtOnce, for tests
  // that weigh the server's memory.
  // The log of earlier runs stays: only what this run adds counts.
  bool start(bool freeing_at_once = false) {
    const size_t earlier = proc.logText().size();
    if (!(freeing_at_once ? proc.startFreeingAtOnce() : proc.start())) return false;
    const std::string needle = "[http] Listening on :";
    std::string log;
    if (!utils_test::waitFor([&] {
          log = proc.logText();
          return log.find(needle, earlier) != std::string::npos;
        })) {
      return false;
    }
    http_port = static_cast<uint16_t>(
        std::stoul(log.substr(log.find(needle, earlier) + needle.size())));
    return http_port != 0;
  }
  ServerProcess proc;
  uint16_t http_port = 0;
};

TEST(WasmFront, ServesTheModuleAndSharesDocumentsWithTheWire) {
  Front f("app");
  ASSERT_TRUE(f.start());
  EXPECT_TRUE(f.proc.waitForLog("WASM runtime initialized - 2 instances pooled"));
  EXPECT_TRUE(f.proc.waitForLog("WASM HTTP server listening on :0"));

  HttpConn c(f.http_port);
  ASSERT_TRUE(c.ok());
  // Two pipelined requests on one kept-alive connection.
  c.send(request("GET", "/hello") + request("POST", "/echo", "ping"));
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nping");
  // The same bytes through curl.
  const std::string cmd =
      "curl -s -i http://127.0.0.1:" + std::to_string(f.http_port) + "/hello";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");

  // Inserted by the module, read over the wire.
  const std::string doc = engine_test::doc(42);
  c.send(request("POST", "/db", packetBytes(op::Insert{.store_ns = "web", .payload = doc,
                                                       .auto_create = true})));
  HostReply ins = parseHostReply(bodyOf(c.readResponse()));
  ASSERT_EQ(ins.result, 47);
  auto wire = WireClient::connect(f.proc.port());
  ASSERT_TRUE(wire);
  ASSERT_TRUE(wire->loginAdmin());
  auto read = wire->call(op::Read{.store_ns = "web", .id = engine_test::parseInsertReply(ins.payload)});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, op::Status::ok);
  ASSERT_TRUE(read->data);
  EXPECT_EQ(read->data->substr(46), doc.substr(4));

  // Inserted over the wire, read by the module.
  auto put = wire->call(op::Insert{.store_ns = "wired", .payload = doc, .auto_create = true});
  ASSERT_TRUE(put && put->data);
  c.send(request("POST", "/db", packetBytes(op::Read{
                                    .store_ns = "wired",
                                    .id = engine_test::parseInsertReply(*put->data)})));
  HostReply got = parseHostReply(bodyOf(c.readResponse()));
  EXPECT_EQ(got.status, static_cast<uint8_t>(op::Status::ok));
  EXPECT_EQ(got.payload.substr(46), doc.substr(4));

  // Offline, the module's writes are refused like the wire's.
  ASSERT_TRUE(wire->callAdmin(proto::protoa::operation::SetMode{.online = false}));
  c.send(request("POST", "/db", packetBytes(op::Insert{.store_ns = "web", .payload = doc})));
  EXPECT_EQ(parseHostReply(bodyOf(c.readResponse())).result, -2);
}

// The server listens on 127.0.0.1 only. Its front, without a host of its
// own, listens there too: 127.0.0.2 (loopback as well) finds nothing. A
// host that is set holds.
// An HTTP client without a login, through a module that hands its
// request to the host, names indexes after the engine's own files: each is
// refused, naming it, and the admin's stores, documents and login are as
// they were after a restart.
TEST(WasmFront, ModuleCannotNameAnIndexAfterTheEnginesFiles) {
  Front f("app");
  ASSERT_TRUE(f.start());
  auto wire = WireClient::connect(f.proc.port());
  ASSERT_TRUE(wire && wire->loginAdmin());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(wire->call(op::Insert{.store_ns = "orders", .payload = engine_test::doc(i),
                                    .auto_create = true})
                  ->status,
              op::Status::ok);
  }
  HttpConn c(f.http_port);
  auto host = [&](const op::Operation& o) {
    c.send(request("POST", "/db", packetBytes(o)));
    return parseHostReply(bodyOf(c.readResponse()));
  };
  const std::string index = wire_test::indexPayload("x", op::FieldType::U32);
  // (The host keeps "sys..." names from modules before the engine sees them.)
  for (std::string_view ns : {"primary", "gc_primary"}) {
    SCOPED_TRACE(std::string(ns));
    const std::string_view store = ns.substr(0, ns.find('.'));
    EXPECT_EQ(host(op::Create{.doc_type = op::DocType::Store, .ns = store, .payload = {},
                              .auto_create = false, .metadata = {}})
                  .result,
              5);
    const HostReply refused = host(op::Create{.doc_type = op::DocType::Index, .ns = ns,
                                              .payload = index, .auto_create = false,
                                              .metadata = {}});
    EXPECT_EQ(refused.status, static_cast<uint8_t>(op::Status::invalid_request));
    EXPECT_EQ(refused.payload,
              wire_test::errorJson(1301, "invalid_namespace",
                                   "index name '" + std::string(ns) +
                                       "' is refused: its file would be the engine's own " +
                                       std::string(ns) + ".idx"));
  }
  f.proc.signal(SIGTERM);
  ASSERT_EQ(f.proc.waitExit(), 0);
  ASSERT_TRUE(f.proc.start());
  auto again = WireClient::connect(f.proc.port());
  ASSERT_TRUE(again && again->loginAdmin());
  auto scan = again->call(op::Scan{.store_ns = "orders", .start_key = {}, .limit = 100, .skip = 0});
  ASSERT_TRUE(scan && scan->data);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(scan->data->find(engine_test::doc(i).substr(4)), std::string::npos) << i;
  }
  EXPECT_EQ(f.proc.logText().find("set aside"), std::string::npos);
}

TEST(WasmFront, ListensWhereTheServerDoesUnlessTold) {
  constexpr uint32_t kOtherLoopback = 0x7F000002;
  struct Case {
    std::string_view host;
    bool other_answers;
  };
  for (const Case& c : {Case{"", false}, Case{"0.0.0.0", true}}) {
    Front f("app", "", "app.db.main", c.host);
    ASSERT_TRUE(f.start()) << c.host;
    EXPECT_TRUE(HttpConn(f.http_port).ok()) << c.host;
    EXPECT_EQ(HttpConn(f.http_port, kOtherLoopback).ok(), c.other_answers) << c.host;
  }
}

TEST(WasmFront, EventsReplayAndEveryShutdownEndsThem) {
  for (bool by_signal : {false, true}) {
    Front f("app");
    ASSERT_TRUE(f.start());
    HttpConn live(f.http_port);
    live.send("GET /events HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(live.readUntil("retry: 3000\n\n"));
    EXPECT_EQ(live.got(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
              "Connection: keep-alive\r\n\r\nretry: 3000\n\n");
    ASSERT_TRUE(f.proc.waitForLog("sse: subscribe topic='default' total=1"));
    HttpConn pub(f.http_port);
    pub.send(request("POST", "/pub") + request("POST", "/pub"));
    EXPECT_EQ(bodyOf(pub.readResponse()), "ok");
    EXPECT_EQ(bodyOf(pub.readResponse()), "ok");
    ASSERT_TRUE(live.readUntil("id: 2\nevent: update\ndata: a\ndata: b\n\n"));
    EXPECT_NE(live.got().find("id: 1\nevent: update\ndata: a\ndata: b\n\n"), std::string::npos);

    HttpConn late(f.http_port);
    late.send("GET /events?from=ring HTTP/1.1\r\nLast-Event-ID: 1\r\n\r\n");
    ASSERT_TRUE(late.readUntil("id: 2\nevent: update\n"));
    EXPECT_EQ(late.got().find("id: 1\n"), std::string::npos);
    // Requests and deliveries are routine: no line of theirs at info.
    EXPECT_EQ(f.proc.logText().find("sse-trace"), std::string::npos);
    EXPECT_EQ(f.proc.logText().find("sse: publish"), std::string::npos);

    if (by_signal) {
      f.proc.signal(SIGTERM);
    } else {
      auto wire = WireClient::connect(f.proc.port());
      ASSERT_TRUE(wire && wire->loginAdmin());
      (void)wire->callAdmin(proto::protoa::operation::Shutdown{});
    }
    EXPECT_TRUE(live.closedByPeer());
    EXPECT_TRUE(late.closedByPeer());
    EXPECT_EQ(f.proc.waitExit(), 0);
    // Wire server, then the front (bus shut down, streams ended), then
    // the engine.
    const std::string log = f.proc.logText();
    const size_t tcp = log.find("Server stopped");
    const size_t bus = log.find("sse: bus shutting down, closing subscriber queues");
    const size_t front = log.find("[http] Server shutdown complete");
    ASSERT_NE(tcp, std::string::npos);
    ASSERT_NE(bus, std::string::npos);
    ASSERT_NE(front, std::string::npos);
    EXPECT_LT(tcp, bus);
    EXPECT_LT(bus, front);
  }
}

// Occurrences of `needle` in the server's log.
size_t logCount(const Front& f, std::string_view needle) {
  const std::string log = f.proc.logText();
  size_t n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

TEST(WasmFront, LoopingModuleIsStoppedAndCannotHoldShutdown) {
  {
    // Past its budget the client is told, and the instance serves again.
    Front f("hostile", "", "app.db.main", "127.0.0.1", "  call_timeout_ms: 200\n");
    ASSERT_TRUE(f.start());
    HttpConn looping(f.http_port);
    looping.send(request("GET", "/loop"));
    EXPECT_EQ(looping.readResponse(), http::wasm_handler::kStoppedResponse);
    for (int i = 0; i < 2; ++i) {
      HttpConn c(f.http_port);
      c.send(request("GET", "/count"));
      EXPECT_EQ(c.readResponse().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
  }
  // With a budget far longer than the test, every instance looping and
  // further requests waiting for one, SIGTERM still ends the server.
  Front f("hostile", "", "app.db.main", "127.0.0.1", "  call_timeout_ms: 3600000\n");
  ASSERT_TRUE(f.start());
  std::vector<std::unique_ptr<HttpConn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<HttpConn>(f.http_port));
    conns.back()->send(request("GET", "/loop"));
  }
  ASSERT_TRUE(utils_test::waitFor([&] { return logCount(f, "looping") == 2; }));
  f.proc.signal(SIGTERM);
  EXPECT_EQ(f.proc.waitExit(), 0);
  EXPECT_EQ(logCount(f, "[http] Server shutdown complete"), 1u);
}

TEST(WasmFront, FailedRequestsFallBackToStaticFiles) {
  Front f("app");
  // The static folder lies in the server's directory.
  std::filesystem::create_directories(f.proc.dir() + "/static");
  f.proc.writeFile("static/fail", "from disk");
  ServerSettings s;
  s.extra_yaml = wasmYaml("app.db.main", "    static_dir: \"" + f.proc.dir() + "/static\"\n");
  f.proc.writeConfig(s);
  ASSERT_TRUE(f.start());

  HttpConn c(f.http_port);
  c.send(request("GET", "/fail"));
  std::string r = c.readResponse();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK")) << r;
  EXPECT_TRUE(r.ends_with("from disk"));
  // No file for a trapping request: the connection closes without a reply.
  c.send(request("GET", "/trap"));
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(c.got(), "");
  // A body the raw loop cannot frame is refused.
  HttpConn chunked(f.http_port);
  chunked.send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.closedByPeer());
  EXPECT_TRUE(chunked.got().starts_with("HTTP/1.1 400 Bad Request")) << chunked.got();
}

// On a server held to an exchange folder, the static folder is judged
// again at every start, where its path leads then: a link repointed at the
// data folder after it was set (the folder of config.yaml and its key), or
// a hidden folder, serves nothing; the module still answers.
TEST(WasmFront, StaticFolderIsJudgedAgainAtEveryStart) {
  Front f("app");
  const std::string base = f.proc.dir();
  std::filesystem::create_directories(base + "/public");
  std::filesystem::create_directories(base + "/.hid");
  std::filesystem::create_directories(base + "/exchange");
  // What the static files answer: requests the module fails.
  f.proc.writeFile("public/fail", "published");
  f.proc.writeFile(".hid/fail", "hidden");
  f.proc.writeFile("fail", "beside config.yaml");
  std::filesystem::create_directory_symlink(base + "/public", base + "/site");
  auto configure = [&](const std::string& dir) {
    ServerSettings s;
    s.extra_yaml = wasmYaml("app.db.main", "    static_dir: \"" + dir + "\"\n") +
                   "exchange_dir: \"" + base + "/exchange\"\n";
    f.proc.writeConfig(s);
  };
  auto get = [&](std::string_view path) {
    HttpConn c(f.http_port);
    c.send(request("GET", path));
    return c.readResponse();
  };
  auto stop = [&] {
    f.proc.signal(SIGTERM);
    return f.proc.waitExit() == 0;
  };
  configure(base + "/site");
  ASSERT_TRUE(f.start());
  EXPECT_TRUE(get("/fail").ends_with("published"));
  ASSERT_TRUE(stop());

  std::filesystem::remove(base + "/site");
  std::filesystem::create_directory_symlink(base, base + "/site");
  ASSERT_TRUE(f.start());
  EXPECT_EQ(get("/fail"), "") << "the data folder is served";
  EXPECT_TRUE(get("/hello").starts_with("HTTP/1.1 200")) << "the module answers";
  EXPECT_GE(logCount(f, "static folder not served"), 1u) << f.proc.logText();
  ASSERT_TRUE(stop());

  configure(base + "/.hid");
  ASSERT_TRUE(f.start());
  EXPECT_EQ(get("/fail"), "");
  EXPECT_GE(logCount(f, "hidden folder '.hid'"), 1u) << f.proc.logText();
  ASSERT_TRUE(stop());
}

// The front holds its static files within stated bounds: a sparse file
// claiming 300 GB and an ordinary file past the bound for one file are
// left out, named in the log, and a pipe is passed over; the front serves
// the other files and the server runs on.
TEST(WasmFront, StaticFilesPastTheBoundsAreLeftOutAndTheRestServed) {
  Front f("app");
  const std::string dir = f.proc.dir() + "/static";
  std::filesystem::create_directories(dir);
  f.proc.writeFile("static/fail", "from disk");
  f.proc.writeFile("static/fhuge", "");
  std::filesystem::resize_file(dir + "/fhuge", 300ULL << 30);
  f.proc.writeFile("static/fbig", std::string((16u << 20) + 1, 'b'));
  ASSERT_EQ(::mkfifo((dir + "/fpipe").c_str(), 0600), 0);
  ServerSettings s;
  s.extra_yaml = wasmYaml("app.db.main", "    static_dir: \"" + dir + "\"\n");
  f.proc.writeConfig(s);
  ASSERT_TRUE(f.start());
  EXPECT_GE(logCount(f, "static: 'fhuge' not served: 322122547200 bytes, over the bound of "
                        "16777216 bytes for one file"),
            1u)
      << f.proc.logText();
  EXPECT_GE(logCount(f, "static: 'fbig' not served: 16777217 bytes"), 1u);
  EXPECT_GE(logCount(f, "static: pre-loaded 1 file(s)"), 1u);

  auto get = [&](std::string_view path) {
    HttpConn c(f.http_port);
    c.send(request("GET", path));
    return c.readResponse();
  };
  for (const char* gone : {"/fhuge", "/fbig", "/fpipe"}) EXPECT_EQ(get(gone), "") << gone;
  EXPECT_TRUE(get("/fail").ends_with("from disk"));
  EXPECT_TRUE(get("/hello").starts_with("HTTP/1.1 200")) << "the module answers";
  f.proc.signal(SIGTERM);
  EXPECT_EQ(f.proc.waitExit(), 0);
}

// A static folder that holds one of the server's own folders, placed
// there by hand and read at start whichever setting came first, serves
// nothing (with the folder named in the log) while the module answers; a
// static folder beside them is served.
TEST(WasmFront, StaticFolderHoldingAnOwnFolderServesNothing) {
  Front f("app");
  const std::string base = f.proc.dir();
  const std::string www = base + "/www";
  std::filesystem::create_directories(www + "/flogs");
  std::filesystem::create_directories(base + "/exchange");
  std::filesystem::create_directories(base + "/archive");
  f.proc.writeFile("www/fail", "published");
  f.proc.writeFile("www/flogs/fail.log", "archived documents");
  struct Case {
    std::string what, extra, says;
  };
  const std::vector<Case> cases = {
      {"archive inside", "  log_archive:\n    dest_path: \"" + www + "/flogs\"\n",
       "holds the server's own log archive folder"},
      {"archive to be made inside", "  log_archive:\n    dest_path: \"" + www + "/new\"\n",
       "would hold the server's own log archive folder"},
      {"backups inside", "backup_dir: \"" + www + "/backups\"\n",
       "would hold the server's own backup folder"},
      {"exchange inside", "", "holds the server's own exchange folder"},
      {"nothing inside", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerSettings s;
    std::string exchange = base + "/exchange";
    if (c.what == "exchange inside") exchange = www + "/flogs";
    s.extra_yaml = wasmYaml("app.db.main", "    static_dir: \"" + www + "\"\n") +
                   "exchange_dir: \"" + exchange + "\"\n";
    f.proc.writeConfig(s);
    // A hand edit of the archive's place replaces the harness's line.
    std::string text = orv_test::readFile(base + "/config.yaml");
    if (c.extra.starts_with("  log_archive:")) {
      const std::string line = "    dest_path: \"" + base + "/archive\"";
      ASSERT_NE(text.find(line), std::string::npos) << text;
      text.replace(text.find(line), line.size() + 1, c.extra.substr(c.extra.find('\n') + 1));
    } else {
      text += c.extra;
    }
    f.proc.writeFile("config.yaml", text);
    const size_t earlier = f.proc.logText().size();
    ASSERT_TRUE(f.start());
    HttpConn c1(f.http_port);
    c1.send(request("GET", "/fail"));
    const std::string page = c1.readResponse();
    HttpConn c2(f.http_port);
    c2.send(request("GET", "/flogs/fail.log"));
    const std::string archived = c2.readResponse();
    if (c.says.empty()) {
      EXPECT_TRUE(page.ends_with("published")) << page;
    } else {
      EXPECT_EQ(page, "");
      EXPECT_EQ(archived, "");
      const std::string log = f.proc.logText().substr(earlier);
      EXPECT_NE(log.find("static folder not served: static folder '" + www + "' " + c.says),
                std::string::npos)
          << log;
    }
    HttpConn c3(f.http_port);
    c3.send(request("GET", "/hello"));
    EXPECT_TRUE(c3.readResponse().starts_with("HTTP/1.1 200")) << "the module answers";
    f.proc.signal(SIGTERM);
    ASSERT_EQ(f.proc.waitExit(), 0);
  }
}

TEST(WasmFront, ServerRunsWithoutTheRuntime) {
  struct Case {
    std::string module, name, enabled, want;
  };
  const std::vector<Case> cases = {
      {"", "app.db.main", "true", "WASM runtime not ready: error.WasmModuleNotFound - DB will start without WASM"},
      {"app", "", "true", "WASM runtime not ready: error.WasmNameNotConfigured - DB will start without WASM"},
      {"tiny", "app", "true", "WASM runtime not ready: error.WasmModuleTooSmall - DB will start without WASM"},
      {"bad_import", "app", "true", "WASM runtime not ready: error.InstanceInit - DB will start without WASM"},
      {"big_tables", "app", "true", "WASM runtime not ready: error.ModuleInit - DB will start without WASM"},
      {"app", "app", "false", ""},
  };
  for (const Case& c : cases) {
    ServerProcess proc;
    ServerSettings s;
    std::string yaml = wasmYaml(c.name);
    yaml.replace(yaml.find("enabled: true"), 13, "enabled: " + c.enabled);
    s.extra_yaml = yaml;
    proc.writeConfig(s);
    std::filesystem::create_directories(proc.dir() + "/wasm");
    if (!c.module.empty()) {
      std::filesystem::copy_file(moduleFile(c.module), proc.dir() + "/wasm/orvane.app.wasm");
    }
    ASSERT_TRUE(proc.start()) << c.module;
    if (!c.want.empty()) {
      EXPECT_TRUE(proc.waitForLog(c.want)) << c.want;
    }
    auto wire = WireClient::connect(proc.port());
    ASSERT_TRUE(wire && wire->loginAdmin());
    const std::string log = proc.logText();
    EXPECT_EQ(log.find("[http] Listening on"), std::string::npos) << c.module;
    EXPECT_EQ(log.find("heartbeat fiber started"), std::string::npos) << c.module;
  }
}

TEST(WasmFront, PortInUseLeavesTheWireServing) {
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t sl = sizeof(sa);
  ::getsockname(held, reinterpret_cast<sockaddr*>(&sa), &sl);
  const uint16_t port = ntohs(sa.sin_port);

  ServerProcess proc;
  ServerSettings s;
  std::string yaml = wasmYaml("app.db.main");
  yaml.replace(yaml.find("port: 0"), 7, "port: " + std::to_string(port));
  s.extra_yaml = yaml;
  proc.writeConfig(s);
  std::filesystem::create_directories(proc.dir() + "/wasm");
  std::filesystem::copy_file(moduleFile("app"), proc.dir() + "/wasm/orvane.app.wasm");
  ASSERT_TRUE(proc.start());
  EXPECT_TRUE(proc.waitForLog("HTTP server error: error.AddressInUse"));
  EXPECT_TRUE(proc.waitForLog("WASM HTTP server listening on :" + std::to_string(port)));
  auto wire = WireClient::connect(proc.port());
  EXPECT_TRUE(wire && wire->loginAdmin());
  ::close(held);
}

TEST(WasmFront, SubscriberBeyondTheTopicCap) {
  Front f("app");
  ASSERT_TRUE(f.start());
  std::vector<std::unique_ptr<HttpConn>> subs;
  for (int i = 0; i < 1000; ++i) {
    subs.push_back(std::make_unique<HttpConn>(f.http_port));
    ASSERT_TRUE(subs.back()->ok());
    subs.back()->send("GET /events HTTP/1.1\r\n\r\n");
  }
  for (auto& s : subs) ASSERT_TRUE(s->readUntil("retry: 3000\n\n"));
  // The head goes out before the subscription: all 1,000 are subscribed
  // once an event has reached every one of them.
  HttpConn pub(f.http_port);
  int published = 0;
  ASSERT_TRUE(utils_test::waitFor([&] {
    pub.send(request("POST", "/pub"));
    if (bodyOf(pub.readResponse()) != "ok") return false;
    ++published;
    return std::all_of(subs.begin(), subs.end(), [](auto& s) {
      s->readAvailable();
      return s->got().find("event: update\n") != std::string::npos;
    });
  }));
  HttpConn extra(f.http_port);
  extra.send("GET /events HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(extra.closedByPeer());
  EXPECT_TRUE(extra.got().ends_with("retry: 3000\n\n")) << extra.got();
  EXPECT_TRUE(f.proc.waitForLog(
      "sse: subscribe(default) failed (raw mode): error.TopicCapReached"));
  // Every subscriber still receives the next event.
  pub.send(request("POST", "/pub"));
  EXPECT_EQ(bodyOf(pub.readResponse()), "ok");
  const std::string next = "id: " + std::to_string(published + 1) + "\nevent: update\n";
  for (auto& s : subs) ASSERT_TRUE(s->readUntil(next));
}

// Any stranger can make the front log at will, by subscribing in a loop or
// sending bodies too slowly: those lines share the budget of the lines
// strangers cause (10 per address a minute, the first of each kind always
// written), a later line telling how many were left out, and a path the
// client sent is shown quoted and escaped.
TEST(WasmFront, LinesAnyClientCausesShareTheStrangersBudget) {
  Front f("app");
  ASSERT_TRUE(f.start());
  // Dropped once its grace (5 s) has passed: by then the flood is over.
  HttpConn slow(f.http_port);
  slow.send("POST /a'b\xff\"c HTTP/1.1\r\nContent-Length: 100000\r\n\r\nx");
  constexpr int kSubscriptions = 100;
  for (int i = 0; i < kSubscriptions; ++i) {
    HttpConn sub(f.http_port);
    sub.send("GET /events HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(sub.readUntil("retry: 3000\n\n"));
  }
  ASSERT_TRUE(f.proc.waitForLog("arrived slower"));
  const std::string log = f.proc.logText();
  const size_t subscription_lines = logCount(f, "SSE '/events' connected (raw mode") +
                                    logCount(f, "sse: subscribe topic=") +
                                    logCount(f, "sse: unsubscribe topic=");
  EXPECT_GE(subscription_lines, 1u);
  EXPECT_LE(subscription_lines, 10u + 3u) << log;
  const size_t slow_line = log.find("Body of '/a\\'b\\xff\"c' arrived slower than");
  ASSERT_NE(slow_line, std::string::npos) << log;
  const std::string line = log.substr(slow_line, log.find('\n', slow_line) - slow_line);
  EXPECT_NE(line.find(" earlier lines left out)"), std::string::npos) << line;
  EXPECT_EQ(log.find('\xff'), std::string::npos);
}

// A route that publishes an event the bus refuses (a line feed in its
// name) makes the bus log the refusal on every request: those lines go
// through the strangers' budget too, so a loop of such requests writes a
// bounded number of them.
TEST(WasmFront, RefusedPublishesShareTheStrangersBudget) {
  Front f("app");
  ASSERT_TRUE(f.start());
  constexpr int kRequests = 40;
  HttpConn c(f.http_port);
  for (int i = 0; i < kRequests; ++i) {
    c.send(request("POST", "/xpub"));
    ASSERT_FALSE(c.readResponse().empty()) << i;
  }
  const size_t refused = logCount(f, "sse: event name with a line break refused");
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, 10u) << f.proc.logText();
}

// A request that asks for the close (a Connection token "close", or
// HTTP/1.0 without "keep-alive") gets an answer saying "Connection: close"
// and the connection ends right after it, whatever the module answered;
// every other request keeps its connection for the next one.
TEST(WasmFront, EndsTheConnectionWhenTheRequestAsks) {
  // An idle time-out longer than any wait here: only the request's wish
  // can end a connection.
  Front f("app", "    idle_timeout_ms: 3600000\n");
  ASSERT_TRUE(f.start());
  struct Kind {
    std::string version, header;
    bool closes;
  };
  const std::vector<Kind> kinds = {
      {"HTTP/1.1", "Connection: close\r\n", true},
      {"HTTP/1.1", "connection: TE, Close\r\n", true},
      {"HTTP/1.0", "", true},
      {"HTTP/1.0", "Connection: keep-alive\r\n", false},
      {"HTTP/1.1", "", false},
  };
  struct Target {
    std::string method, path, body, status_line, reply_body;
  };
  const std::vector<Target> targets = {
      {"GET", "/echo", "", "HTTP/1.1 200 OK", ""},
      {"POST", "/echo", "ping", "HTTP/1.1 200 OK", "ping"},
      {"GET", "/missing", "", "HTTP/1.1 404 Not Found", "Not Found"},
      {"POST", "/missing", "ping", "HTTP/1.1 404 Not Found", "Not Found"},
  };
  struct Case {
    std::string name, want;
    bool closes;
    std::unique_ptr<HttpConn> conn;
  };
  std::vector<Case> cases;
  for (const Kind& k : kinds) {
    for (const Target& t : targets) {
      Case c{t.method + " " + t.path + " " + k.version + " " + k.header,
             t.status_line + "\r\nContent-Length: " + std::to_string(t.reply_body.size()) +
                 "\r\n" + (k.closes ? "Connection: close\r\n" : "") + "\r\n" + t.reply_body,
             k.closes, std::make_unique<HttpConn>(f.http_port)};
      ASSERT_TRUE(c.conn->ok());
      std::string framing =
          t.body.empty() ? "" : "Content-Length: " + std::to_string(t.body.size()) + "\r\n";
      c.conn->send(t.method + " " + t.path + " " + k.version + "\r\nHost: x\r\n" + k.header +
                   framing + "\r\n" + t.body);
      cases.push_back(std::move(c));
    }
  }
  for (Case& c : cases) EXPECT_EQ(c.conn->readResponse(), c.want) << c.name;
  // One wait for every connection that is to end.
  EXPECT_TRUE(utils_test::waitFor([&] {
    return std::all_of(cases.begin(), cases.end(), [](Case& c) {
      if (!c.closes) return true;
      c.conn->readAvailable();
      return c.conn->closed();
    });
  }));
  for (Case& c : cases) {
    if (c.closes) {
      EXPECT_TRUE(c.conn->closed()) << c.name;
      EXPECT_EQ(c.conn->got(), "") << c.name;
      continue;
    }
    // Still open: the next request is answered.
    c.conn->send(request("GET", "/hello"));
    EXPECT_EQ(c.conn->readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
        << c.name;
    EXPECT_FALSE(c.conn->closed()) << c.name;
  }
}

// The front reads header lines as the framework's request loop does: a
// name that another reader could take for Content-Length (or read apart)
// is answered 400 and closed, and the body is never answered as a request.
TEST(WasmFront, HeaderNamesOtherReadersCouldReadApartAreRefused) {
  Front f("app");
  ASSERT_TRUE(f.start());
  const std::string next = request("GET", "/count");
  for (const std::string name : {"Content-Length\x0b", "Content_Length", "Content-Length ",
                                 "X\xff"}) {
    HttpConn c(f.http_port);
    c.send("POST /count HTTP/1.1\r\n" + name + ": " + std::to_string(next.size()) + "\r\n\r\n" +
           next);
    EXPECT_EQ(c.readResponse(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
              "Connection: close\r\n\r\nBad Request")
        << name;
    EXPECT_TRUE(c.closedByPeer()) << name;
    EXPECT_TRUE(c.got().empty()) << name;
  }
}

// The server's resident memory and its peak since `resetPeak`, bytes (from
// /proc/<pid>/status).
struct Resident {
  explicit Resident(pid_t pid) : pid_(pid) {}
  // Starts a new peak where the memory is now; false when the system does
  // not let it (the peak then holds since the start).
  bool resetPeak() const {
    std::ofstream out("/proc/" + std::to_string(pid_) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
  }
  uint64_t now() const { return field("VmRSS:"); }
  uint64_t peak() const { return field("VmHWM:"); }

 private:
  uint64_t field(std::string_view name) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(name)) return std::stoull(line.substr(name.size())) * 1024;
    }
    return 0;
  }
  pid_t pid_;
};

constexpr uint64_t kMiB = 1u << 20;

// large.wat answers 8 MiB. A crowd that asks for it and never reads (small
// receive buffers) holds no more than the front's answer budget (20 MiB:
// two answers): the others are told to come back, and the server's memory
// does not grow with the crowd. Room comes back when a client goes, and
// when a client has read its answer, though it keeps its connection.
TEST(WasmFront, UnreadAnswersStayWithinTheirBudget) {
  // The module's calls may take as long as a loaded machine makes them: a
  // call stopped for its time would answer neither the answer nor the
  // refusal this test counts.
  Front f("large", "    max_response_bytes_in_flight: 20971520\n", "app.db.main", "127.0.0.1",
          "  call_timeout_ms: 600000\n");
  ASSERT_TRUE(f.start());
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n";
  // Each instance answers once, so their memory is in place.
  for (int i = 0; i < 2; ++i) {
    HttpConn c(f.http_port);
    c.send(request("GET", "/"));
    ASSERT_TRUE(c.readResponse().starts_with(ok));
  }
  const Resident mem(f.proc.pid());
  const bool reset = mem.resetPeak();
  const uint64_t before = reset ? mem.now() : mem.peak();

  constexpr int kCrowd = 16;
  std::vector<std::unique_ptr<HttpConn>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<HttpConn>(f.http_port, INADDR_LOOPBACK, 4096));
    ASSERT_TRUE(crowd.back()->ok());
    crowd.back()->send(request("GET", "/"));
  }
  // Every one has its answer's first bytes, or its refusal.
  ASSERT_TRUE(utils_test::waitFor([&] {
    return std::all_of(crowd.begin(), crowd.end(), [](auto& c) { return c->readable(); });
  }));
  // Two answers of 8 MiB are held; without the budget, sixteen would be.
  const uint64_t grown = mem.peak() - std::min(mem.peak(), before);
  EXPECT_LT(grown, 48 * kMiB) << "grew " << grown / kMiB << " MiB";

  std::vector<std::unique_ptr<HttpConn>> answered;
  for (auto& c : crowd) {
    c->readAvailable();
    if (c->got().starts_with(ok)) {
      answered.push_back(std::move(c));
    } else {
      EXPECT_TRUE(c->closedByPeer());
      EXPECT_EQ(c->got(), http::wasm_handler::kBusyResponse);
    }
  }
  EXPECT_GE(answered.size(), 1u);
  EXPECT_LE(answered.size(), 2u);

  // Their clients go without reading: their room comes back.
  answered.clear();
  // A client whose answer arrived and that never reads; null when none
  // was answered before the wait gave up.
  auto heldUnread = [&] {
    std::unique_ptr<HttpConn> c;
    const bool got = utils_test::waitFor([&] {
      c = std::make_unique<HttpConn>(f.http_port, INADDR_LOOPBACK, 4096);
      c->send(request("GET", "/"));
      // Its head, or its refusal, read a little at a time: a read of all
      // that arrives could take the whole answer.
      if (!utils_test::waitFor([&] {
            c->readAtMost(4096);
            return c->got().size() >= ok.size() || c->closed();
          })) {
        return false;
      }
      return c->got().starts_with(ok);
    });
    return got ? std::move(c) : nullptr;
  };
  // Their room comes back once the server finds them gone: the reader asks
  // again until it is answered, and reads its answer whole.
  std::unique_ptr<HttpConn> reader;
  ASSERT_TRUE(utils_test::waitFor([&] {
    reader = std::make_unique<HttpConn>(f.http_port);
    reader->send(request("GET", "/"));
    return reader->readResponse().starts_with(ok);
  }));
  // The reader holds no room once its answer is written, though it stays:
  // two more answers fit, and a third does not.
  // The two held answers are read at a trickle (4 KiB each, twice a
  // second) until the third is decided: the server ends a write that takes
  // nothing for 10 s, which would give their room back whenever a loaded
  // machine takes that long to get to the third. Each read is bounded:
  // reading all that has arrived lets the sender refill the window at
  // once, and can take a whole answer, and its room, in one go. At this
  // pace neither answer is taken whole for minutes.
  std::array<std::atomic<HttpConn*>, 2> trickled{};
  std::atomic<bool> decided{false};
  std::thread trickle([&] {
    while (!decided.load()) {
      for (auto& c : trickled) {
        if (HttpConn* conn = c.load()) conn->readAtMost(4096);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  auto one = heldUnread();
  trickled[0] = one.get();
  auto two = heldUnread();
  trickled[1] = two.get();
  EXPECT_TRUE(one != nullptr && two != nullptr);
  HttpConn third(f.http_port);
  third.send(request("GET", "/"));
  EXPECT_EQ(third.readResponse(), http::wasm_handler::kBusyResponse);
  decided = true;
  trickle.join();
}

// tables.wat has 41 tables that may grow. Growing each by 1,048,575 fails
// (-1) on every instance, as the instance's tables share 1,048,576
// elements; a forty-first of that each grows. The server's memory grows by
// those tables only.
TEST(WasmFront, ModuleTablesStayWithinTheInstancesCap) {
  Front f("tables");
  ASSERT_TRUE(f.start());
  auto grow = [&](uint32_t by) {
    std::string body(4, '\0');
    for (int i = 0; i < 4; ++i) body[i] = static_cast<char>(by >> (8 * i));
    HttpConn c(f.http_port);
    c.send(request("POST", "/", body));
    const HostReply grew = parseHostReply(bodyOf(c.readResponse()));
    return std::make_pair(grew.result, parseHostReply(grew.rest).result);
  };
  for (int i = 0; i < 2; ++i) ASSERT_EQ(grow(0), std::make_pair(41, 0));
  const Resident mem(f.proc.pid());
  const bool reset = mem.resetPeak();
  const uint64_t before = reset ? mem.now() : mem.peak();
  // Both instances, four times each.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(grow(1048575), std::make_pair(0, 0)) << i;
  constexpr int32_t kShare = 1048576 / 41;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(grow(kShare), std::make_pair(41, 41 * kShare)) << i;
  // Two instances of 8 MiB of tables.
  const uint64_t grown = mem.peak() - std::min(mem.peak(), before);
  EXPECT_LT(grown, 40 * kMiB) << "grew " << grown / kMiB << " MiB";
}

// Sends `request` on a new connection and reads until the server closes
// it; nullopt when the connection fails or the server stays silent for a
// minute. Blocking reads: a reply of many MiB arrives at the socket's pace.
std::optional<std::string> exchangeToClose(uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  const timeval silence{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof(silence));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    got.emplace();
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) got->append(buf.data(), n);
    if (n < 0) got.reset();
  }
  ::close(fd);
  return got;
}

// Four instances under a crowd of 16 clients. at_cap.wat's start function
// grows its memory to the instance's cap (8 MiB here, less its table's
// room), so the instances are at their cap before the crowd comes; its
// requests trap (the instance is rebuilt), or mix traps with whole-memory
// answers on closing connections and table growth. grow_near_cap.wat's
// requests grow its memory to one page short of the cap (16 MiB here), then
// by one page, then trap. The server's memory stays within the instances
// at their cap plus one being built, and the answers' budget: a broken
// instance goes before its successor comes, and neither growth nor a
// closing answer copies what it holds.
TEST(WasmFront, RebuildsAndGrowthStayWithinTheInstancesCaps) {
  constexpr int kInstances = 4;
  constexpr uint64_t kPage = 65536;
  struct Case {
    const char* name;
    const char* module;
    uint64_t cap;
    std::vector<std::string> paths;
    // What the server may hold above its memory before the crowd.
    uint64_t bound;
  };
  const Case cases[] = {
      // The instances are at their cap before: one more.
      {"traps", "at_cap", 8 * kMiB, {"/t"}, 8 * kMiB},
      // One more, and one answer held at once (the budget is the cap).
      {"mix", "at_cap", 8 * kMiB, {"/t", "/a", "/g", "/t", "/a"}, 16 * kMiB},
      // The instances hold 65 pages each before.
      {"growth", "grow_near_cap", 16 * kMiB, {"/m"},
       (kInstances + 1) * 16 * kMiB - kInstances * 65 * kPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Front f(c.module);
    ServerSettings s;
    const std::string cap = std::to_string(c.cap);
    s.extra_yaml = wasmYaml("app.db.main", "    max_response_bytes_in_flight: " + cap + "\n",
                            "127.0.0.1",
                            "  max_memory_mb: " + std::to_string(c.cap / kMiB) + "\n");
    s.extra_yaml.replace(s.extra_yaml.find("min_instances: 2"), 16,
                         "min_instances: " + std::to_string(kInstances));
    f.proc.writeConfig(s);
    ASSERT_TRUE(f.start(true));
    const std::string answer_head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    // What a request got: a trap's closed connection, a table grown to its
    // top, or the whole memory (less the module's head, and its table's
    // room: an eighth of the cap) after a head saying close.
    auto ask = [&](const std::string& path) {
      const std::optional<std::string> reply = exchangeToClose(
          f.http_port, "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
      if (!reply) return false;
      const std::string& got = *reply;
      if (path == "/t" || path == "/m") return got.empty();
      if (path == "/g") return got.ends_with("\r\n\r\nok");
      // A second answer finds no room while one is held.
      if (got == http::wasm_handler::kBusyResponse) return true;
      constexpr size_t kModuleHead = 43;
      return got.starts_with(answer_head) &&
             got.size() == answer_head.size() + c.cap / 8 * 7 - kModuleHead;
    };
    const Resident mem(f.proc.pid());
    const bool reset = mem.resetPeak();
    const uint64_t before = reset ? mem.now() : mem.peak();

    constexpr int kClients = 16;
    constexpr int kRequests = 1;
    std::atomic<int> wrong{0};
    std::vector<std::thread> crowd;
    for (int t = 0; t < kClients; ++t) {
      crowd.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          if (!ask(c.paths[(t + i) % c.paths.size()])) ++wrong;
        }
      });
    }
    for (std::thread& t : crowd) t.join();
    EXPECT_EQ(wrong.load(), 0);
    const uint64_t grown = mem.peak() - std::min(mem.peak(), before);
    EXPECT_LT(grown, c.bound) << "grew " << grown / kMiB << " MiB";
    // The pool serves on.
    EXPECT_TRUE(ask(c.paths[0]));
  }
}

}  // namespace
}  // namespace wasm_test
