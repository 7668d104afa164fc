// Long reads let the engine's locks go between bounded steps and go on from
// their last key: whatever writes, flushes or drops come in between, every
// document is answered once, in key order, as it stands when the walk meets
// it; and a writer is answered while readers loop over the whole store.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/src/common/keygen.h"
#include "db/src/engine/dispatch.h"
#include "db/src/exim/entry.h"
#include "db/src/query/query_executor.h"
#include "db/src/query/read_budget.h"
#include "db/src/storage/key_util.h"
#include "db/src/tcp/session.h"
#include "db/tests/executor/executor_util.h"
#include "db/tests/wal/temp_dir.h"
#include "lib/bson/document.h"
#include "lib/utils/manifest.h"
#include "lib/utils/tests/wait.h"

namespace executor_test {
namespace {

namespace qx = query::query_executor;
using ::common::keygen::KeyGen;
using utils::Error;

// Small steps, so a walk over a few dozen documents takes many of them;
// `between` runs after each step but the last.
class SmallSteps {
 public:
  // `timed_out`: every step is also spent by its time at its first key,
  // whatever it looked up for more.
  SmallSteps(uint64_t keys, std::function<void()> between, bool timed_out = false) {
    qx::setReadStepForTesting(keys, std::move(between));
    if (timed_out) ::engine::engine::setReadStepTimeForTesting(std::chrono::milliseconds(0));
  }
  ~SmallSteps() {
    qx::setReadStepForTesting(0);
    ::engine::engine::setReadStepTimeForTesting(std::nullopt);
  }
};

// 40 documents, all flushed, then every third rewritten and every seventh
// deleted so that the memtable decides keys among those the index holds.
// The keys still standing, in order.
std::vector<Key> mixedStore(Fixture& f, std::vector<Key>& all) {
  for (int i = 0; i < 40; ++i) all.push_back(f.insert(person(i, "a")));
  f.flush();
  std::vector<Key> standing;
  for (int i = 0; i < 40; ++i) {
    if (i % 7 == 3) {
      f.remove(all[i]);
      continue;
    }
    if (i % 3 == 0) f.update(all[i], person(i, "a", "rewritten"));
    standing.push_back(all[i]);
  }
  return standing;
}

// A read of the whole store; true when it answers as it should.
struct Reader {
  const char* name;
  std::function<bool()> read;
};

// Holds every read between two of its steps (no lock held there) until the
// writer has been answered once more since that read's last step, or has
// stopped. A loaded machine that runs the readers and starves the writer's
// thread then cannot end the reads first: what is judged is whether writes
// get in between steps, never which thread the scheduler favoured. A read
// that holds the lock throughout has no step to be held at, so the writer
// is answered nothing while it runs. Make one per read, on fresh threads.
class PacedByWriter {
 public:
  PacedByWriter() {
    qx::setReadStepForTesting(0, [this] { hold(); });
  }
  ~PacedByWriter() { qx::setReadStepForTesting(0); }
  PacedByWriter(const PacedByWriter&) = delete;
  PacedByWriter& operator=(const PacedByWriter&) = delete;

  // The writer's own thread, whose reads are never held.
  void writerIs(std::thread::id id) { writer_ = id; }
  void answered() { answered_.fetch_add(1); }
  void stopped() { stopped_.store(true); }

 private:
  void hold() {
    if (std::this_thread::get_id() == writer_) return;
    thread_local const PacedByWriter* owner = nullptr;
    thread_local uint64_t seen = 0;
    if (owner != this) {
      owner = this;
      seen = 0;
    }
    // Gives up only if the writer makes no progress at all for long.
    (void)utils_test::waitFor(
        [&] { return stopped_.load() || answered_.load() > seen; },
        [&] { return std::to_string(answered_.load()); });
    seen = answered_.load();
  }

