// Crowds that hold connections doing little (clients that stop reading
// their answers, bodies trickled, bodies of refused requests, heads just
// in time, slow small requests) against a server whose places they fill:
// the owner's requests are still answered while the crowd keeps going, a
// transfer moving steadily is never cut for room, and a single connection
// without progress is ended once it has held its place for the configured
// time.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/bramb/tests/net_util.h"
#include "lib/utils/tests/wait.h"

namespace bramb::testing {
namespace {

using http::Request;
using http::Response;
using Res = utils::Result<void>;

constexpr int kOwnerTries = 10;
constexpr int kOwnerServedAtLeast = 8;
// The crowd's receive buffer: a client that reads nothing takes little.
constexpr int kSmallReceiveBuffer = 2048;
// Bytes of an answer to /big: far more than the socket buffers hold.
constexpr size_t kBigAnswer = 200000;

// A server whose router answers /ping, /big (kBigAnswer bytes) and takes
// bodies at /echo, refusing every request that names an Origin; with
// `raw`, a raw handler answers every request instead (/big with
// kBigAnswer bytes).
std::unique_ptr<server::Server> crowdServer(const server::Config& cfg, bool raw) {
  auto s = server::Server::init(cfg);
  EXPECT_TRUE(s);
  http::Router& r = (*s)->router();
  r.guard = [](const Request& req, Response& res) -> utils::Result<bool> {
    if (!req.getHeader("Origin")) return true;
    res.status = http::Status::forbidden;
    res.write("refused");
    return false;
  };
  r.get("/ping", [](const Request&, Response& res) -> Res {
    res.write("pong");
    return {};
  });
  r.get("/big", [](const Request&, Response& res) -> Res {
    res.body.assign(kBigAnswer, 'b');
    return {};
  });
  r.post("/echo", [](const Request& req, Response& res) -> Res {
    res.write(std::to_string(req.body.size()));
    return {};
  });
  if (raw) {
    (*s)->setRawHandler([](std::string_view request) -> utils::Result<std::string> {
      const size_t n = request.starts_with("GET /big ") ? kBigAnswer : 2;
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
             std::string(n, 'b');
    });
  }
  return std::move(*s);
}

// What each connection of a crowd sends: `opening` when it opens (as much
// as the socket takes at once), then `trickle` every round of about 50 ms.
struct CrowdScript {
  std::string opening;
  std::string trickle;
};

// Keeps `size` connections to `port` open, each reading nothing (with a
// small receive buffer) and sending as its script says, and opens a new
// one as soon as the server closes or refuses one, until it goes.
class Crowd {
 public:
  Crowd(uint16_t port, size_t size, CrowdScript script)
      : script_(std::move(script)), fds_(size, -1) {
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(port);
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_.store(true);
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Connections opened so far, reopenings included.
  uint64_t opened() const { return opened_.load(); }

 private:
  int open() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connecting, so the window offered is small from the start.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSmallReceiveBuffer, sizeof(kSmallReceiveBuffer));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof(addr_)) != 0) {
      ::close(fd);
      return -1;
    }
    opened_.fetch_add(1);
    (void)::send(fd, script_.opening.data(), script_.opening.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return fd;
  }

