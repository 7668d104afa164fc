// Replication load driver (run by bench/repl_bench.sh, which starts a
// command node and its query node on loopback). 1 KiB documents.
//
//   lag        one insert at a time on the command node, then reads of its
//              key on the query node until it is there: the time from the
//              insert's send to its visibility, in microseconds
//   replicate  inserts for SECONDS on 1 and 16 connections of the command
//              node; ops_per_s counts documents from the first insert until
//              the query node holds the last one; p50/p99 are the inserts'
//              latencies on the command node
//   full_load  inserts as fast as FULL_CONNS connections go for
//              FULL_SECONDS while a probe measures the replication lag over
//              and over; ops_per_s is the command node's write rate,
//              p50/p99 the inserts' latencies, lag_p50_us/lag_p99_us the
//              lag, catchup_ms the wait for the last write once the
//              writers stop
//   mixed      (only with the word "mixed" as first argument) full_load
//              with writers that insert, update and delete, as an
//              application does: per writer two inserts, then an update of
//              one of its documents and a delete of its oldest; reported as
//              phase=mixed_<LABEL>
//
// Prints
//   RESULT phase=NAME conns=N ops_per_s=N p50_us=N p99_us=N [lag_...]
//
// Usage: bench_repl_bench COMMAND_PORT QUERY_PORT ADMIN_KEY [SECONDS] [LAG_PROBES]
//        [FULL_SECONDS] [FULL_CONNS]
//        bench_repl_bench mixed COMMAND_PORT QUERY_PORT ADMIN_KEY SECONDS CONNS LABEL

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "lib/bson/document.h"
#include "lib/proto/frame.h"
#include "lib/proto/operation.h"
#include "lib/proto/packet.h"
#include "lib/utils/buffer.h"
#include "lib/utils/coding.h"

namespace {

namespace op = proto::operation;
using bench::Clock;
using bench::microsSince;

constexpr size_t kDocSize = 1024;
// A document that has not arrived after this long counts as lost.
constexpr auto kGiveUp = std::chrono::seconds(120);

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "repl_bench: %s failed\n", what);
  std::exit(1);
}

