// Query benchmark: JSON queries against an engine in this process, over
// documents {"age": 0..99, "score": i, "city": "city<i % 50>", "name"}
// with secondary indexes on "age" and "score", all flushed.
//
//   bench_query_bench [--n N] [--dir DIR]
//
// Phases (one RESULT line each, latency per query):
//   load             N single inserts (the indexes are made afterwards)
//   eq_limit10       {"filter":{"age":A},"limit":10}            age index
//   range            {"filter":{"score":{"$gte":S,"$lt":S+100}}} score index
//   full_scan        {"filter":{"city":"city7"}}, no index on city
//   count            count of {"filter":{"age":{"$gte":10,"$lt":20}}},
//                    answered from the age index's keys alone
//   group_by         {"group_by":["city"]} with $count and $avg of score
//                    over every document

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_config.h"
#include "bench/bench_report.h"
#include "db/src/engine/engine.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"

namespace {

namespace fs = std::filesystem;
using engine::engine::Engine;

constexpr std::string_view kStore = "bench";

struct Args {
  uint64_t n = 200'000;
  std::string dir = fs::temp_directory_path().string();
};

[[noreturn]] void die(const char* what, utils::Error e) {
  std::fprintf(stderr, "%s: %s\n", what, utils::log::errorText(e));
  std::exit(1);
}

std::string document(uint64_t i) {
  bson::BsonDocument d;
  (void)d.putInt64("age", static_cast<int64_t>(i % 100));
  (void)d.putInt64("score", static_cast<int64_t>(i));
  (void)d.putString("city", "city" + std::to_string(i % 50));
  (void)d.putString("name", "user-" + std::to_string(i));
  return d.release();
}

// Runs `one(i)` `iterations` times and prints the phase's line. `one`
// returns how many documents it answered, which must be `expect` each time.
template <typename Fn>
void phase(const char* name, int iterations, size_t expect, Fn&& one) {
  std::vector<double> latencies;
  latencies.reserve(iterations);
  const auto start = bench::Clock::now();
  for (int i = 0; i < iterations; ++i) {
    const auto t = bench::Clock::now();
    const size_t got = one(i);
    latencies.push_back(bench::microsSince(t));
    if (got != expect) {
      std::fprintf(stderr, "%s: %zu results, expected %zu\n", name, got, expect);
      std::exit(1);
    }
  }
  bench::reportPhase(name, latencies, bench::microsSince(start) / 1e6);
}

void run(const Args& args) {
  const std::string dir = args.dir + "/orv-query-bench-" + std::to_string(::getpid());
  fs::remove_all(dir);
  const auto config = bench::serverDefaults(dir);
  auto made = Engine::init(config);
  if (!made) die("engine start", made.error());
  Engine& engine = **made;

  {
    std::vector<double> latencies;
    latencies.reserve(args.n);
    const auto start = bench::Clock::now();
    for (uint64_t i = 0; i < args.n; ++i) {
      const std::string doc = document(i);
      const auto t = bench::Clock::now();
      if (auto key = engine.post(kStore, doc, /*auto_create=*/true); !key) {
        die("insert", key.error());
      }
      latencies.push_back(bench::microsSince(t));
    }
    bench::reportPhase("load", latencies, bench::microsSince(start) / 1e6);
  }
  for (const char* field : {"age", "score"}) {
    if (auto r = engine.createIndex(std::string(kStore) + ".by_" + field, field,
                                    proto::operation::FieldType::I64);
        !r) {
      die("index", r.error());
    }
  }
  if (auto r = engine.flush(); !r) die("flush", r.error());

  std::mt19937_64 rng(42);
  auto query = [&](const std::string& text) {
    auto docs = engine.queryDocs(kStore, text);
    if (!docs) die("query", docs.error());
    return docs->size();
  };
  const uint64_t n = args.n;

  phase("eq_limit10", 2000, std::min<uint64_t>(10, n / 100), [&](int) {
    return query(R"({"filter":{"age":)" + std::to_string(rng() % 100) + R"(},"limit":10})");
  });
  phase("range", 1000, std::min<uint64_t>(100, n), [&](int) {
    const uint64_t s = n > 100 ? rng() % (n - 100) : 0;
    return query(R"({"filter":{"score":{"$gte":)" + std::to_string(s) + R"(,"$lt":)" +
                 std::to_string(s + 100) + "}}}");
  });
  const size_t city7 = n / 50 + (n % 50 > 7 ? 1 : 0);
  phase("full_scan", 20, city7, [&](int) { return query(R"({"filter":{"city":"city7"}})"); });
  const size_t tenth = (n / 100) * 10 + std::min<uint64_t>(10, n % 100 > 10 ? n % 100 - 10 : 0);
  phase("count", 500, tenth, [&](int) {
    auto c = engine.countDocs(kStore, R"({"filter":{"age":{"$gte":10,"$lt":20}}})");
    if (!c) die("count", c.error());
    return static_cast<size_t>(*c);
  });
  phase("group_by", 10, 0, [&](int) {
    auto r = engine.aggregateDocs(
        kStore, R"({"group_by":["city"],"aggregate":{"n":{"$count":1},"avg":{"$avg":"score"}}})");
    if (!r) die("group_by", r.error());
    return size_t{0};
  });

  made->reset();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--n" && i + 1 < argc) {
      args.n = std::strtoull(argv[++i], nullptr, 10);
    } else if (flag == "--dir" && i + 1 < argc) {
      args.dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--n N] [--dir DIR]\n", argv[0]);
      return 2;
    }
  }
  utils::log::setMinLevel(utils::log::Level::error);
  run(args);
  return 0;
}
