// Round trips through the database client library beside the same
// operations through the raw wire test client, against a real `orvane`
// that this program starts in a temporary directory: 1 KiB documents with
// an indexed field, phases insert, read (by key) and query_indexed
// (equality on the indexed field, limit 10), with 1 and 16 connections.
// Then orql: parse plus query JSON per statement.
//
//   RESULT client=lib|raw phase=NAME conns=N ops_per_s=N p50_us=N p99_us=N
//   RESULT phase=orql ns_per_stmt=N
//
// Usage: bench_client_bench [SECONDS_PER_PHASE]   (the `orvane` binary is
// taken from this program's directory)

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/bson/bson.h"
#include "lib/bson/document.h"
#include "lib/orvane_client/client.h"
#include "lib/orvane_client/orql/parser.h"
#include "lib/proto/operation.h"

namespace {
// The server runner looks for `orvane` beside this program.
std::string programDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}
}  // namespace
#define ORV_BINARY_DIR programDir()
#include "db/tests/wire/server_process_util.cc"
#include "db/tests/wire/wire_client_util.cc"

namespace {

namespace op = proto::operation;
using Clock = std::chrono::steady_clock;
using orvane_client::OrvaneClient;

constexpr int kCategories = 100;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "client_bench: %s\n", what);
  std::exit(1);
}

std::string makeDoc(int cat) {
  auto d = bson::BsonDocument::empty();
  if (!d.putInt32("cat", cat) || !d.putString("pad", std::string(1000, 'x'))) fatal("doc");
  return std::string(d.data());
}

op::u128 keyOf(std::string_view insert_reply) {
  const auto at = insert_reply.find("\"key\":\"");
  if (at == std::string_view::npos) fatal("insert reply without key");
  const std::string hex(insert_reply.substr(at + 7, 32));
  return (static_cast<op::u128>(std::stoull(hex.substr(0, 16), nullptr, 16)) << 64) |
         std::stoull(hex.substr(16), nullptr, 16);
}

// One connection of either kind: sends an operation, checks the status,
// hands back the reply data.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual std::string_view call(const op::Operation& o) = 0;
};

class LibConn : public Conn {
 public:
  explicit LibConn(uint16_t port) {
    const std::string cs = "127.0.0.1:" + std::to_string(port) + ";uid=admin;key=" +
                           std::string(wire_test::defaultAdminKey());
    if (!client_.connect(cs)) fatal("lib connect");
  }
  std::string_view call(const op::Operation& o) override {
    auto r = client_.doOperation(o);
    if (!r) fatal("lib call");
    const auto* reply = std::get_if<op::Reply>(&r->op);
    if (reply == nullptr || reply->status != op::Status::ok) fatal("lib reply");
    return reply->data.value_or("");
  }

 private:
  OrvaneClient client_;
};

class RawConn : public Conn {
 public:
  explicit RawConn(uint16_t port) {
    auto c = wire_test::WireClient::connect(port);
    if (!c || !c->loginAdmin()) fatal("raw connect");
    client_ = std::make_unique<wire_test::WireClient>(std::move(*c));
  }
  std::string_view call(const op::Operation& o) override {
    auto r = client_->call(o);
    if (!r || r->status != op::Status::ok) fatal("raw call");
    last_ = r->data.value_or("");
    return last_;
  }

 private:
  std::unique_ptr<wire_test::WireClient> client_;
  std::string last_;
};

struct Setup {
  std::string store;
  std::vector<std::string> docs;  // one per category
  std::vector<op::u128> keys;     // filled by the insert phase
};

// Inserts per connection in the insert phase: a fixed count, so that both
// clients query stores of the same size afterwards.
constexpr uint64_t kInsertsPerPhase = 20'000;

void report(const char* client, const char* phase, int conns, std::vector<double>& lat,
            double seconds) {
  if (lat.empty()) lat.push_back(0);
  std::sort(lat.begin(), lat.end());
  auto at = [&](double q) {
    return lat[std::min(lat.size() - 1, static_cast<size_t>(q * static_cast<double>(lat.size())))];
  };
  std::printf("RESULT client=%s phase=%s conns=%d ops_per_s=%.0f p50_us=%.0f p99_us=%.0f\n",
              client, phase, conns, static_cast<double>(lat.size()) / seconds, at(0.5), at(0.99));
  std::fflush(stdout);
}

// Runs `phase` on every connection for `seconds` (the insert phase until
// kInsertsPerPhase documents are in); latencies in µs.
struct Sample {
  std::vector<double> latencies_us;
  double seconds = 0;
  void add(Sample&& other) {
    latencies_us.insert(latencies_us.end(), other.latencies_us.begin(), other.latencies_us.end());
    seconds += other.seconds;
  }
};

