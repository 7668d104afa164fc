// Export and import of one store in process, per format, beside
// PostgreSQL's COPY of the same rows.
//
// The store holds EXIM_BENCH_DOCS documents (default 1,000,000) of about
// 1 KiB: id, name, city, score, flag and a 900-byte text holding commas.
// Phases, each printing
//   RESULT phase=export_bson|export_json|export_csv|import_bson|import_json|
//                import_csv docs_per_s=N mib_per_s=N peak_rss_mb=N
// (MiB of the file written or read; peak_rss_mb the process's peak resident
// memory during the phase, the peak being reset before it; start_rss_mb
// what the process held when the phase began, mostly the engine's page
// pools, which grow with the documents stored). Each phase starts after a
// sync, so no phase pays for another's page-cache writeback. Then, when
// PostgreSQL is installed, a cluster of its own in a temporary folder gets
// the exported CSV with COPY ... FROM STDIN and writes it back with
// COPY ... TO STDOUT, through psql (every row is counted on both sides):
//   RESULT peer=postgres phase=import_csv|export_csv docs_per_s=N mib_per_s=N
// A peer phase that fails prints FAIL on standard error and the bench
// exits with 1.
// Run: build/<release dir>/bench_exim_bench

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_config.h"
#include "db/src/engine/engine.h"
#include "db/src/exim/entry.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"
#include "lib/utils/manifest.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

size_t docCount() {
  const char* env = std::getenv("EXIM_BENCH_DOCS");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : 1000000;
}

std::string makeDoc(size_t i) {
  static const char* kCities[] = {"Oslo", "Bergen", "Lisbon", "Porto", "Kyoto"};
  std::string text;
  text.reserve(900);
  while (text.size() < 900) text += "lorem ipsum, dolor sit amet " + std::to_string(i % 97) + " ";
  text.resize(900);
  bson::BsonDocument d;
  (void)d.putInt32("id", static_cast<int32_t>(i));
  (void)d.putString("name", "user-" + std::to_string(i));
  (void)d.putString("city", kCities[i % 5]);
  (void)d.putDouble("score", static_cast<double>(i % 1000) / 8.0);
  (void)d.putBool("flag", i % 3 == 0);
  (void)d.putString("text", text);
  return d.release();
}

// Resets the process's peak resident memory.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

uint64_t statusMb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) / 1024;
  }
  return 0;
}
uint64_t peakRssMb() { return statusMb("VmHWM:"); }

// Resident memory when the phase starts; the peak is reset to it.
uint64_t g_start_rss_mb = 0;

// Writes back what earlier phases left dirty, so that no phase pays for the
// page-cache writeback of another, then resets the peak.
void startPhase() {
  ::sync();
  resetPeak();
  g_start_rss_mb = statusMb("VmRSS:");
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void report(const char* prefix, const char* phase, size_t docs, uint64_t bytes, double s,
            bool with_rss) {
  std::printf("RESULT %sphase=%s docs_per_s=%.0f mib_per_s=%.1f", prefix, phase, docs / s,
              static_cast<double>(bytes) / (1 << 20) / s);
  if (with_rss) {
    std::printf(" peak_rss_mb=%llu start_rss_mb=%llu", static_cast<unsigned long long>(peakRssMb()),
                static_cast<unsigned long long>(g_start_rss_mb));
  }
  std::printf("\n");
  std::fflush(stdout);
}

utils::manifest::EximManifest manifestFor(const std::string& store, const char* format,
                                          const std::string& dir) {
  auto m = utils::manifest::parseManifestYaml("store: " + store + "\nformat: " + format +
                                              "\noutput_dir: " + dir + "\n");
  return std::move(*m);
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The standard output of `cmd` run through the shell; nullopt when it fails.
std::optional<std::string> shOut(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// Lines of a file (the CSV holds no line breaks inside fields).
uint64_t countLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint64_t n = 0;
  char buf[1 << 16];
  while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
    n += static_cast<uint64_t>(std::count(buf, buf + in.gcount(), '\n'));
  }
  return n;
}

bool peerFailed(const char* phase, const std::string& why) {
  std::fprintf(stderr, "FAIL peer=postgres phase=%s: %s\n", phase, why.c_str());
  return false;
}

// COPY of the exported CSV into and out of a PostgreSQL cluster of its own.
// The rows pass through psql's standard input and output, which the bench
// opens: the export stays readable by its owner alone, and the server
// process never needs to read or write the bench's files. False when a
// phase failed (nothing is printed for it).
bool runPostgres(const std::string& work, const std::string& csv, size_t docs) {
  std::string bin;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin/initdb")) bin = (e.path() / "bin").string();
  }
  if (bin.empty()) {
    std::printf("SKIP peer=postgres: PostgreSQL not installed (Debian package postgresql)\n");
    return true;
  }
  const std::string dir = work + "/pg";
  fs::create_directories(dir);
  std::string as;
  if (::getuid() == 0) {
    // PostgreSQL refuses to run as root.
    sh("chown -R postgres " + dir + " && chmod 755 " + work);
    as = "runuser -u postgres -- ";
  }
  const std::string port = std::to_string(20000 + ::getpid() % 20000);
  if (sh(as + bin + "/initdb -D " + dir + "/data -U postgres -A trust >/dev/null") != 0 ||
      sh(as + bin + "/pg_ctl -D " + dir + "/data -l " + dir + "/pg.log -w -o \"-p " + port +
         " -k " + dir + " -c listen_addresses=127.0.0.1 -c synchronous_commit=off"
         " -c shared_buffers=256MB\" start >/dev/null") != 0) {
    return peerFailed("start", "the cluster did not start (see " + dir + "/pg.log)");
  }
  const std::string psql = as + bin + "/psql -h 127.0.0.1 -p " + port +
                           " -U postgres -q -v ON_ERROR_STOP=1 ";
  const auto run = [&]() -> bool {
    if (sh(psql + "-c \"CREATE TABLE docs (_id text, id int, name text, city text, "
                  "score double precision, flag boolean, text text)\"") != 0) {
      return peerFailed("import_csv", "CREATE TABLE failed");
    }
    const uint64_t bytes = fs::file_size(csv);
    ::sync();
    auto t = Clock::now();
    if (sh(psql + "-c \"COPY docs FROM STDIN WITH (FORMAT csv, HEADER true)\" < " + csv) != 0) {
      return peerFailed("import_csv", "COPY FROM STDIN failed");
    }
    const double import_s = secondsSince(t);
    const auto rows = shOut(psql + "-tA -c \"SELECT count(*) FROM docs\"");
    if (!rows || std::strtoull(rows->c_str(), nullptr, 10) != docs) {
      return peerFailed("import_csv", "the table holds " + (rows ? *rows : std::string("?")) +
                                          " rows, not " + std::to_string(docs));
    }
    report("peer=postgres ", "import_csv", docs, bytes, import_s, false);

    const std::string out = work + "/pg_out.csv";
    ::sync();
    t = Clock::now();
    if (sh(psql + "-c \"COPY docs TO STDOUT WITH (FORMAT csv, HEADER true)\" > " + out) != 0) {
      return peerFailed("export_csv", "COPY TO STDOUT failed");
    }
    const double export_s = secondsSince(t);
    if (const uint64_t lines = countLines(out); lines != docs + 1) {
      return peerFailed("export_csv", std::to_string(lines) + " lines written, not " +
                                          std::to_string(docs + 1));
    }
    report("peer=postgres ", "export_csv", docs, fs::file_size(out), export_s, false);
    return true;
  };
  const bool ok = run();
  sh(as + bin + "/pg_ctl -D " + dir + "/data -m fast stop >/dev/null");
  return ok;
}

}  // namespace