  std::thread::id writer_;
  std::atomic<uint64_t> answered_{0};
  std::atomic<bool> stopped_{false};
};

// What happens between two steps of a walk.
struct Between {
  const char* name;
  // Runs between two steps, keeping `standing` (the keys in order) up to
  // date: keys are removed only ahead of the walk and added after it, so a
  // walk must answer `standing` as it is when the walk ends.
  std::function<void(Fixture&, std::vector<Key>& standing, int call)> act;
};

const Between kBetween[] = {
    {"nothing", [](Fixture&, std::vector<Key>&, int) {}},
    {"flush", [](Fixture& f, std::vector<Key>&, int) { f.flush(); }},
    // The greatest key is the last the walk meets: deleted while the walk
    // is still far from it.
    {"delete_ahead",
     [](Fixture& f, std::vector<Key>& standing, int call) {
       if (call < 4) {
         f.remove(standing.back());
         standing.pop_back();
       }
     }},
    // Every document rewritten, then sometimes flushed: each key moves
    // between memtable and index under the walk, and is met once.
    {"rewrite_all_and_flush",
     [](Fixture& f, std::vector<Key>& standing, int call) {
       if (call % 2 == 1) return;
       for (Key k : standing) {
         f.update(k, person(0, "a", "gen" + std::to_string(call)));
       }
       if (call % 4 == 2) f.flush();
     }},
    // New documents take keys past every key standing, ahead of the walk.
    {"insert_after",
     [](Fixture& f, std::vector<Key>& standing, int call) {
       if (call > 10) return;
       const Key k = f.insert(person(call, "a"));
       EXPECT_GT(k, standing.back());
       standing.push_back(k);
       if (call % 5 == 0) f.flush();
     }},
};

TEST(ReadSteps, FullScanCountAndAggregateMeetEachStandingDocumentOnce) {
  // Each walk over the documents with city "a"; what it answers, as the
  // keys met or their number.
  enum class Kind { query, count, aggregate };
  struct Walk {
    Kind kind;
    const char* text;
  };
  const Walk walks[] = {
      {Kind::query, R"({"filter":{"city":"a"}})"},
      // A count reads each document for its condition, or only the keys.
      {Kind::count, R"({"filter":{"city":{"$regex":"^a$"}}})"},
      {Kind::count, "{}"},
      {Kind::aggregate, R"({"filter":{"city":{"$regex":"^a$"}},"aggregate":{"n":{"$count":1}}})"},
  };
  for (const Between& between : kBetween) {
    for (const uint64_t step : {2, 5}) {
      for (const Walk& walk : walks) {
        SCOPED_TRACE(testing::Message() << between.name << " step " << step << " " << walk.text);
        Fixture f;
        std::vector<Key> all;
        std::vector<Key> standing = mixedStore(f, all);
        int calls = 0;
        SmallSteps steps(step, [&] { between.act(f, standing, calls++); });
        switch (walk.kind) {
          case Kind::query: {
            auto got = f.query(walk.text);
            ASSERT_TRUE(got) << utils::errorName(got.error());
            EXPECT_EQ(keysOf(*got), standing);
            for (const DocEntry& e : *got) EXPECT_EQ(stringField(e.value, "city"), "a");
            break;
          }
          case Kind::count: {
            auto n = f.count(walk.text);
            ASSERT_TRUE(n) << utils::errorName(n.error());
            EXPECT_EQ(*n, standing.size());
            break;
          }
          case Kind::aggregate: {
            auto agg = f.engine().aggregateDocs(kStore, walk.text);
            ASSERT_TRUE(agg) << utils::errorName(agg.error());
            EXPECT_EQ(groupCount(*agg, "n"), static_cast<int64_t>(standing.size()));
            break;
          }
        }
        EXPECT_GT(calls, 4);
      }
    }
  }
}

// An export reads in the same steps: it writes each document standing when
// the walk meets it once, in key order, whatever comes between two steps.
TEST(ReadSteps, ExportWritesEachStandingDocumentOnce) {
  for (const Between& between : kBetween) {
    for (const uint64_t step : {2, 5}) {
      SCOPED_TRACE(testing::Message() << between.name << " step " << step);
      Fixture f;
      std::vector<Key> all;
      std::vector<Key> standing = mixedStore(f, all);
      orv_test::TempDir out;
      int calls = 0;
      bool exporting = true;
      SmallSteps steps(step, [&] {
        if (exporting) between.act(f, standing, calls++);
      });
      utils::manifest::EximManifest m;
      m.store = kStore;
      m.output_dir = out.path();
      auto done = exim::exportFromEngine(f.engine(), m, std::nullopt, "", nullptr);
      exporting = false;
      ASSERT_TRUE(done) << utils::errorName(done.error());
      EXPECT_GT(calls, 4);
      std::ifstream in(out.path() + "/export.bson", std::ios::binary);
      const std::string file{std::istreambuf_iterator<char>(in), {}};
      // The stored documents one after another, each led by its length.
      size_t docs = 0;
      for (size_t at = 0; at + 4 <= file.size(); ++docs) {
        int32_t len = 0;
        std::memcpy(&len, file.data() + at, 4);
        ASSERT_GE(len, 5);
        at += static_cast<size_t>(len);
        ASSERT_LE(at, file.size());
      }
      EXPECT_EQ(docs, standing.size());
      // Where no document changes behind the walk, the file is the store.
      if (std::string_view(between.name) == "rewrite_all_and_flush") continue;
      auto now = f.query("{}");
      ASSERT_TRUE(now);
      EXPECT_EQ(keysOf(*now), standing);
      std::string expected;
      for (const DocEntry& e : *now) expected += e.value;
      EXPECT_EQ(file, expected);
    }
  }
}

// Key-range scans read in the same steps: with any skip and limit, the
// page is the one a scan of the store as it stands at the end would give.
TEST(ReadSteps, KeyRangeScanMeetsEachStandingDocumentOnce) {
  struct Page {
    uint32_t skip;
    uint32_t limit;
  };
  const Page pages[] = {{0, 100}, {7, 10}, {30, 100}};
  for (const Between& between : kBetween) {
    for (const uint64_t step : {2, 5}) {
      for (const Page& page : pages) {
        SCOPED_TRACE(testing::Message() << between.name << " step " << step << " skip "
                                        << page.skip << " limit " << page.limit);
        Fixture f;
        std::vector<Key> all;
        std::vector<Key> standing = mixedStore(f, all);
        int calls = 0;
        SmallSteps steps(step, [&] { between.act(f, standing, calls++); });
        const auto range = KeyGen::storeKeyRange(storage::key_util::storeIdOf(all[0]));
        auto got = f.engine().scanDocs(range.min, range.max, page.limit, page.skip);
        ASSERT_TRUE(got) << utils::errorName(got.error());
        const size_t from = std::min<size_t>(page.skip, standing.size());
        const size_t to = std::min<size_t>(from + page.limit, standing.size());
        EXPECT_EQ(keysOf(*got), std::vector<Key>(standing.begin() + from, standing.begin() + to));
        EXPECT_GT(calls, 1);
      }
    }
  }
}

// A store dropped while an export or a key-range scan is between two steps
// fails it: it answers no part of a store half removed.
TEST(ReadSteps, StoreDroppedBetweenStepsFailsExportAndScan) {
  enum class Kind { exporting, scan };
  for (const Kind kind : {Kind::exporting, Kind::scan}) {
    SCOPED_TRACE(kind == Kind::exporting ? "export" : "scan");
    Fixture f;
    std::vector<Key> all;
    mixedStore(f, all);
    orv_test::TempDir out;
    bool dropped = false;
    SmallSteps steps(4, [&] {
      if (dropped) return;
      dropped = true;
      ASSERT_TRUE(f.engine().dropStoreWithLocks(kStore));
    });
    utils::Result<void> done;
    if (kind == Kind::exporting) {
      utils::manifest::EximManifest m;
      m.store = kStore;
      m.output_dir = out.path();
      auto exported = exim::exportFromEngine(f.engine(), m, std::nullopt, "", nullptr);
      if (!exported) done = utils::fail(exported.error());
      // The file being written is dropped.
      EXPECT_FALSE(std::filesystem::exists(out.path() + "/export.bson"));
    } else {
      const auto range = KeyGen::storeKeyRange(storage::key_util::storeIdOf(all[0]));
      auto scanned = f.engine().scanDocs(range.min, range.max, 100, 0);
      if (!scanned) done = utils::fail(scanned.error());
    }
    ASSERT_TRUE(dropped);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error() == Error::StoreNotFound ||
                done.error() == Error::StoreDeleteInProgress)
        << utils::errorName(done.error());
  }
}

// Paging by the last key returned, with the walk stepping and the store
// changing under it, visits every standing document once.
TEST(ReadSteps, PagesByAfterKeyStayExact) {
  Fixture f;
  std::vector<Key> all;
  std::vector<Key> standing = mixedStore(f, all);
  int calls = 0;
  SmallSteps steps(2, [&] {
    if (++calls % 3 == 0) f.flush();
  });
  std::vector<Key> seen;
  std::string after;
  while (true) {
    auto page = f.query(R"({"filter":{"city":"a"},"limit":7)" + after + "}");
    ASSERT_TRUE(page) << utils::errorName(page.error());
    if (page->empty()) break;
    for (const DocEntry& e : *page) seen.push_back(e.key);
    after = R"(,"after":")" + engine::dispatch::keyText(page->back().key) + "\"";
  }
  EXPECT_EQ(seen, standing);
}