Sample runPhase(const char* phase, std::vector<std::unique_ptr<Conn>>& conns, Setup& setup,
                double seconds) {
  const int n = static_cast<int>(conns.size());
  std::vector<std::vector<double>> lat(n);
  std::vector<std::vector<op::u128>> keys(n);
  const auto stop_at = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 1);
      std::string query;
      const std::string_view p(phase);
      const uint64_t inserts = kInsertsPerPhase / static_cast<uint64_t>(n);
      for (uint64_t i = 0; p == "insert" ? i < inserts : Clock::now() < stop_at; ++i) {
        op::Operation o;
        if (p == "insert") {
          const uint64_t cat = (i + static_cast<uint64_t>(t)) % kCategories;
          o = op::Insert{setup.store, setup.docs[cat], true};
        } else if (p == "read") {
          o = op::Read{setup.store, setup.keys[rng() % setup.keys.size()]};
        } else {
          query = "{\"filter\":{\"cat\":{\"$eq\":" + std::to_string(rng() % kCategories) +
                  "}},\"limit\":10}";
          o = op::Query{setup.store, query};
        }
        const auto t0 = Clock::now();
        const std::string_view data = conns[t]->call(o);
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (p == "insert") keys[t].push_back(keyOf(data));
      }
    });
  }
  for (auto& th : threads) th.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  Sample out;
  out.seconds = took;
  for (int t = 0; t < n; ++t) {
    out.latencies_us.insert(out.latencies_us.end(), lat[t].begin(), lat[t].end());
    setup.keys.insert(setup.keys.end(), keys[t].begin(), keys[t].end());
  }
  return out;
}

void createIndexedStore(uint16_t port, const std::string& store) {
  auto c = wire_test::WireClient::connect(port);
  if (!c || !c->loginAdmin()) fatal("setup connect");
  auto s = c->call(op::Create{op::DocType::Store, store, "", false, std::nullopt});
  if (!s || s->status != op::Status::ok) fatal("create store");
  op::Index idx;
  idx.field = "cat";
  idx.field_type = op::FieldType::I32;
  idx.unique = false;
  auto payload = bson::encode(idx);
  const std::string ns = store + ".by_cat";
  auto i = c->call(op::Create{op::DocType::Index, ns, *payload, false, std::nullopt});
  if (!i || i->status != op::Status::ok) fatal("create index");
}

void orqlPhase() {
  const std::vector<std::string> statements = {
      "users.filter(age > 21 and status = 'active').orderBy(name, desc).limit(10)",
      "orders.filter(status = 'paid' and total >= 100.5).orderBy(created, desc).limit(20)",
      "sales.groupBy(region).aggregate(n: count, total: sum(amount))",
      "users.get('k42')",
      "users.filter(age between 18 and 30 or vip = true).pluck(name, address.city)",
  };
  size_t bytes = 0;
  const int rounds = 40'000;
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& s : statements) {
      auto q = orql::parse(s);
      if (!q) fatal("orql parse");
      bytes += q->toJson().value().size();
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  std::printf("RESULT phase=orql ns_per_stmt=%.0f\n",
              ns / (static_cast<double>(rounds) * static_cast<double>(statements.size())));
  if (bytes == 0) fatal("orql output");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  orqlPhase();

  wire_test::ServerProcess server;
  wire_test::ServerSettings s;
  s.memtable = 16 << 20;
  s.flush_interval_in_ms = 1000;
  server.writeConfig(s);
  if (!server.start()) fatal("server did not start");
  const uint16_t port = server.port();

  for (int conns : {1, 16}) {
    std::vector<std::string> docs;
    for (int c = 0; c < kCategories; ++c) docs.push_back(makeDoc(c));
    Setup lib{"blib" + std::to_string(conns), docs, {}};
    Setup raw{"braw" + std::to_string(conns), docs, {}};
    createIndexedStore(port, lib.store);
    createIndexedStore(port, raw.store);
    createIndexedStore(port, "bdata" + std::to_string(conns));
    std::vector<std::unique_ptr<Conn>> lib_conns;
    std::vector<std::unique_ptr<Conn>> raw_conns;
    for (int i = 0; i < conns; ++i) {
      lib_conns.push_back(std::make_unique<LibConn>(port));
      raw_conns.push_back(std::make_unique<RawConn>(port));
    }
    // The server warms up inserting into a store of its own; that store,
    // flushed, then serves the read and query phases of both clients, so
    // that both meet the same data in the same state.
    Setup shared{"bdata" + std::to_string(conns), docs, {}};
    (void)runPhase("insert", raw_conns, shared, seconds);
    raw_conns[0]->call(op::Flush{});
    // Each timed phase runs raw, lib, lib, raw, so that neither client
    // always meets the server in the state the other left it in.
    for (const char* phase : {"insert", "read", "query_indexed"}) {
      const bool insert = std::string_view(phase) == "insert";
      Sample r = runPhase(phase, raw_conns, insert ? raw : shared, seconds / 2);
      Sample l = runPhase(phase, lib_conns, insert ? lib : shared, seconds / 2);
      if (!insert) {
        l.add(runPhase(phase, lib_conns, shared, seconds / 2));
        r.add(runPhase(phase, raw_conns, shared, seconds / 2));
      }
      report("raw", phase, conns, r.latencies_us, r.seconds);
      report("lib", phase, conns, l.latencies_us, l.seconds);
    }
  }
  return 0;
}