  void run() {
    std::vector<pollfd> polled(fds_.size());
    while (!stop_.load()) {
      for (size_t i = 0; i < fds_.size() && !stop_.load(); ++i) {
        if (fds_[i] < 0) fds_[i] = open();
        polled[i] = pollfd{fds_[i], POLLRDHUP, 0};
      }
      // Answers arriving are never read: only a close or reset counts.
      if (::poll(polled.data(), polled.size(), 50) > 0) {
        for (size_t i = 0; i < fds_.size(); ++i) {
          if ((polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
          ::close(fds_[i]);
          fds_[i] = -1;
        }
      }
      if (script_.trickle.empty()) continue;
      for (int fd : fds_) {
        if (fd >= 0) {
          (void)::send(fd, script_.trickle.data(), script_.trickle.size(),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
        }
      }
    }
  }

  CrowdScript script_;
  sockaddr_in addr_{};
  std::vector<int> fds_;
  std::atomic<uint64_t> opened_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Asks `request` kOwnerTries times, each on a new connection, and returns
// how many were answered 200, and in `missed` what the others got. Each
// waits for its answer for as long as `progress` (the crowd's openings)
// shows the crowd still going: in the listener's queue the owner's
// connection waits behind the crowd's newcomers, each of which the server
// may hold up to its admission wait, so on a loaded machine how long the
// turn takes depends on the load, not on whether the owner is served.
int ownerServed(uint16_t port, const std::string& request, std::string& missed,
                const std::function<uint64_t()>& progress) {
  int served = 0;
  for (int i = 0; i < kOwnerTries; ++i) {
    Conn c(port);
    c.send(request);
    (void)utils_test::waitFor(
        [&] {
          pollfd p{c.fd(), POLLIN, 0};
          return ::poll(&p, 1, 0) > 0;
        },
        [&] { return std::to_string(progress()); });
    timeval generous{30, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &generous, sizeof(generous));
    const std::string reply = c.readResponse();
    if (reply.starts_with("HTTP/1.1 200 ")) {
      ++served;
    } else {
      missed += "[" + reply.substr(0, reply.find('\r')) + "] ";
    }
  }
  return served;
}

std::string pipelined(const std::string& request, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += request;
  return out;
}

// A config of few places, whose only way to free one while the crowd
// holds them all is to close one for room: the crowd's connections would
// outlast the test by every other bound.
server::Config fullConfig() {
  server::Config cfg = testConfig();
  cfg.max_connections = 4;
  cfg.write_timeout_ms = 600000;
  cfg.idle_timeout_ms = 600000;
  cfg.max_body_size = 100 << 20;
  // The crowd's bodies come at about 20 KiB/s: above this rate, so never
  // dropped, but under twice it, so not enough to keep a place another
  // needs.
  cfg.min_body_rate = 16384;
  cfg.body_grace_ms = 600000;
  return cfg;
}

// Every place is taken by a connection that never reads its answers, whose
// body comes slowly but above the minimum rate, or whose refused body
// follows its answer; the crowd reopens each connection it loses at once.
// The owner is answered all the same, in both request loops, and the
// crowd's connections are closed for it.
TEST(Crowd, OwnerIsServedWhileTheCrowdHoldsEveryPlace) {
  const std::string slow_body =
      "POST /echo HTTP/1.1\r\nContent-Length: 104857600\r\n\r\n" + std::string(1000, 'b');
  struct Case {
    const char* name;
    bool raw;
    CrowdScript script;
  };
  const std::vector<Case> cases = {
      {"stops reading", false, {pipelined("GET /big HTTP/1.1\r\n\r\n", 2000), ""}},
      {"stops reading (raw loop)", true, {pipelined("GET /big HTTP/1.1\r\n\r\n", 2000), ""}},
      {"trickles a body", false, {slow_body, std::string(1024, 'b')}},
      {"trickles a body (raw loop)", true, {slow_body, std::string(1024, 'b')}},
      {"sends a refused body",
       false,
       {"POST /echo HTTP/1.1\r\nOrigin: http://elsewhere.example\r\nContent-Length: "
        "104857600\r\n\r\n",
        std::string(1024, 'b')}},
  };
  const server::Config cfg = fullConfig();
  // The cases run side by side: each owner's tries take about a second
  // apiece, the time a crowd's connection needs to become closable.
  struct Scene {
    std::unique_ptr<RunningServer> server;
    std::unique_ptr<Crowd> crowd;
    uint64_t opened_before = 0;
  };
  std::vector<Scene> scenes(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Scene& sc = scenes[i];
    sc.server = std::make_unique<RunningServer>(crowdServer(cfg, cases[i].raw));
    // As many as the places: newcomers of the crowd queued ahead of the
    // owner's would each be held up to the server's admission wait, making
    // the owner's turn a matter of how fast a loaded machine runs those
    // waits. The crowd still reopens at once what it loses.
    sc.crowd = std::make_unique<Crowd>(sc.server->port(), cfg.max_connections, cases[i].script);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    server::Server& srv = scenes[i].server->server();
    // Every place is taken, none of them waiting for a request.
    ASSERT_TRUE(utils_test::waitFor([&] {
      return srv.activeConnections() >= cfg.max_connections && srv.idleConnections() == 0;
    }));
    scenes[i].opened_before = scenes[i].crowd->opened();
  }
  struct Owner {
    int served = 0;
    std::string missed;  // what the others got
  };
  std::vector<Owner> owners(cases.size());
  std::vector<std::thread> tries;
  for (size_t i = 0; i < cases.size(); ++i) {
    tries.emplace_back([&, i] {
      owners[i].served = ownerServed(
          scenes[i].server->port(), "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n",
          owners[i].missed, [&, i] { return scenes[i].crowd->opened(); });
    });
  }
  for (std::thread& t : tries) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_GE(owners[i].served, kOwnerServedAtLeast) << owners[i].missed;
    EXPECT_GT(scenes[i].server->server().evictedConnections(), 0u);
    // The crowd kept up its pressure throughout: it lost connections and
    // opened new ones.
    EXPECT_GT(scenes[i].crowd->opened(), scenes[i].opened_before);
  }
  // The crowds go before their servers.
  for (Scene& sc : scenes) sc.crowd.reset();
}

// A client that asks for answers larger than the socket buffers, many of
// them pipelined, and never reads them; over TLS when given a context.
class StalledClient {
 public:
  StalledClient(uint16_t port, SSL_CTX* tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kSmallReceiveBuffer, sizeof(kSmallReceiveBuffer));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return;
    // More than the server reads ahead: requests still wait unread when
    // it closes, so the close resets the connection, which the client
    // sees however full its own buffer is.
    const std::string requests = pipelined("GET /big HTTP/1.1\r\n\r\n", 2000);
    if (tls == nullptr) {
      ok_ = ::send(fd_, requests.data(), requests.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(requests.size());
      return;
    }
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1 &&
          SSL_write(ssl_, requests.data(), static_cast<int>(requests.size())) ==
              static_cast<int>(requests.size());
    ERR_clear_error();
  }
  ~StalledClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;
  bool ok() const { return ok_; }
  // True once the server has closed or reset the connection.
  bool ended() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// Bounds of a single connection that makes no progress, with places to
// spare: a write the client takes nothing of ends after write_timeout_ms,
// in both loops and over TLS as well; a refused request's body is drained
// for at most the body's grace, and at most 256 KiB of it.
TEST(Crowd, ConnectionsWithoutProgressEndWhileThereIsRoom) {
  TempDir d;
  const std::string key = d.path() + "/key.pem";
  const std::string cert = d.path() + "/cert.pem";
  int st = -1;
  runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                 key + " -out " + cert + " -days 2 -subj /CN=localhost 2>/dev/null",
             &st);
  ASSERT_EQ(st, 0);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  server::Config cfg = fullConfig();
  cfg.max_connections = 100;
  cfg.write_timeout_ms = 300;

  for (bool raw : {false, true}) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(raw ? "raw loop" : "router loop") + (tls ? ", TLS" : ""));
      auto srv = crowdServer(cfg, raw);
      if (tls) {
        ASSERT_TRUE(srv->setTlsCertificate(cert, key));
      }
      RunningServer s(std::move(srv));
      StalledClient client(s.port(), tls ? ctx.get() : nullptr);
      ASSERT_TRUE(client.ok());
      EXPECT_TRUE(utils_test::waitFor([&] { return client.ended(); }));
      EXPECT_TRUE(utils_test::waitFor([&] { return s.server().activeConnections() == 0; }));
    }
  }

