// Load driver for the database server over loopback (run by
// bench/wire_bench.sh, which starts the server): 1 KiB documents with an
// indexed field, phases insert, get and query_indexed (equality on the
// indexed field, limit 10), with 1, 16 and 64 connections. Prints
//   RESULT server=LABEL phase=NAME conns=N ops_per_s=N p50_us=N p99_us=N
//
// Usage: bench_wire_bench PORT ADMIN_KEY [SECONDS_PER_PHASE] [LABEL]
//        [PHASES] [CONNS]
// LABEL defaults to "orvane"; PHASES is a comma list (default
// "insert,get,query_indexed"), CONNS one too (default "1,16,64").

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/bson/bson.h"
#include "lib/bson/document.h"
#include "lib/bson/encoder.h"
#include "lib/proto/frame.h"
#include "lib/proto/operation.h"
#include "lib/proto/packet.h"
#include "lib/utils/buffer.h"
#include "lib/utils/coding.h"

namespace {

namespace op = proto::operation;
using Clock = std::chrono::steady_clock;

// makeDoc numbers and the query texts both run from c0 to c99, so every query names a category
// that the prepared documents contain.
constexpr int kCategories = 100;
constexpr size_t kDocSize = 1024;

// One blocking connection that carries one request at a time. The packet counter and both buffers
// are reused by every call without a lock, so a Conn must be used by one thread at a time;
// runPhase keeps to this by giving thread t only pool[t].
class Conn {
 public:
  explicit Conn(uint16_t port) : out_(1 << 20) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    // Without TCP_NODELAY the kernel may hold back a small segment while earlier data is
    // unacknowledged, and that wait would show up in the measured latencies.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~Conn() { ::close(fd_); }

  // Sends one request and returns its reply (status, data or results).
  op::Status call(const op::Operation& o, std::string* data = nullptr,
                  std::vector<std::string>* results = nullptr) {
    proto::packet::Packet p;
    p.op = o;
    p.packet_id = ++id_;
    // The frame is built in out_, so it has to be sent completely before the next call encodes
    // over it.
    auto frame = proto::frame::encodeFrame(p, out_);
    if (!frame) fatal("encode");
    sendAll(frame->data(), frame->size());
    uint8_t prefix[4];
    readAll(prefix, 4);
    // The length prefix does not count its own four bytes: exactly n more bytes belong to this
    // reply, and reading fewer would leave the next call starting in the middle of a frame.
    const uint32_t n = utils::coding::decodeFixed<uint32_t>(prefix);
    in_.resize(n);
    readAll(reinterpret_cast<uint8_t*>(in_.data()), n);
    auto reply = proto::packet::Packet::deserialize(in_);
    if (!reply) fatal("decode");
    if (const auto* r = std::get_if<op::Reply>(&reply->op)) {
      if (data != nullptr) data->assign(r->data.value_or(""));
      return r->status;
    }
    // Anything other than a Reply has to be a BatchReply here, since std::get throws on a third
    // kind.
    const auto& b = std::get<op::BatchReply>(reply->op);
    if (results != nullptr) {
      results->clear();
      for (auto s : b.results) results->emplace_back(s);
    }
    return b.status;
  }

 private:
  [[noreturn]] static void fatal(const char* what) {
    std::fprintf(stderr, "wire_bench: %s failed\n", what);
    std::exit(1);
  }
  void sendAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the server into an error return, so that fatal can report it instead of SIGPIPE
      // ending the process.
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) fatal("send");
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void readAll(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      // Zero means that the server closed the connection, which in the middle of a reply is as
      // final as an error.
      if (r <= 0) fatal("recv");
      p += r;
      n -= static_cast<size_t>(r);
    }
  }

  int fd_ = -1;
  uint32_t id_ = 0;
  utils::buffer::Buffer out_;
  std::string in_;
};