// A store dropped while a walk is between two steps fails the walk: it
// answers no part of a store half removed.
TEST(ReadSteps, StoreDroppedBetweenStepsFailsTheWalk) {
  Fixture f;
  std::vector<Key> all;
  mixedStore(f, all);
  bool dropped = false;
  SmallSteps steps(4, [&] {
    if (dropped) return;
    dropped = true;
    ASSERT_TRUE(f.engine().dropStoreWithLocks(kStore));
  });
  auto got = f.query(R"({"filter":{"city":"a"}})");
  ASSERT_TRUE(dropped);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error() == Error::StoreNotFound ||
              got.error() == Error::StoreDeleteInProgress)
      << utils::errorName(got.error());
}

// Two readers each read the whole store while a writer inserts. A write
// waits for one step of each reader at most, so many inserts are answered
// while both reads are still under way. A read that held the lock
// throughout would let the writer in only once a read had ended, and a
// lock that let new readers in while a writer waits would keep it out
// while the two readers' steps overlap. Judged by counts of work done, not
// by time; the log syncs on its interval, which the test never reaches, so
// that only the locks stand between the writer and its answers. The writer
// stops once it has shown enough: every document it adds lengthens the
// reads, and a machine that runs it faster than the readers would
// otherwise keep them from ever ending.
TEST(ReadSteps, WriterProgressesWhileReadersReadTheWholeStore) {
  constexpr int kInsertsShown = 64;
  Fixture f(4 << 20, 3'600'000);
  for (int i = 0; i < 40000; i += 1000) {
    std::vector<std::string> docs;
    for (int j = i; j < i + 1000; ++j) docs.push_back(person(j, "a", std::string(40, 'x')));
    std::vector<std::string_view> views(docs.begin(), docs.end());
    ASSERT_TRUE(f.engine().postBatch(kStore, views));
  }
  f.flush();
  const auto range = KeyGen::storeKeyRange(storage::key_util::storeIdOf(f.insert(person(0, "a"))));
  f.flush();

  const Reader readers[] = {
      // Matches nothing: every document is read and passed over.
      {"count",
       [&] {
         auto r = f.count(R"({"filter":{"city":{"$regex":"^nowhere$"}}})");
         return r && *r == 0;
       }},
      // Skips past the last document, however many are inserted meanwhile.
      {"key_range_scan",
       [&] {
         auto r = f.engine().scanDocs(range.min, range.max, 1, 4'000'000'000u);
         return r && r->empty();
       }},
      {"export",
       [&] {
         orv_test::TempDir out;
         utils::manifest::EximManifest m;
         m.store = kStore;
         m.output_dir = out.path();
         return exim::exportFromEngine(f.engine(), m, std::nullopt, "", nullptr).has_value();
       }},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    PacedByWriter paced;
    paced.writerIs(std::this_thread::get_id());
    std::atomic<int> finished{0};
    auto reader = [&] {
      EXPECT_TRUE(r.read());
      finished.fetch_add(1);
    };
    std::thread r1(reader);
    std::thread r2(reader);
    // Inserts answered while neither read has ended.
    int inserts_among_reads = 0;
    while (finished.load() == 0 && inserts_among_reads < kInsertsShown) {
      f.insert(person(-1, "w"));
      if (finished.load() == 0) ++inserts_among_reads;
      paced.answered();
    }
    paced.stopped();
    r1.join();
    r2.join();
    // A read of 40,000 documents takes at least 10 steps, and a waiting
    // writer goes in at the end of the step under way.
    EXPECT_GE(inserts_among_reads, 5);
  }
}


// Reads an index serves go in the same steps: first the memtable's
// documents in key order, then the index's entries in index order, each
// step going on just past the last entry met. What comes between two steps
// changes what they meet; each document standing throughout the walk is
// met exactly once, as it stands when met, and one inserted meanwhile at
// most once. Where nothing is written, the answer is the one a walk in a
// single step (holding the locks throughout) gives.
TEST(ReadSteps, IndexServedReadsMeetEachStandingDocumentOnce) {
  // The keys every walk must meet (standing throughout), and those it may
  // meet as well (inserted meanwhile).
  struct Sets {
    std::vector<Key> must;
    std::vector<Key> may;
  };
  struct Event {
    const char* name;
    std::function<void(Fixture&, Sets&, int call)> act;
  };
  auto ageOf = [](Fixture& f, Key k) {
    auto got = f.engine().get(k);
    return got ? intField(*got, "age").value_or(-1) : -1;
  };
  const Event events[] = {
      {"nothing", [](Fixture&, Sets&, int) {}},
      {"flush", [](Fixture& f, Sets&, int) { f.flush(); }},
      // The greatest age and key: the last document either walk meets.
      {"delete_ahead",
       [](Fixture& f, Sets& s, int call) {
         if (call >= 3) return;
         f.remove(s.must.back());
         std::erase(s.may, s.must.back());
         s.must.pop_back();
       }},
      // The same, flushed at once: the index no longer holds their entries,
      // nor the memtable their deletes.
      {"delete_ahead_and_flush",
       [](Fixture& f, Sets& s, int call) {
         if (call != 1) return;
         for (int i = 0; i < 2; ++i) {
           f.remove(s.must.back());
           std::erase(s.may, s.must.back());
           s.must.pop_back();
         }
         f.flush();
       }},
      // Ages past every other, some flushed into the index.
      {"insert",
       [](Fixture& f, Sets& s, int call) {
         if (call > 8) return;
         s.may.push_back(f.insert(person(500 + call, "a")));
         if (call % 3 == 0) f.flush();
       }},
      // Updates that change the indexed value: every document's age turned
      // around, so those ahead of the walk move behind it and back.
      {"move_indexed_values",
       [&](Fixture& f, Sets& s, int call) {
         if (call != 1 && call != 3) return;
         for (Key k : s.must) f.update(k, person(1000 - ageOf(f, k), "a"));
       }},
      // Every document rewritten with its value, sometimes flushed: each
      // key moves between memtable and index under the walk.
      {"rewrite_and_flush",
       [&](Fixture& f, Sets& s, int call) {
         if (call % 2 == 1) return;
         for (Key k : s.must) f.update(k, person(ageOf(f, k), "a", "gen" + std::to_string(call)));
         if (call % 4 == 2) f.flush();
       }},
  };
  std::string in_list;
  for (int v : {0, 500, 961}) {
    for (int i = v; i < v + 40; ++i) in_list += (in_list.empty() ? "" : ",") + std::to_string(i);
  }
  // `sorted`: a query answered in the index's order.
  enum class Kind { query, sorted, count, aggregate };
  struct Walk {
    Kind kind;
    std::string text;
  };
  const Walk walks[] = {
      {Kind::sorted, R"({"filter":{"city":"a"},"sort":{"age":1}})"},
      {Kind::sorted, R"({"filter":{"city":"a"},"sort":{"age":-1}})"},
      {Kind::sorted, R"({"sort":{"age":-1},"limit":12})"},
      // Counted from the index's keys alone.
      {Kind::count, R"({"filter":{"age":{"$gte":0}}})"},
      {Kind::count, R"({"filter":{"age":{"$gte":0},"city":{"$regex":"^a$"}}})"},
      {Kind::query, R"({"filter":{"age":{"$gte":0},"city":"a"}})"},
      // Limited: walked in key order, value by value.
      {Kind::query, R"({"filter":{"age":{"$in":[)" + in_list + R"(]}},"limit":1000})"},
      // Walked in index order, each step going on from its value and entry.
      {Kind::query, R"({"filter":{"age":{"$in":[)" + in_list + R"(]}}})"},
      {Kind::count, R"({"filter":{"age":{"$in":[)" + in_list + R"(]}}})"},
      {Kind::aggregate, R"({"filter":{"age":{"$gte":0}},"aggregate":{"n":{"$count":1}}})"},
  };
  for (const Event& event : events) {
    // Steps of 2 or 5 keys, or of 5 spent by their time after one key each.
    for (const auto& [step, timed_out] : {std::pair{2, false}, {5, false}, {5, true}}) {
      for (const Walk& walk : walks) {
        SCOPED_TRACE(testing::Message() << event.name << " step " << step
                                        << (timed_out ? " timed out " : " ") << walk.text);
        Fixture f;
        std::vector<Key> all;
        Sets sets;
        sets.must = mixedStore(f, all);
        f.createIndex("by_age", "age");
        // Some documents in the memtable again.
        for (size_t i = 0; i < sets.must.size(); i += 5) {
          f.update(sets.must[i], person(ageOf(f, sets.must[i]), "a", "again"));
        }
        sets.may = sets.must;
        // The answer of one step, as a walk holding the locks throughout.
        std::vector<Key> locked;
        const bool sorted = walk.kind == Kind::sorted;
        if (walk.kind == Kind::query || sorted) {
          auto got = f.query(walk.text);
          ASSERT_TRUE(got);
          locked = keysOf(*got);
        }
        int calls = 0;
        std::vector<Key> met;
        uint64_t n = 0;
        {
          SmallSteps steps(step, [&] { event.act(f, sets, calls++); }, timed_out);
          switch (walk.kind) {
            case Kind::query:
            case Kind::sorted: {
              auto got = f.query(walk.text);
              ASSERT_TRUE(got) << utils::errorName(got.error());
              met = keysOf(*got);
              n = met.size();
              std::vector<int64_t> ages;
              for (const DocEntry& e : *got) {
                EXPECT_EQ(stringField(e.value, "city"), "a");
                ages.push_back(intField(e.value, "age").value_or(-1));
              }
              if (sorted) {
                // In the order asked for, as each stands when met.
                if (walk.text.find("-1") != std::string::npos) std::reverse(ages.begin(), ages.end());
                EXPECT_TRUE(std::is_sorted(ages.begin(), ages.end()));
              }
              break;
            }
            case Kind::count: {
              auto got = f.count(walk.text);
              ASSERT_TRUE(got) << utils::errorName(got.error());
              n = *got;
              break;
            }
            case Kind::aggregate: {
              auto got = f.engine().aggregateDocs(kStore, walk.text);
              ASSERT_TRUE(got) << utils::errorName(got.error());
              n = static_cast<uint64_t>(groupCount(*got, "n"));
              break;
            }
          }
        }
        EXPECT_GT(calls, 2);
        const std::string_view name = event.name;
        if (sorted) {
          // A page of its own; a document an update moved behind the walk
          // is not met.
          std::vector<Key> by_key = met;
          std::sort(by_key.begin(), by_key.end());
          EXPECT_EQ(std::adjacent_find(by_key.begin(), by_key.end()), by_key.end());
          std::sort(sets.may.begin(), sets.may.end());
          for (Key k : met) EXPECT_TRUE(std::binary_search(sets.may.begin(), sets.may.end(), k));
          if (walk.text.find("limit") == std::string::npos && name != "move_indexed_values") {
            for (Key k : sets.must) {
              EXPECT_TRUE(std::binary_search(by_key.begin(), by_key.end(), k));
            }
          }
          if (name == "nothing" || name == "flush") {
            EXPECT_EQ(met, locked);
          }
          continue;
        }
        EXPECT_GE(n, sets.must.size());
        EXPECT_LE(n, sets.may.size());
        if (walk.kind == Kind::query) {
          // In key order, each once; every standing one, and no other.
          EXPECT_TRUE(std::is_sorted(met.begin(), met.end()));
          EXPECT_EQ(std::adjacent_find(met.begin(), met.end()), met.end());
          for (Key k : sets.must) EXPECT_TRUE(std::binary_search(met.begin(), met.end(), k));
          std::sort(sets.may.begin(), sets.may.end());
          for (Key k : met) EXPECT_TRUE(std::binary_search(sets.may.begin(), sets.may.end(), k));
          if (name == "nothing" || name == "flush") {
            EXPECT_EQ(met, locked);
          }
        }
      }
    }
  }
}

// A limited query on a value list longer than a step has keys walks the
// index in key order, seeking every listed value each step: the value
// whose keys come first must walk on in the same step, not hand over one
// key for all those seeks. Judged by the steps it took: one value holding
// 600 documents ahead of the others' is read in steps of 8 keys (about 80
// of them), where a walk of one key per value per step takes one step for
// each of its documents.
TEST(ReadSteps, ALongValueListWalksOnWhereTheOrderNeedsIt) {
  Fixture f;
  for (int i = 0; i < 600; ++i) f.insert(person(1, "a"));
  std::string in_list = "1";
  for (int v = 2; v <= 40; ++v) {
    f.insert(person(v, "a"));
    in_list += "," + std::to_string(v);
  }
  f.createIndex("by_age", "age");
  f.flush();
  int steps = 0;
  SmallSteps small(8, [&] { ++steps; });
  auto got = f.query(R"({"filter":{"age":{"$in":[)" + in_list + R"(]}},"limit":1000})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 639u);
  EXPECT_TRUE(std::is_sorted(got->begin(), got->end(),
                             [](const auto& a, const auto& b) { return a.key < b.key; }));
  EXPECT_LT(steps, 200) << "each step handed over about one key of the first value";
}

// Counts, queries and aggregations a value list serves answer what a model
// of the store says, whatever the list holds (nothing the store holds,
// every value, part of them, duplicates, values of other kinds, more values
// than a limited query walks in key order), while documents not yet flushed
// decide their keys; and each step seeks at most a step's values (in steps
// of 8 keys), or one (in steps spent by their time at once), so a step is
// bounded whatever the values find. A list whose values every entry holds
// takes about the steps of a range over the same entries, seeking about
// once a step.
TEST(ReadSteps, ValueListsAnswerLikeAModelInBoundedSteps) {
  Fixture f;
  // Even ages 0..118, twice each, flushed into the index.
  std::vector<std::pair<Key, int64_t>> docs;
  for (int i = 0; i < 120; ++i) docs.emplace_back(f.insert(person(i % 60 * 2, "a")), i % 60 * 2);
  f.createIndex("by_age", "age");
  f.flush();
  // Then, in the memtable only: new documents, one moved from age 20 to
  // 140 (its entry still says 20), one deleted.
  for (int i = 0; i < 6; ++i) docs.emplace_back(f.insert(person(i * 2, "a")), i * 2);
  f.update(docs[10].first, person(140, "a"));
  docs[10].second = 140;
  f.remove(docs[11].first);
  docs.erase(docs.begin() + 11);
  std::sort(docs.begin(), docs.end());
  storage::secondary_index::SecondaryIndex* index =
      f.engine().db().secondaryIndexes().find(std::string(kStore) + ".by_age");
  ASSERT_NE(index, nullptr);

  auto ints = [](int from, int to, int every = 1) {
    std::string out;
    for (int v = from; v < to; v += every) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
  };
  struct List {
    const char* name;
    std::string values;
    std::function<bool(int64_t)> holds;
    bool longer_than_key_order = false;
  };
  const List lists[] = {
      // Each value between two the index holds: a seek each.
      {"nothing", ints(1, 120, 2) + "," + ints(1000, 2000), [](int64_t) { return false; }},
      {"all", ints(0, 120, 2), [](int64_t a) { return a < 120; }},
      {"part", ints(0, 120, 6) + "," + ints(200, 230),
       [](int64_t a) { return a < 120 && a % 6 == 0; }},
      {"duplicates", "10,10,10.0,14,14", [](int64_t a) { return a == 10 || a == 14; }},
      {"mixed kinds", R"("2",2,true,2.5,6.0,{"a":1})", [](int64_t a) { return a == 2 || a == 6; }},
      {"longer than a key-order walk takes", ints(0, 5000), [](int64_t a) { return a < 5000; },
       true},
  };
  enum class Read { count, query, limited, aggregate };
  for (const List& list : lists) {
    const std::string filter = R"({"filter":{"age":{"$in":[)" + list.values + "]}}}";
    std::vector<Key> want;
    for (const auto& [key, age] : docs) {
      if (list.holds(age)) want.push_back(key);
    }
    for (const Read read : {Read::count, Read::query, Read::limited, Read::aggregate}) {
      for (const bool timed_out : {false, true}) {
        SCOPED_TRACE(testing::Message() << list.name << " read " << static_cast<int>(read)
                                        << (timed_out ? " timed out" : ""));
        uint64_t steps = 0;
        uint64_t most_seeks = 0;
        uint64_t seeks_then = index->seeks();
        const uint64_t seeks_before = seeks_then;
        {
          SmallSteps small(
              8,
              [&] {
                ++steps;
                most_seeks = std::max(most_seeks, index->seeks() - seeks_then);
                seeks_then = index->seeks();
              },
              timed_out);
          switch (read) {
            case Read::count: {
              auto n = f.count(filter);
              ASSERT_TRUE(n) << utils::errorName(n.error());
              EXPECT_EQ(*n, want.size());
              break;
            }
            case Read::query: {
              auto got = f.query(filter);
              ASSERT_TRUE(got) << utils::errorName(got.error());
              EXPECT_EQ(keysOf(*got), want);
              break;
            }
            case Read::limited: {
              auto got = f.query(filter.substr(0, filter.size() - 1) + R"(,"limit":7})");
              ASSERT_TRUE(got) << utils::errorName(got.error());
              EXPECT_EQ(keysOf(*got),
                        std::vector<Key>(want.begin(),
                                         want.begin() + static_cast<ptrdiff_t>(
                                                            std::min<size_t>(7, want.size()))));
              break;
            }
            case Read::aggregate: {
              auto got = f.engine().aggregateDocs(
                  kStore, filter.substr(0, filter.size() - 1) + R"(,"aggregate":{"n":{"$count":1}}})");
              ASSERT_TRUE(got) << utils::errorName(got.error());
              // No group when nothing matches.
              EXPECT_EQ(groupCount(*got, "n"), want.empty() ? -1 : static_cast<int64_t>(want.size()));
              break;
            }
          }
        }
        most_seeks = std::max(most_seeks, index->seeks() - seeks_then);
        // A limited query walks a list of up to 4,096 values in key order,
        // seeking each value every step.
        if (read != Read::limited || list.longer_than_key_order) {
          EXPECT_LE(most_seeks, timed_out ? 1u : 8u) << "values sought in one step";
        }
        if (std::string_view(list.name) == "all" && read == Read::count && !timed_out) {
          EXPECT_LE(index->seeks() - seeks_before, steps + 2) << "a seek for each value";
          // What a range over the same entries takes.
          uint64_t range_steps = 0;
          {
            SmallSteps small(8, [&] { ++range_steps; });
            auto n = f.count(R"({"filter":{"age":{"$gte":0,"$lte":118}}})");
            ASSERT_TRUE(n);
            EXPECT_EQ(*n, want.size());
          }
          EXPECT_LE(steps, range_steps * 3 / 2 + 2);
        }
      }
    }
  }
}

// A sorted descending walk notes where its steps end in a first, ascending
// pass, then takes those stretches from the top. Entries flushed into a
// stretch below it after that pass make the stretch many steps long: it is
// split as it is read, each step reading at most a step's entries, and
// every document is still met once, in order, the new ones too.
TEST(ReadSteps, AStretchThatGrewBehindTheFirstPassIsSplit) {
  Fixture f;
  std::vector<Key> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(f.insert(person(100 + i, "a")));
  f.createIndex("by_age", "age");
  f.flush();
  int calls = 0;
  SmallSteps small(4, [&] {
    // The first pass takes about ten steps; by the fifteenth call the walk
    // is among the upper stretches, and the lowest is still ahead of it.
    if (++calls != 15) return;
    for (int i = 0; i < 60; ++i) keys.push_back(f.insert(person(i, "a")));
    f.flush();
  });
  auto got = f.query(R"({"sort":{"age":-1}})");
  ASSERT_TRUE(got);
  ASSERT_GE(calls, 15) << "the walk ended before the entries came";
  std::vector<int64_t> ages;
  for (const DocEntry& e : *got) ages.push_back(intField(e.value, "age").value_or(-1));
  EXPECT_TRUE(std::is_sorted(ages.rbegin(), ages.rend()));
  std::vector<Key> met = keysOf(*got);
  std::sort(met.begin(), met.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(met, keys);
}

// A count an index serves, and a query sorted by the index, with a costly
// condition (an $or of many $contains) over a store of 40,000 documents
// that all share the indexed value, let inserts into their store and full
// counts of another store in while they run: each waits for one step of
// the read at most (a read holding the lock throughout lets none in).
// Judged by work done, not by time.
TEST(ReadSteps, IndexServedCountLetsWritesAndOtherReadsIn) {
  // Enough to show it; the writer stops there, and the reads go on alone.
  constexpr int kShown = 64;
  Fixture f(4 << 20, 3'600'000);
  for (int i = 0; i < 40000; i += 1000) {
    std::vector<std::string> docs;
    for (int j = i; j < i + 1000; ++j) docs.push_back(person(7, "a", std::string(40, 'x')));
    std::vector<std::string_view> views(docs.begin(), docs.end());
    ASSERT_TRUE(f.engine().postBatch(kStore, views));
  }
  f.createIndex("by_age", "age");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(f.engine().post("other", person(i, "b"), true));
  }
  f.flush();
  std::string any;
  for (int i = 0; i < 200; ++i) {
    any += std::string(any.empty() ? "" : ",") + R"({"name":{"$contains":"nowhere)" +
           std::to_string(i) + R"("}})";
  }
  const std::string costly = R"({"filter":{"age":7,"$or":[)" + any + "]}";
  // Each meets every document of the store through the index.
  const Reader readers[] = {
      {"count",
       [&] {
         auto n = f.count(costly + "}");
         return n && *n == 0;
       }},
      {"sorted_descending",
       [&] {
         auto docs = f.query(costly + R"(,"sort":{"age":-1}})");
         return docs && docs->empty();
       }},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    PacedByWriter paced;
    paced.writerIs(std::this_thread::get_id());
    std::atomic<bool> finished{false};
    std::thread reader([&] {
      EXPECT_TRUE(r.read());
      finished = true;
    });
    // Inserts, and counts of the other store, answered while the read runs.
    int inserts = 0;
    int other_reads = 0;
    while (!finished.load() && inserts < kShown) {
      f.insert(person(7, "w"));
      auto other = f.engine().countDocs("other", R"({"filter":{"city":{"$regex":"^b$"}}})");
      EXPECT_TRUE(other && *other == 100);
      if (!finished.load()) {
        ++inserts;
        ++other_reads;
      }
      paced.answered();
    }
    paced.stopped();
    reader.join();
    EXPECT_GE(inserts, 5);
    EXPECT_GE(other_reads, 5);
  }
}