  const std::string refused =
      "POST /echo HTTP/1.1\r\nOrigin: http://elsewhere.example\r\nContent-Length: 104857600\r\n\r\n";
  struct Drain {
    const char* name;
    uint32_t grace_ms;
    std::string trickle;
  };
  const std::vector<Drain> drains = {
      // Trickled for ever, above the minimum rate: the grace ends it.
      {"for its grace", 300, std::string(1024, 'b')},
      // Sent as fast as the server takes it: 256 KiB end it.
      {"256 KiB", 600000, std::string(64 * 1024, 'b')},
  };
  for (const Drain& dr : drains) {
    SCOPED_TRACE(dr.name);
    server::Config dcfg = cfg;
    dcfg.body_grace_ms = dr.grace_ms;
    RunningServer s(crowdServer(dcfg, false));
    Crowd crowd(s.port(), 1, {refused, dr.trickle});
    EXPECT_TRUE(utils_test::waitFor([&] { return crowd.opened() >= 3; }));
  }
}

// Crowds on the owner's own address that keep every connection just busy
// enough never to run into a time-out (heads finished just inside their
// deadline, whole small requests at a slow pace, bodies at the minimum
// rate, answers read at a trickle), against the probe program run with
// few descriptors, so that they hold every place and keep reopening what
// they lose: the owner's requests are still answered, and an upload and a
// download moving at steady rates through the full house complete whole.

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Connections the crowd keeps beyond the places, so that newcomers keep
// arriving.
constexpr size_t kCrowdExtra = 24;

