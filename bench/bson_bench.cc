// BSON documents and wire packets: building a document, looking up a field
// (top level and by dotted path), and encoding and decoding an Insert
// packet. Prints one RESULT line per phase (latency per operation, measured
// over batches of operations because one takes well under a microsecond),
// then Google Benchmark's nanoseconds per operation when it is installed.
//
//   bench_bson_bench [--batches N] [google benchmark flags]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/bson/document.h"
#include "lib/proto/packet.h"

#if __has_include(<benchmark/benchmark.h>)
#include <benchmark/benchmark.h>
#define ORV_HAVE_GOOGLE_BENCHMARK 1
#endif

namespace {

using bson::BsonDocument;
using Clock = std::chrono::steady_clock;
namespace op = proto::operation;

// Keeps the compiler from dropping a result it can see is unused.
template <typename T>
inline void keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

BsonDocument buildDocument() {
  BsonDocument inner, sub, d;
  (void)inner.putString("v", "deep value");
  (void)sub.putDocument("inner", inner);
  (void)d.putInt32("id", 42);
  (void)d.putString("name", "Ada Lovelace");
  (void)d.putString("email", "ada@example.com");
  (void)d.putInt64("created_at", 1700000000000);
  (void)d.putBool("active", true);
  (void)d.putDouble("score", 97.5);
  (void)d.putNull("deleted_at");
  (void)d.putDocument("sub", sub);
  (void)d.putString("city", "London");
  (void)d.putInt32("last", 7);
  return d;
}

struct Fixture {
  BsonDocument doc = buildDocument();
  std::string payload = std::string(buildDocument().data()) + std::string(60, 'x');
  utils::buffer::Buffer buf{4096};
  std::string packet;

  Fixture() {
    auto bytes = insertPacket().serialize(buf);
    packet.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  proto::packet::Packet insertPacket() const {
    return proto::packet::Packet{op::Insert{"users", payload, true}, 0, 0, 1, 1700000000000};
  }

  void build() { keep(buildDocument().data().size()); }
  void lookup() { keep(doc.getField("last")); }
  void nestedLookup() { keep(doc.getNestedField("sub.inner.v")); }
  void encode() {
    buf.reset();
    keep(insertPacket().serialize(buf));
  }
  void decode() { keep(proto::packet::Packet::deserialize(packet)); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

struct Phase {
  const char* name;
  void (Fixture::*run)();
};
const Phase kPhases[] = {
    {"bson_build", &Fixture::build},
    {"bson_lookup", &Fixture::lookup},
    {"bson_nested_lookup", &Fixture::nestedLookup},
    {"packet_encode", &Fixture::encode},
    {"packet_decode", &Fixture::decode},
};

void measure(const Phase& phase, size_t batches) {
  constexpr size_t kBatch = 1000;
  Fixture& f = fixture();
  std::vector<double> per_op_us;
  per_op_us.reserve(batches);
  const auto start = Clock::now();
  for (size_t b = 0; b < batches; ++b) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < kBatch; ++i) (f.*phase.run)();
    per_op_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
                        kBatch);
  }
  const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(per_op_us.begin(), per_op_us.end());
  auto at = [&](double q) {
    return per_op_us[std::min(per_op_us.size() - 1,
                              static_cast<size_t>(q * static_cast<double>(per_op_us.size())))];
  };
  std::printf("RESULT phase=%s ops_per_s=%.0f p50_us=%.4f p99_us=%.4f\n", phase.name,
              static_cast<double>(batches * kBatch) / total_s, at(0.50), at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  size_t batches = 500;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--batches") == 0) batches = std::stoul(argv[i + 1]);
  }
  for (const Phase& p : kPhases) measure(p, batches);
#ifdef ORV_HAVE_GOOGLE_BENCHMARK
  for (const Phase& p : kPhases) {
    benchmark::RegisterBenchmark(p.name, [run = p.run](benchmark::State& state) {
      Fixture& f = fixture();
      for (auto _ : state) (f.*run)();
    });
  }
  // Google Benchmark rejects flags it does not know; drop ours first.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--batches") == 0) {
      ++i;
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#endif
  return 0;
}