// ---- runs of equal index entries -------------------------------------------------

// Sets the budget of every read made while it lives.
struct ReadBudgetOf {
  explicit ReadBudgetOf(uint64_t bytes) { query::read_budget::setReadBudgetForTesting(bytes); }
  ~ReadBudgetOf() { query::read_budget::setReadBudgetForTesting(0); }
};

// A String index keeps the first 256 bytes of a string: documents whose
// "s" is 300 'P' and a number share one entry, and the index lists them by
// key, not by value.
std::string longPrefixDoc(const std::string& s, bool odd, int name) {
  bson::BsonDocument d;
  (void)d.putString("s", s);
  (void)d.putBool("odd", odd);
  (void)d.putInt64("kind", 1);
  (void)d.putString("name", std::to_string(name));
  return d.release();
}

// One run of `n` documents alike in their first 256 bytes, their numbers
// in another order than their keys, and a few holding exactly the entry's
// bytes (the least string of the run). The last 30 stay in the memtable.
// The names (the insertion numbers) in ascending order of "s", equal ones
// in key order: a walk in index order keeps the order it meets them in,
// so a descending one answers the reverse.
std::vector<std::string> longRunStore(Fixture& f, int n) {
  EXPECT_TRUE(f.engine().createStore(kStore, std::nullopt));
  f.createIndex("by_s", "s", proto::operation::FieldType::String);
  const std::string prefix(300, 'P');
  std::vector<std::pair<std::string, Key>> model;
  for (int i = 0; i < n; ++i) {
    if (i == n - 30) f.flush();
    char number[16];
    std::snprintf(number, sizeof number, "%05d", i * 7919 % n);
    const std::string s = i % 150 == 7 ? std::string(256, 'P') : prefix + number;
    model.emplace_back(s, f.insert(longPrefixDoc(s, i % 2 == 1, i)));
  }
  std::sort(model.begin(), model.end());
  std::vector<std::string> names;
  for (const auto& [s, key] : model) {
    auto doc = f.engine().get(key);
    names.push_back(doc ? stringField(*doc, "name").value_or("?") : "?");
  }
  return names;
}