std::string makeDoc(int cat, int n) {
  bson::BsonDocument d;
  (void)d.putString("cat", "c" + std::to_string(cat));
  (void)d.putInt32("n", n);
  // A BSON string element named "pad" costs 10 bytes besides its text: type 1, name with its NUL
  // 4, length 4, closing NUL 1. For category 7 the document has 24 bytes so far, so pad gets 990
  // characters and the total is 1024. Renaming the field changes the 10.
  const size_t base = d.data().size();
  (void)d.putString("pad", std::string(kDocSize - base - 10, 'x'));
  return d.release();
}

// main logs in each connection right after opening it and before any phase starts, so
// authentication is not part of the measured times.
void login(Conn& c, const std::string& key) {
  std::string token;
  if (c.call(op::Authenticate{"admin", key}, &token) != op::Status::ok) {
    std::fprintf(stderr, "wire_bench: login failed\n");
    std::exit(1);
  }
}

std::string g_label = "orvane";

// Takes latencies in microseconds and sorts the caller's vector in place.
void report(const char* phase, int conns, std::vector<double>& lat, double seconds) {
  // The percentile lookup needs at least one element, as size() - 1 would wrap around on an empty
  // vector.
  if (lat.empty()) lat.push_back(0);
  std::sort(lat.begin(), lat.end());
  auto at = [&](double q) {
    // The index is q times the sample count, cut to an integer and held to the last element: with
    // 1000 samples p50 reads index 500 and p99 index 990.
    return lat[std::min(lat.size() - 1, static_cast<size_t>(q * static_cast<double>(lat.size())))];
  };
  std::printf("RESULT server=%s phase=%s conns=%d ops_per_s=%.0f p50_us=%.0f p99_us=%.0f\n",
              g_label.c_str(), phase, conns, static_cast<double>(lat.size()) / seconds, at(0.50), at(0.99));
  std::fflush(stdout);
}