// One logged-in connection of the data protocol.
class Conn {
 public:
  Conn(uint16_t port, const std::string& key) : out_(1 << 20) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) fatal("connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (call(op::Authenticate{"admin", key}) != op::Status::ok) fatal("login");
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One request; its Reply's status, and its data in `data`.
  op::Status call(const op::Operation& o, std::string* data = nullptr) {
    proto::packet::Packet p;
    p.op = o;
    auto frame = proto::frame::encodeFrame(p, out_);
    if (!frame) fatal("encode");
    io(frame->data(), frame->size(), true);
    uint8_t prefix[4];
    io(prefix, 4, false);
    in_.resize(utils::coding::decodeFixed<uint32_t>(prefix));
    io(reinterpret_cast<uint8_t*>(in_.data()), in_.size(), false);
    auto reply = proto::packet::Packet::deserialize(in_);
    if (!reply) fatal("decode");
    const auto* r = std::get_if<op::Reply>(&reply->op);
    if (r == nullptr) fatal("reply");
    if (data != nullptr) data->assign(r->data.value_or(""));
    return r->status;
  }

  // Inserts into `ns` (created on the fly); the new key.
  op::u128 insert(const std::string& ns, const std::string& doc) {
    std::string json;
    if (call(op::Insert{ns, doc, true}, &json) != op::Status::ok) fatal("insert");
    // {"key":"<32 hex digits>"}
    op::u128 key = 0;
    for (char c : json.substr(8, 32)) {
      key = key << 4 | static_cast<op::u128>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return key;
  }

  void update(const std::string& ns, op::u128 key, const std::string& doc) {
    if (call(op::Update{ns, key, doc}) != op::Status::ok) fatal("update");
  }

  void remove(const std::string& ns, op::u128 key) {
    if (call(op::Delete{ns, key, std::nullopt}) != op::Status::ok) fatal("delete");
  }

  bool has(const std::string& ns, op::u128 key) {
    return call(op::Read{ns, key}) == op::Status::ok;
  }

 private:
  void io(uint8_t* p, size_t n, bool out) {
    while (n > 0) {
      const ssize_t done = out ? ::send(fd_, p, n, MSG_NOSIGNAL) : ::recv(fd_, p, n, 0);
      if (done <= 0) fatal(out ? "send" : "recv");
      p += done;
      n -= static_cast<size_t>(done);
    }
  }
  void io(const uint8_t* p, size_t n, bool out) { io(const_cast<uint8_t*>(p), n, out); }

  int fd_ = -1;
  utils::buffer::Buffer out_;
  std::string in_;
};

std::string makeDoc(int n) {
  bson::BsonDocument d;
  (void)d.putInt32("n", n);
  const size_t base = d.data().size();
  (void)d.putString("pad", std::string(kDocSize - base - 10, 'x'));
  return d.release();
}

void report(const char* phase, int conns, std::vector<double>& lat, double ops_per_s) {
  if (lat.empty()) lat.push_back(0);
  std::sort(lat.begin(), lat.end());
  auto at = [&](double q) {
    return lat[std::min(lat.size() - 1, static_cast<size_t>(q * static_cast<double>(lat.size())))];
  };
  std::printf("RESULT phase=%s conns=%d ops_per_s=%.0f p50_us=%.0f p99_us=%.0f\n", phase, conns,
              ops_per_s, at(0.50), at(0.99));
  std::fflush(stdout);
}

// Waits until the query node holds `key`; false when it never arrives.
bool awaitOnQuery(Conn& query, const std::string& ns, op::u128 key) {
  const auto give_up = Clock::now() + kGiveUp;
  while (!query.has(ns, key)) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void lagPhase(uint16_t command_port, uint16_t query_port, const std::string& key, int probes) {
  Conn command(command_port, key);
  Conn query(query_port, key);
  const std::string ns = "lag";
  // The store's creation is shipped first; it must not count as lag.
  if (!awaitOnQuery(query, ns, command.insert(ns, makeDoc(-1)))) fatal("first delivery");
  std::vector<double> lat;
  const auto start = Clock::now();
  for (int i = 0; i < probes; ++i) {
    const auto sent = Clock::now();
    const op::u128 k = command.insert(ns, makeDoc(i));
    if (!awaitOnQuery(query, ns, k)) fatal("delivery");
    lat.push_back(microsSince(sent));
  }
  report("lag", 1, lat, probes / (microsSince(start) / 1e6));
}

// One writer's next change: an insert, or with `mixed` in turn two inserts,
// an update of one of its live documents and a delete of its oldest.
void writeOne(Conn& conn, const std::string& ns, const std::string& doc, bool mixed, size_t i,
              std::deque<op::u128>& live) {
  if (!mixed) {
    conn.insert(ns, doc);
    return;
  }
  switch (i % 4) {
    case 2: conn.update(ns, live[i % live.size()], doc); return;
    case 3:
      conn.remove(ns, live.front());
      live.pop_front();
      return;
    default: live.push_back(conn.insert(ns, doc)); return;
  }
}

// One thread per connection of `pool`, writing into `ns` until `end`
// (writeOne); each records its writes' latencies in its slot of `lat`.
std::vector<std::thread> startWriters(std::vector<std::unique_ptr<Conn>>& pool,
                                      const std::string& ns, Clock::time_point end,
                                      std::vector<std::vector<double>>& lat, bool mixed = false) {
  std::vector<std::thread> threads;
  for (size_t t = 0; t < pool.size(); ++t) {
    threads.emplace_back([&pool, &ns, &lat, end, t, mixed] {
      const std::string doc = makeDoc(static_cast<int>(t));
      std::deque<op::u128> live;
      for (size_t i = 0; Clock::now() < end; ++i) {
        const auto s = Clock::now();
        writeOne(*pool[t], ns, doc, mixed, i, live);
        lat[t].push_back(microsSince(s));
      }
    });
  }
  return threads;
}

void replicatePhase(uint16_t command_port, uint16_t query_port, const std::string& key, int conns,
                    double seconds) {
  const std::string ns = "rep" + std::to_string(conns);
  std::vector<std::unique_ptr<Conn>> pool;
  for (int i = 0; i < conns; ++i) pool.push_back(std::make_unique<Conn>(command_port, key));
  Conn query(query_port, key);
  if (!awaitOnQuery(query, ns, pool[0]->insert(ns, makeDoc(-1)))) fatal("first delivery");

  std::vector<std::vector<double>> lat(conns);
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads = startWriters(pool, ns, end, lat);
  for (auto& th : threads) th.join();
  // Written after every insert above was acknowledged, so it is shipped
  // after all of them: once it is visible, they all are.
  if (!awaitOnQuery(query, ns, pool[0]->insert(ns, makeDoc(-2)))) fatal("delivery");
  const double took_s = microsSince(start) / 1e6;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  report("replicate", conns, all, static_cast<double>(all.size()) / took_s);
}

// Writers insert as fast as they can for `seconds` while a probe measures
// the replication lag again and again: the time from sending an insert on
// the command node until the query node shows it. A query node that keeps
// up shows a lag that stays flat; one that falls behind, a lag that grows
// for as long as the load lasts. catchup_ms is how long the query node
// needs, once the writers stop, to show the last write. With `mixed` the
// writers insert, update and delete (writeOne).
void fullLoadPhase(uint16_t command_port, uint16_t query_port, const std::string& key, int conns,
                   double seconds, const std::string& phase = "full_load", bool mixed = false) {
  const std::string ns = phase;
  std::vector<std::unique_ptr<Conn>> pool;
  for (int i = 0; i < conns; ++i) pool.push_back(std::make_unique<Conn>(command_port, key));
  Conn probe(command_port, key);
  Conn query(query_port, key);
  if (!awaitOnQuery(query, ns, pool[0]->insert(ns, makeDoc(-1)))) fatal("first delivery");

  std::vector<std::vector<double>> lat(conns);
  std::vector<double> lag;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads = startWriters(pool, ns, end, lat, mixed);
  const std::string probe_doc = makeDoc(-3);
  while (Clock::now() < end) {
    const auto sent = Clock::now();
    const op::u128 k = probe.insert(ns, probe_doc);
    if (!awaitOnQuery(query, ns, k)) fatal("probe delivery");
    lag.push_back(microsSince(sent));
  }
  for (auto& th : threads) th.join();
  const double written_s = microsSince(start) / 1e6;
  const auto stopped = Clock::now();
  if (!awaitOnQuery(query, ns, pool[0]->insert(ns, makeDoc(-2)))) fatal("delivery");
  const double catchup_ms = microsSince(stopped) / 1e3;

  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  const double ops_per_s = static_cast<double>(all.size() + lag.size()) / written_s;
  std::sort(all.begin(), all.end());
  std::sort(lag.begin(), lag.end());
  auto at = [](const std::vector<double>& v, double q) {
    if (v.empty()) return 0.0;
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  };
  std::printf("RESULT phase=%s conns=%d ops_per_s=%.0f p50_us=%.0f p99_us=%.0f "
              "lag_p50_us=%.0f lag_p99_us=%.0f lag_max_us=%.0f lag_probes=%zu catchup_ms=%.0f\n",
              phase.c_str(), conns, ops_per_s, at(all, 0.50), at(all, 0.99), at(lag, 0.50), at(lag, 0.99),
              lag.empty() ? 0.0 : lag.back(), lag.size(), catchup_ms);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 8 && std::string_view(argv[1]) == "mixed") {
    fullLoadPhase(static_cast<uint16_t>(std::atoi(argv[2])),
                  static_cast<uint16_t>(std::atoi(argv[3])), argv[4], std::atoi(argv[6]),
                  std::atof(argv[5]), std::string("mixed_") + argv[7], /*mixed=*/true);
    return 0;
  }
  if (argc < 4) {
    // `make bench` runs every benchmark program without arguments; this one
    // needs two running servers, which bench/repl_bench.sh provides.
    std::printf("bench_repl_bench: run through bench/repl_bench.sh (usage: %s COMMAND_PORT "
                "QUERY_PORT ADMIN_KEY [SECONDS] [LAG_PROBES])\n",
                argv[0]);
    return 0;
  }
  const auto command_port = static_cast<uint16_t>(std::atoi(argv[1]));
  const auto query_port = static_cast<uint16_t>(std::atoi(argv[2]));
  const std::string key = argv[3];
  const double seconds = argc > 4 ? std::atof(argv[4]) : 3.0;
  const int probes = argc > 5 ? std::atoi(argv[5]) : 50;
  const double full_seconds = argc > 6 ? std::atof(argv[6]) : 10.0;
  const int full_conns = argc > 7 ? std::atoi(argv[7]) : 4;

  lagPhase(command_port, query_port, key, probes);
  for (int conns : {1, 16}) replicatePhase(command_port, query_port, key, conns, seconds);
  fullLoadPhase(command_port, query_port, key, full_conns, full_seconds);
  return 0;
}