// What each connection of a crowd does, from its opening.
struct Pace {
  std::string opening;      // sent on opening
  std::string repeat;       // sent every `every_ms` after `start_ms`
  int every_ms = 0;         // 0: nothing repeated
  int start_ms = 0;         // when the repeats or the trickle begin
  size_t trickle_rate = 0;  // bytes per second of body bytes after start_ms
  size_t read_rate = 0;     // bytes per second read of the answers
  int receive_buffer = 0;   // the socket's receive buffer; 0: the system's
};

// Keeps `size` connections to `port` going as `pace` says, and opens a new
// one as soon as the server closes or refuses one, until it goes.
class PacedCrowd {
 public:
  PacedCrowd(uint16_t port, size_t size, Pace pace) : pace_(std::move(pace)), conns_(size) {
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(port);
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread_ = std::thread([this] { run(); });
  }
  ~PacedCrowd() {
    stop_.store(true);
    thread_.join();
    for (const One& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  PacedCrowd(const PacedCrowd&) = delete;
  PacedCrowd& operator=(const PacedCrowd&) = delete;

  // Connections opened so far, reopenings included.
  uint64_t opened() const { return opened_.load(); }

 private:
  struct One {
    int fd = -1;
    Clock::time_point opened;
    int64_t repeats = 0;
    uint64_t trickled = 0;
    uint64_t read = 0;
  };

  void open(One& c) {
    c = One{};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (pace_.receive_buffer != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &pace_.receive_buffer,
                   sizeof(pace_.receive_buffer));
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof(addr_)) != 0) {
      ::close(fd);
      return;
    }
    opened_.fetch_add(1);
    c.fd = fd;
    c.opened = Clock::now();
    send(c, pace_.opening);
  }