std::vector<std::string> runNames(const std::vector<DocEntry>& docs) {
  std::vector<std::string> out;
  for (const DocEntry& e : docs) out.push_back(stringField(e.value, "name").value_or("?"));
  return out;
}

// A sorted query over a run of 500 documents sharing one String index
// entry walks the run in the steps it walks any stretch in, and answers it
// in the order of the values: both directions, with and without a filter,
// limits and offsets reaching deep into the run, with steps of a few keys
// and steps spent by their time, and with flushes between the steps. A
// limited query keeps no more of the run than its page's end.
TEST(ReadSteps, ALongRunOfEqualEntriesIsOrderedInSteps) {
  constexpr int kDocs = 500;
  Fixture f;
  const std::vector<std::string> ascending = longRunStore(f, kDocs);
  // The names holding a 3. A condition no index serves, so the walk in
  // index order serves the query in both directions.
  auto withThree = [](std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& n) { return n.find('3') == std::string::npos; });
    return names;
  };
  struct Page {
    uint32_t offset;
    std::optional<uint32_t> limit;
  };
  const Page pages[] = {{0, std::nullopt}, {0, 10}, {0, 1}, {37, 5}, {430, 40}, {240, 0}};
  struct Mode {
    const char* name;
    uint64_t keys;
    bool timed_out;
    bool flush_between;
  };
  const Mode modes[] = {{"steps_of_8", 8, false, false},
                        {"timed_out", 5, true, false},
                        {"flushes_between", 8, false, true},
                        {"default", 0, false, false}};
  for (const Mode& mode : modes) {
    for (int dir : {1, -1}) {
      for (bool filtered : {false, true}) {
        std::vector<std::string> whole = filtered ? withThree(ascending) : ascending;
        if (dir < 0) std::reverse(whole.begin(), whole.end());
        for (const Page& page : pages) {
          std::string text = std::string("{") + (filtered ? R"("filter":{"name":{"$contains":"3"}},)" : "") +
                             R"("sort":{"s":)" + std::to_string(dir) + "}";
          if (page.offset > 0) text += R"(,"offset":)" + std::to_string(page.offset);
          if (page.limit) text += R"(,"limit":)" + std::to_string(*page.limit);
          text += "}";
          SCOPED_TRACE(testing::Message() << mode.name << " " << text);
          int steps = 0;
          (void)qx::takeHeldRunPeakForTesting();
          utils::Result<std::vector<DocEntry>> got = std::vector<DocEntry>{};
          {
            SmallSteps small(mode.keys, [&] {
              ++steps;
              if (mode.flush_between && steps % 9 == 0) f.flush();
            }, mode.timed_out);
            got = f.query(text);
          }
          ASSERT_TRUE(got) << utils::errorName(got.error());
          const size_t start = std::min<size_t>(page.offset, whole.size());
          const size_t end = page.limit ? std::min<size_t>(start + *page.limit, whole.size())
                                        : whole.size();
          const std::vector<std::string> want(whole.begin() + start, whole.begin() + end);
          const std::vector<std::string> names = runNames(*got);
          EXPECT_EQ(names.size(), want.size());
          const auto differ = std::mismatch(names.begin(), names.end(), want.begin(), want.end());
          EXPECT_TRUE(differ.first == names.end() && differ.second == want.end())
              << "first difference at " << (differ.first - names.begin()) << ": "
              << (differ.first == names.end() ? "(end)" : *differ.first) << " for "
              << (differ.second == want.end() ? "(end)" : *differ.second);
          if (page.limit) {
            EXPECT_LE(qx::takeHeldRunPeakForTesting(),
                      std::max<uint32_t>(page.offset + *page.limit, 1));
          }
          // The run is walked in steps, not in one.
          if (mode.keys == 8 && !page.limit) {
            EXPECT_GT(steps, kDocs / 8 / 2);
          }
        }
      }
    }
  }
}