// Runs `op_fn(conn, thread, i)` on `conns` connections for `seconds` and
// reports the phase (a null phase is a fill that is not reported).
template <typename F>
void runPhase(const char* phase, int conns, double seconds, std::vector<Conn*>& pool, F op_fn) {
  // One vector for each thread, all created before the threads start, so samples are stored
  // without a lock and the outer vector never moves under them.
  std::vector<std::vector<double>> lat(conns);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (int t = 0; t < conns; ++t) {
    threads.emplace_back([&, t] {
      lat[t].reserve(1 << 16);
      // The deadline is checked only between operations, so one that is under way at the end still
      // finishes and counts. The time in took is read after the join and includes this overrun,
      // which keeps the rate honest.
      for (int i = 0; Clock::now() < end; ++i) {
        const auto s = Clock::now();
        op_fn(*pool[t], t, i);
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  if (phase != nullptr) report(phase, conns, all, took);
}

// Empty items are dropped, so "1,,16," gives 1 and 16, and an empty text gives an empty list.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    // `make bench` runs every benchmark program without arguments; this one
    // needs a running server, which bench/wire_bench.sh provides.
    std::printf("bench_wire_bench: run through bench/wire_bench.sh (usage: %s PORT ADMIN_KEY "
                "[SECONDS_PER_PHASE])\n", argv[0]);
    return 0;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const std::string key = argv[2];
  const double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
  if (argc > 4) g_label = argv[4];
  const std::vector<std::string> phases = splitList(argc > 5 ? argv[5] : "insert,get,query_indexed");
  // Names must match exactly. The list only selects phases; they run in the fixed order insert,
  // get, query_indexed however it is written.
  auto wanted = [&](std::string_view phase) {
    return std::find(phases.begin(), phases.end(), phase) != phases.end();
  };
  std::vector<int> conn_counts;
  for (const std::string& c : splitList(argc > 6 ? argv[6] : "1,16,64")) {
    conn_counts.push_back(std::atoi(c.c_str()));
  }

  for (int conns : conn_counts) {
    // A separate store for each connection count, such as bench16, keeps the documents of one
    // round out of the reads and queries of the next.
    const std::string store = "bench" + std::to_string(conns);
    // The connections belong to owned and pool only borrows them; they close at the end of the
    // round, before the next count opens its own.
    std::vector<std::unique_ptr<Conn>> owned;
    std::vector<Conn*> pool;
    for (int i = 0; i < conns; ++i) {
      owned.push_back(std::make_unique<Conn>(port));
      login(*owned.back(), key);
      pool.push_back(owned.back().get());
    }
    // The store and its index on "cat".
    (void)pool[0]->call(op::Create{op::DocType::Store, store, "", false, std::nullopt});
    op::Index index;
    index.field = "cat";
    index.field_type = op::FieldType::String;
    bson::encoder::Encoder enc;
    const std::string index_doc = *enc.encode(index);
    if (pool[0]->call(op::Create{op::DocType::Index, store + ".by_cat", index_doc, false, std::nullopt}) !=
        op::Status::ok) {
      std::fprintf(stderr, "wire_bench: index creation failed\n");
      return 1;
    }

    std::vector<std::string> docs;
    // Built beforehand so that making documents costs no measured time. The 1000 documents spread
    // evenly, 10 to each category.
    for (int i = 0; i < 1000; ++i) docs.push_back(makeDoc(i % kCategories, i));
    std::vector<std::vector<op::u128>> keys(conns);
    // The reads need documents: without the insert phase, a short fill.
    const double insert_seconds = wanted("insert") ? seconds : 0.5;
    runPhase(wanted("insert") ? "insert" : nullptr, conns, insert_seconds, pool, [&](Conn& c, int t, int i) {
      std::string reply;
      // As 7 and 1000 share no factor, a thread goes through all 1000 documents before repeating
      // one, and t shifts its start: thread 2 takes documents 2, 9, 16 and so on.
      if (c.call(op::Insert{store, docs[(i * 7 + t) % docs.size()], false}, &reply) !=
          op::Status::ok) {
        std::fprintf(stderr, "wire_bench: insert failed: %s\n", reply.c_str());
        std::exit(1);
      }
      op::u128 k = 0;
      // Characters 8 to 39 of the reply hold the key as 32 lowercase hex digits, highest first,
      // which fill the 128 bits. Each step shifts by four bits and adds a digit: "1f" gives 1,
      // then 16 + 15 = 31.
      for (size_t j = 8; j < 40; ++j) {
        const char ch = reply[j];
        k = (k << 4) | static_cast<op::u128>(ch <= '9' ? ch - '0' : ch - 'a' + 10);
      }
      keys[t].push_back(k);
    });
    // Indexed fields enter the secondary index at a flush.
    (void)pool[0]->call(op::Flush{});

    // Merged only after the insert threads have been joined. The get phase draws an index modulo
    // the size of this list, so it relies on at least one insert having completed.
    std::vector<op::u128> all_keys;
    for (auto& k : keys) all_keys.insert(all_keys.end(), k.begin(), k.end());
    std::vector<std::mt19937_64> rngs;
    // Each thread has its own generator, so none is shared, and the fixed seeds give the same
    // sequence of draws in every run.
    for (int t = 0; t < conns; ++t) rngs.emplace_back(1234 + t);
    if (wanted("get")) runPhase("get", conns, seconds, pool, [&](Conn& c, int t, int) {
      const op::u128 k = all_keys[rngs[t]() % all_keys.size()];
      if (c.call(op::Read{store, k}) != op::Status::ok) {
        std::fprintf(stderr, "wire_bench: read failed\n");
        std::exit(1);
      }
    });
    std::vector<std::string> queries;
    for (int i = 0; i < kCategories; ++i) {
      // For i = 7 the pieces join to {"filter":{"cat":{"$eq":"c7"}},"limit":10}.
      queries.push_back(R"({"filter":{"cat":{"$eq":"c)" + std::to_string(i) + R"("}},"limit":10})");
    }
    if (wanted("query_indexed")) runPhase("query_indexed", conns, seconds, pool, [&](Conn& c, int t, int) {
      if (c.call(op::Query{store, queries[rngs[t]() % queries.size()]}) != op::Status::ok) {
        std::fprintf(stderr, "wire_bench: query failed\n");
        std::exit(1);
      }
    });
  }
  return 0;
}