  static void send(const One& c, const std::string& bytes) {
    if (!bytes.empty()) (void)::send(c.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // Does what is due of `c`'s pace at `now`.
  void step(One& c, Clock::time_point now) {
    const int64_t ms = std::chrono::duration_cast<milliseconds>(now - c.opened).count();
    const int64_t since_start = ms - pace_.start_ms;
    if (pace_.every_ms != 0 && since_start >= 0) {
      for (; c.repeats <= since_start / pace_.every_ms; ++c.repeats) send(c, pace_.repeat);
    }
    if (pace_.trickle_rate != 0 && since_start > 0) {
      const uint64_t due = pace_.trickle_rate * static_cast<uint64_t>(since_start) / 1000;
      if (due > c.trickled) {
        const std::string bytes(std::min<uint64_t>(due - c.trickled, 65536), 'b');
        const ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) c.trickled += static_cast<uint64_t>(n);
      }
    }
  }

  // Reads what `c`'s pace allows; false once the server has closed it.
  bool read(One& c, Clock::time_point now) {
    const int64_t ms = std::chrono::duration_cast<milliseconds>(now - c.opened).count();
    const uint64_t allowed = pace_.read_rate * static_cast<uint64_t>(std::max<int64_t>(ms, 0)) / 1000;
    char buf[16384];
    while (c.read < allowed) {
      const ssize_t n = ::recv(c.fd, buf, std::min<uint64_t>(sizeof(buf), allowed - c.read),
                               MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      c.read += static_cast<uint64_t>(n);
    }
    return true;
  }

  void run() {
    std::vector<pollfd> polled(conns_.size());
    while (!stop_.load()) {
      for (size_t i = 0; i < conns_.size() && !stop_.load(); ++i) {
        if (conns_[i].fd < 0) open(conns_[i]);
        polled[i] = pollfd{conns_[i].fd, POLLRDHUP, 0};
      }
      (void)::poll(polled.data(), polled.size(), 20);
      const auto now = Clock::now();
      for (size_t i = 0; i < conns_.size(); ++i) {
        One& c = conns_[i];
        if (c.fd < 0) continue;
        const bool gone = (polled[i].revents & (POLLHUP | POLLERR)) != 0 ||
                          ((polled[i].revents & POLLRDHUP) != 0 && pace_.read_rate == 0);
        if (gone || !read(c, now)) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        step(c, now);
      }
    }
  }

  Pace pace_;
  sockaddr_in addr_{};
  std::vector<One> conns_;
  std::atomic<uint64_t> opened_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The places of a process whose descriptor limit is `fds` (a quarter, at
// least 32, stays free).
size_t placesAt(size_t fds) { return fds - std::max<size_t>(32, fds / 4); }

struct CrowdCase {
  const char* name;
  size_t fd_limit;
  Pace pace;
};

class BusyCrowd : public ::testing::TestWithParam<CrowdCase> {};

// The crowd fills every place of the probe, then the owner asks: it is
// answered at least kOwnerServedAtLeast times of kOwnerTries while the
// crowd keeps going, and the probe's threads stay within its places.
TEST_P(BusyCrowd, OwnerIsServed) {
  const CrowdCase& cc = GetParam();
  Probe p({"--fd-limit", std::to_string(cc.fd_limit), "--max-body", "16000000"});
  ASSERT_NE(p.port(), 0);
  const size_t places = placesAt(cc.fd_limit);
  PacedCrowd crowd(p.port(), places + kCrowdExtra, cc.pace);
  // Every place is taken (each connection holds a descriptor), and the
  // crowd has begun losing connections to its own newcomers.
  ASSERT_TRUE(utils_test::waitFor([&] {
    return countFds(p.pid()) >= places && crowd.opened() > places + kCrowdExtra;
  }));
  const uint64_t opened_before = crowd.opened();
  std::string missed;
  const int served = ownerServed(p.port(), "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n",
                                 missed, [&] { return crowd.opened(); });
  EXPECT_GE(served, kOwnerServedAtLeast) << missed;
  // The crowd kept up its pressure: it lost connections and opened others.
  EXPECT_GT(crowd.opened(), opened_before);
  // A thread per place, a few of the program's own, and those of
  // connections closed for room that are still ending.
  EXPECT_LE(countThreads(p.pid()), places + 40);
}

const std::string kPing = "GET /ping HTTP/1.1\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Crowds, BusyCrowd,
    ::testing::Values(
        // Each head's first byte, then 9.3 s later the rest of it with the
        // next head's first byte, within the 10 s a head may take.
        CrowdCase{"heads_just_in_time", 512,
                  Pace{"G", kPing.substr(1) + "G", 9300, 9300, 0, 1 << 20, 0}},
        // A whole small request every 0.7 s, its answer read.
        CrowdCase{"small_requests_at_a_slow_pace", 512, Pace{kPing, kPing, 700, 700, 0, 1 << 20, 0}},
        // A body that comes at just above 16 KiB/s once its 5 s of grace
        // have passed, never falling behind the minimum rate.
        CrowdCase{"bodies_at_the_minimum_rate", 512,
                  Pace{"POST /echo HTTP/1.1\r\nContent-Length: 8000000\r\n\r\n", "", 0, 4500,
                       17000, 0, 0}},
        // Answers larger than the socket buffers hold, read at 2 KB/s:
        // never so slowly that a write takes nothing for its time-out.
        // (Fewer places: the kernel holds megabytes of answer for each.)
        CrowdCase{"answers_read_at_a_trickle", 64,
                  Pace{pipelined("GET /big?100000 HTTP/1.1\r\n\r\n", 40), "", 0, 0, 0, 2000, 4096}}),
    [](const ::testing::TestParamInfo<CrowdCase>& info) { return std::string(info.param.name); });

// An upload at 2 MB/s and a download read for a while at 20 KB/s side by
// side through a full house of slow heads whose crowd keeps reopening what
// it loses: both complete whole. The download's client reads with a small
// receive buffer, so that once the server's send buffer is full (it takes
// megabytes at once) the server sees its reading as steps over a second
// apart.
TEST(BusyCrowdTransfers, SteadyUploadAndDownloadCompleteThroughAFullHouse) {
  constexpr size_t kFdLimit = 128;
  constexpr size_t kUpload = 12000000;
  constexpr size_t kUploadRate = 2000000;
  constexpr size_t kDownload = 5000000;
  constexpr size_t kSlowFrom = 1000000;  // read at once up to here
  constexpr size_t kSlowTo = 1240000;    // read at 20 KB/s up to here
  constexpr size_t kDownloadRate = 20000;
  constexpr int kDownloadBuffer = 65536;
  Probe p({"--fd-limit", std::to_string(kFdLimit), "--max-body", "16000000"});
  ASSERT_NE(p.port(), 0);
  const size_t places = placesAt(kFdLimit);
  PacedCrowd crowd(p.port(), places + kCrowdExtra,
                   Pace{"G", kPing.substr(1) + "G", 9300, 9300, 0, 1 << 20, 0});
  ASSERT_TRUE(utils_test::waitFor([&] { return countFds(p.pid()) >= places; }));
  const timeval generous{60, 0};

  std::string upload_reply;
  std::thread upload([&] {
    Conn c(p.port());
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &generous, sizeof(generous));
    c.send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(kUpload) + "\r\n\r\n");
    const std::string piece(kUploadRate / 10, 'u');
    const auto start = Clock::now();
    for (size_t sent = 0; sent < kUpload; sent += piece.size()) {
      std::this_thread::sleep_until(start + milliseconds(sent * 1000 / kUploadRate));
      if (::send(c.fd(), piece.data(), piece.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(piece.size())) {
        return;
      }
    }
    upload_reply = c.readResponse();
  });

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kDownloadBuffer, sizeof(kDownloadBuffer));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &generous, sizeof(generous));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(p.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  const std::string ask =
      "GET /big?" + std::to_string(kDownload) + " HTTP/1.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  std::string head;
  size_t downloaded = 0;
  Clock::time_point slow_start;
  char buf[2000];
  while (true) {
    if (downloaded >= kSlowFrom && downloaded < kSlowTo) {
      if (slow_start == Clock::time_point()) slow_start = Clock::now();
      std::this_thread::sleep_until(slow_start +
                                    milliseconds((downloaded - kSlowFrom) * 1000 / kDownloadRate));
    }
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    if (head.size() < 200) head.append(buf, static_cast<size_t>(n));
    downloaded += static_cast<size_t>(n);
  }
  ::close(fd);
  upload.join();
  EXPECT_TRUE(upload_reply.starts_with("HTTP/1.1 200 ")) << upload_reply.substr(0, 100);
  EXPECT_EQ(upload_reply.size() - upload_reply.find("\r\n\r\n") - 4, kUpload);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head.substr(0, 100);
  EXPECT_EQ(downloaded - (head.find("\r\n\r\n") + 4), kDownload);
}

}  // namespace
}  // namespace bramb::testing