// What a read holds to order a run counts against its budget: past it the
// read is refused by name, whether it is unlimited or its offset reaches
// deep; one that keeps little (a filter matching nothing, a short page)
// is answered over the same run. The keys an index walk meets count too.
TEST(ReadSteps, WhatAReadHoldsPastItsBudgetIsRefused) {
  Fixture f;
  (void)longRunStore(f, 500);
  f.createIndex("by_kind", "kind");
  // Some 80 of the run's documents beside the keys the walk meets.
  ReadBudgetOf budget(64 << 10);
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {R"({"sort":{"s":-1}})", true},
      {R"({"sort":{"s":1}})", true},
      {R"({"sort":{"s":-1},"offset":300,"limit":10})", true},
      {R"({"filter":{"name":{"$contains":"zz"}},"sort":{"s":-1}})", false},
      {R"({"filter":{"name":{"$contains":"zz"}},"sort":{"s":1}})", false},
      {R"({"sort":{"s":-1},"limit":10})", false},
      {R"({"sort":{"s":1},"offset":5,"limit":10})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = f.query(c.text);
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), Error::ReadBudgetExceeded);
      // A refusal of the request, not a failure of the server.
      EXPECT_EQ(tcp::server::dataErrorCode(got.error()),
                proto::operation::ErrorCode::invalid_request);
      continue;
    }
    ASSERT_TRUE(got) << utils::errorName(got.error());
    if (c.text.find("limit") != std::string::npos) {
      EXPECT_EQ(got->size(), 10u);
    }
  }
  // Keys met: a walk over 500 documents keeps a table of some KiB, so a
  // budget of 1 KiB refuses every index-served read of them, which the
  // default budget answers.
  // What each answers: the documents it counted or found.
  const std::function<utils::Result<uint64_t>(Fixture&)> walks[] = {
      [](Fixture& fx) { return fx.count(R"({"filter":{"kind":1}})"); },
      [](Fixture& fx) -> utils::Result<uint64_t> {
        auto docs = fx.query(R"({"filter":{"kind":1},"limit":1000})");
        if (!docs) return utils::fail(docs.error());
        return docs->size();
      },
      [](Fixture& fx) -> utils::Result<uint64_t> {
        auto docs = fx.query(R"({"filter":{"kind":{"$ne":2}},"sort":{"s":-1}})");
        if (!docs) return utils::fail(docs.error());
        return docs->size();
      },
      [](Fixture& fx) -> utils::Result<uint64_t> {
        auto got = fx.engine().aggregateDocs(
            kStore, R"({"filter":{"kind":1},"aggregate":{"n":{"$count":1}}})");
        if (!got) return utils::fail(got.error());
        return static_cast<uint64_t>(groupCount(*got, "n"));
      },
  };
  for (size_t i = 0; i < std::size(walks); ++i) {
    SCOPED_TRACE(i);
    {
      ReadBudgetOf tiny(1 << 10);
      auto refused = walks[i](f);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), Error::ReadBudgetExceeded);
    }
    auto whole = walks[i](f);
    ASSERT_TRUE(whole) << utils::errorName(whole.error());
    EXPECT_EQ(*whole, 500u);
  }
}