int main() {
  const size_t docs = docCount();
  char tmpl[] = "/tmp/exim_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string work = tmpl;
  utils::log::setMinLevel(utils::log::Level::warning);
  auto config = bench::serverDefaults(work + "/db");
  {
    auto engine = engine::engine::Engine::init(config);
    if (!engine) {
      std::fprintf(stderr, "engine: %s\n", std::string(utils::errorName(engine.error())).c_str());
      return 1;
    }
    auto& e = **engine;
    std::vector<std::string> batch;
    std::vector<std::string_view> views;
    const auto fill_start = Clock::now();
    for (size_t i = 0; i < docs; i += 1000) {
      batch.clear();
      views.clear();
      for (size_t j = i; j < std::min(docs, i + 1000); ++j) batch.push_back(makeDoc(j));
      for (const auto& b : batch) views.push_back(b);
      if (!e.postBatch("bench", views)) return 1;
    }
    (void)e.flush();
    std::fprintf(stderr, "filled %zu documents in %.2f s, peak_rss_mb=%llu\n", docs,
                 secondsSince(fill_start), static_cast<unsigned long long>(peakRssMb()));

    const char* formats[] = {"bson", "json", "csv"};
    const char* files[] = {"export.bson", "export.json", "export.csv"};
    for (int f = 0; f < 3; ++f) {
      const std::string dir = work + "/out_" + formats[f];
      fs::create_directories(dir);
      const auto m = manifestFor("bench", formats[f], dir);
      startPhase();
      auto t = Clock::now();
      auto r = exim::exportFromEngine(e, m, std::nullopt);
      const double s = secondsSince(t);
      if (!r) {
        std::fprintf(stderr, "export %s: %s\n", formats[f],
                     std::string(utils::errorName(r.error())).c_str());
        return 1;
      }
      report("", (std::string("export_") + formats[f]).c_str(), docs,
             fs::file_size(dir + "/" + files[f]), s, true);
    }
    for (int f = 0; f < 3; ++f) {
      const std::string dir = work + "/out_" + formats[f];
      const auto m = manifestFor(std::string("in_") + formats[f], formats[f], dir);
      auto csv_m = utils::manifest::parseManifestYaml(
          "store: in_csv\nformat: csv\noutput_dir: " + dir +
          "\nentities:\n  - {name: d, file: export.csv, role: parent}\n");
      startPhase();
      auto t = Clock::now();
      auto r = exim::importIntoEngine(e, f == 2 ? *csv_m : m);
      const double s = secondsSince(t);
      if (!r) {
        std::fprintf(stderr, "import %s: %s\n", formats[f],
                     std::string(utils::errorName(r.error())).c_str());
        return 1;
      }
      report("", (std::string("import_") + formats[f]).c_str(), docs,
             fs::file_size(dir + "/" + files[f]), s, true);
    }
    (void)e.shutdown();
  }
  const bool peer_ok = runPostgres(work, work + "/out_csv/export.csv", docs);
  std::error_code ec;
  fs::remove_all(work, ec);
  return peer_ok ? 0 : 1;
}