// A writer is let in between the steps of a sorted read over a long run,
// and while the run is ordered: none waits for the whole run. The same
// holds for the read over as many distinct values (an I64 index). Each
// read is held between its steps until the writer has been answered once
// more, so a loaded machine that starves the writer's thread cannot end
// the read first, and inserts are answered all through it. What a step
// count cannot show is how long one step held the lock, so the longest
// insert is judged against the whole read's time: a run read and sorted in
// one hold keeps an insert waiting for about half the read or more, a step
// for a hundredth of it. A quarter is far from both, and the two times
// slow down together on a busy machine, since the read waits for the
// writer.
TEST(ReadSteps, AWriterWaitsForNoMoreThanAStepOfALongRun) {
  constexpr int kDocs = 40000;
  Fixture f(4 << 20, 3'600'000);
  ASSERT_TRUE(f.engine().createStore(kStore, std::nullopt));
  f.createIndex("by_s", "s", proto::operation::FieldType::String);
  f.createIndex("by_n", "n");
  const std::string prefix(300, 'P');
  for (int i = 0; i < kDocs; i += 1000) {
    std::vector<std::string> docs;
    for (int j = i; j < i + 1000; ++j) {
      char number[16];
      std::snprintf(number, sizeof number, "%08d", j * 7919 % kDocs);
      bson::BsonDocument d;
      (void)d.putString("s", prefix + number);
      (void)d.putInt64("n", j * 7919 % kDocs);
      (void)d.putString("name", std::to_string(j));
      docs.push_back(d.release());
    }
    std::vector<std::string_view> views(docs.begin(), docs.end());
    ASSERT_TRUE(f.engine().postBatch(kStore, views));
  }
  f.flush();
  const std::string nothing = R"({"filter":{"name":{"$contains":"zz"}},"sort":{)";
  for (const char* sort :
       {R"("n":-1}})", R"("s":-1}})", R"("s":1},"offset":20000,"limit":10})"}) {
    const std::string text = nothing + sort;
    SCOPED_TRACE(text);
    PacedByWriter paced;
    paced.writerIs(std::this_thread::get_id());
    std::atomic<bool> finished{false};
    std::chrono::steady_clock::duration read_time{};
    std::thread reader([&] {
      const auto start = std::chrono::steady_clock::now();
      auto got = f.query(text);
      read_time = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(got) << (got ? "" : utils::errorName(got.error()));
      finished = true;
    });
    // Inserts answered while the read runs, and the longest of them. The
    // writer's documents sort outside the run, and it pauses between
    // inserts as an application would, so the run does not grow under it;
    // what it adds before the read's place is never read again.
    const std::string outside(300, 'Q');
    int inserts = 0;
    std::chrono::steady_clock::duration longest{};
    while (!finished.load()) {
      const auto before = std::chrono::steady_clock::now();
      f.insert(longPrefixDoc(outside, false, -1));
      longest = std::max(longest, std::chrono::steady_clock::now() - before);
      if (!finished.load()) ++inserts;
      paced.answered();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    paced.stopped();
    reader.join();
    // A read over 40,000 entries takes at least 10 steps, and a waiting
    // writer goes in at the end of the step under way.
    EXPECT_GE(inserts, 5);
    using Ms = std::chrono::milliseconds;
    EXPECT_LT(longest * 4, read_time)
        << "longest insert " << std::chrono::duration_cast<Ms>(longest).count()
        << " ms of a read of " << std::chrono::duration_cast<Ms>(read_time).count() << " ms";
  }
}

}  // namespace
}  // namespace executor_test
