// Start-up and its log, the replication hand-off, reads and scans over the
// memtable and the primary index, and concurrent use.

// Operations are written with designated initializers naming only the
// fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/src/common/keygen.h"
#include "db/tests/engine/engine_util.h"

namespace engine_test {
namespace {

using utils::Error;

// Index of the first line containing `text`, or -1.
int find(const std::vector<std::string>& lines, std::string_view text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// The capture is set up before the engine opens; set up later, it would miss the start-up lines
// that are checked here.
TEST(EngineStartupTest, StepsAreLoggedInOrder) {
  LogCapture log;
  EngineHarness h;
  ASSERT_TRUE(h.open());
  const auto lines = log.lines();
  const std::vector<std::string> expected = {
      "[ INFO][engine] Database directories initialized",
      "[ INFO][catalog] Loaded Catalogue: Stores=",
      "[ INFO][engine] Loading indexes...",
      "[ INFO][engine] Read cache initialized with capacity 1000",
      "[ INFO][engine] Engine initialized",
      "[ WARN][engine] backup_dir is not set in config.yaml - backups will fail unless the caller "
      "passes an explicit path. Set `backup_dir` (preferably on a different disk from base_dir) "
      "for configured backups.",
  };
  // Each text must be found at a later position than the one before. Starting at -1 lets a match
  // at index 0 pass, while a missing text also yields -1 and so fails, as -1 is never greater than
  // `previous`.
  int previous = -1;
  for (const auto& text : expected) {
    const int at = find(lines, text);
    EXPECT_GT(at, previous) << text;
    previous = at;
  }
  // A fresh directory holds no sequences and no secondary indexes, so neither load is reported.
  EXPECT_EQ(find(lines, "sequences from _sequences.dat"), -1);
  EXPECT_EQ(find(lines, "secondary indexes from catalog"), -1);
}

TEST(EngineStartupTest, SecondStartReportsBackupDirSequencesAndNoCache) {
  EngineHarness h([](auto& c) {
    c.backup_dir = "/srv/backups";
    c.cache.capacity = 0;
  });
  ASSERT_TRUE(h.open());
  // Two names are used so that the next start has exactly two sequences to count in its log line.
  ASSERT_TRUE(h.engine().nextSequence("a"));
  ASSERT_TRUE(h.engine().nextSequence("b"));
  ASSERT_TRUE(h.engine().flush());
  h.close();

  // Made after the first run has closed, so the lines searched below belong to the second start
  // alone.
  LogCapture log;
  ASSERT_TRUE(h.open());
  const auto lines = log.lines();
  EXPECT_EQ(h.engine().readCache(), nullptr);
  EXPECT_EQ(find(lines, "Read cache initialized"), -1);
  EXPECT_GT(find(lines, "[ INFO][engine] backup_dir='/srv/backups'"), 0);
  EXPECT_LT(find(lines, "[ INFO][engine] Loaded 2 sequences from _sequences.dat"),
            find(lines, "[ INFO][engine] Engine initialized"));
  EXPECT_EQ(find(lines, "backup_dir is not set"), -1);
}

// Each case moves one configured path beneath a regular file, where no directory can be created,
// and leaves the others usable. The error must then name that one directory.
TEST(EngineStartupTest, DirectoryThatCannotBeMadeStopsStartUp) {
  struct Case {
    const char* what;
    std::function<void(::common::config::Config&, const std::string& blocker)> block;
  };
  const Case cases[] = {
      {"base", [](auto& c, const std::string& b) { c.base_dir = b + "/base"; }},
      {"index", [](auto& c, const std::string& b) { c.paths.index = b + "/idx"; }},
      {"vlog", [](auto& c, const std::string& b) { c.paths.vlog = b + "/logs"; }},
      {"WAL", [](auto& c, const std::string& b) { c.paths.wal = b + "/wals"; }},
  };
  // Every case gets its own temporary directory, so nothing made by an earlier start-up can affect
  // the next one.
  for (const Case& c : cases) {
    orv_test::TempDir dir;
    // A regular file where a directory's parent should be.
    const std::string blocker = dir.file("file");
    orv_test::writeFile(blocker, "x");
    auto config = testConfig(dir.file("data"));
    c.block(config, blocker);

    LogCapture log;
    auto engine = Engine::init(config);
    ASSERT_FALSE(engine) << c.what;
    const auto errors = log.matching("Failed to create");
    // Exactly one error is expected: start-up ends at the first directory that fails instead of
    // trying the rest.
    ASSERT_EQ(errors.size(), 1u) << c.what;
    // `rfind` with position 0 can match only at the very start, so this is a prefix test. For the
    // index case the line must begin with "[ERROR][engine] Failed to create index directory '",
    // followed by the blocker's path and a slash.
    EXPECT_EQ(errors[0].rfind(std::string("[ERROR][engine] Failed to create ") + c.what +
                                  " directory '" + blocker + "/",
                              0),
              0u)
        << errors[0];
    EXPECT_NE(errors[0].find("': error."), std::string::npos);
    EXPECT_EQ(log.matching("Database directories initialized").size(), 0u);
  }
}

TEST(EngineStartupTest, FailedReplayStopsStartUp) {
  EngineHarness h;
  ASSERT_TRUE(h.open());
  // This leaves a change for the replay to restore; the unclean close that follows keeps it in the
  // log.
  ASSERT_TRUE(h.engine().nextSequence("s"));
  h.close(/*clean=*/false);
  // The replay must write the sequences file before its checkpoint; a
  // directory in the way of its temporary file makes that fail.
  std::filesystem::create_directory(h.dir() + "/_sequences.dat.tmp");

  LogCapture log;
  auto opened = h.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Error::WalReplayFailed);
  EXPECT_EQ(log.matching("[ERROR][db] Error during WAL replay: error.").size(), 1u);
  EXPECT_EQ(log.matching("Engine initialized").size(), 0u);

  std::filesystem::remove(h.dir() + "/_sequences.dat.tmp");
  ASSERT_TRUE(h.open());
  // The value 1 was handed out before the stop, so 2 shows that the failed start neither lost that
  // change nor counted it twice.
  EXPECT_EQ(h.engine().nextSequence("s"), 2);
}

TEST(EngineReplicationTest, ChangesAreHandedOverInLogOrder) {
  struct Shipped {
    Key key;
    std::string ns;
    uint64_t lsn;
    std::string data;
    engine::engine::ShipKind kind;
  };
  // Declared before the harness, and so destroyed after it: the callback holds a reference to this
  // vector, which must stay valid for as long as the engine may call it.
  std::vector<Shipped> shipped;
  EngineHarness h;
  ASSERT_TRUE(h.open([&](const engine::engine::ShipRecord& r) {
    // Namespace and data are copied into strings owned by the entry, so the checks below don't
    // depend on the record once the callback has returned.
    shipped.push_back({r.doc_id, std::string(r.store_ns), r.lsn, std::string(r.data), r.op_kind});
  }));
  ASSERT_TRUE(h.engine().hasReplication());

  const Key a = h.insert("rep", doc(1));
  ASSERT_TRUE(h.send(op::Update{.store_ns = "rep", .id = a, .payload = doc(2)}));
  ASSERT_TRUE(h.send(op::Delete{.store_ns = "rep", .id = a}));
  ASSERT_TRUE(h.engine().postLocal("rep", doc(3)));  // the server's own: not shipped
  ASSERT_TRUE(h.engine().nextSequence("s"));         // sequences: not shipped
  const std::string d4 = doc(4), d5 = doc(5);
  ASSERT_TRUE(h.send(op::BatchInsert{.store_ns = "rep", .values = {d4, d5}}));
  ASSERT_TRUE(h.send(op::Flush{}));

  // The store, created by the first insert, is shipped before it.
  ASSERT_EQ(shipped.size(), 7u);
  EXPECT_EQ(shipped[0].kind, engine::engine::ShipKind::create_store);
  EXPECT_EQ(shipped[0].ns, "rep");
  // For a store's creation the key field carries the store id, not a document key.
  EXPECT_EQ(shipped[0].key, *h.engine().storeIdOf("rep"));
  // With the creation removed, index i lines up with the tables below: insert, update, delete, the
  // two inserts of the batch, then the flush marker.
  shipped.erase(shipped.begin());
  using enum engine::engine::ShipKind;
  const engine::engine::ShipKind kinds[] = {insert, update, del, insert, insert, flush_marker};
  const std::string datas[] = {doc(1), doc(2), "", d4, d5, ""};
  for (size_t i = 0; i < shipped.size(); ++i) {
    EXPECT_EQ(shipped[i].kind, kinds[i]) << i;
    EXPECT_EQ(shipped[i].data, datas[i]) << i;
    // Entries 0 to 4 are document changes and must have strictly rising log positions. The marker
    // at 5 is left out because it may share the position of the change before it.
    if (i < 5) {
      EXPECT_EQ(shipped[i].ns, "rep");
      if (i > 0) {
        EXPECT_GT(shipped[i].lsn, shipped[i - 1].lsn);
      }
    }
  }
  EXPECT_EQ(shipped[0].key, a);
  // The flush marker carries the log's newest position (no change of its
  // own), so a restarted node knows how far its replication log reached.
  EXPECT_GE(shipped[5].lsn, shipped[4].lsn);
  EXPECT_EQ(shipped[5].key, 0u);
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.open()); }

  // The check is an EXPECT because gtest's ASSERT macros can't be used in a function that returns
  // a value. A failed request is recorded and gives an empty list.
  std::vector<Key> scan(std::optional<Key> start, uint32_t limit, uint32_t skip) {
    auto r = h_.send(op::Scan{.store_ns = "docs", .start_key = start, .limit = limit, .skip = skip});
    EXPECT_TRUE(r);
    return r ? EngineHarness::replyKeys(*r) : std::vector<Key>{};
  }
  // Keys come back in insertion order. The tests compare this list directly with scan results, so
  // they rely on later inserts getting greater keys.
  std::vector<Key> insertN(int n) {
    std::vector<Key> keys;
    for (int i = 0; i < n; ++i) keys.push_back(h_.insert("docs", doc(i)));
    return keys;
  }

  EngineHarness h_;
};

TEST_F(ScanTest, SkipAndLimitCountDocuments) {
  const auto keys = insertN(5);
  // A limit of 0 means no documents, not an unlimited scan.
  EXPECT_TRUE(scan(std::nullopt, 0, 0).empty());
  EXPECT_EQ(scan(std::nullopt, 3, 2), std::vector<Key>(keys.begin() + 2, keys.end()));
  // The start key is part of the result: from keys[1] with limit 2 come keys[1] and keys[2].
  EXPECT_EQ(scan(keys[1], 2, 0), std::vector<Key>(keys.begin() + 1, keys.begin() + 3));
  EXPECT_TRUE(scan(std::nullopt, 10, 5).empty());
}

TEST_F(ScanTest, MemtableAndIndexMergeWithTheNewestVersionWinning) {
  auto keys = insertN(6);
  // This moves the six documents into the primary index, so the writes that follow leave newer
  // versions of some of them in the memtable.
  ASSERT_TRUE(h_.engine().flush());
  // Newer versions in the memtable: one update, one delete, one new key.
  ASSERT_TRUE(h_.send(op::Update{.store_ns = "docs", .id = keys[1], .payload = doc(100)}));
  ASSERT_TRUE(h_.send(op::Delete{.store_ns = "docs", .id = keys[2]}));
  keys.push_back(h_.insert("docs", doc(6)));

  auto r = h_.send(op::Scan{.store_ns = "docs", .limit = 4});
  ASSERT_TRUE(r);
  // The deleted key takes no place: the window still holds four documents.
  EXPECT_EQ(EngineHarness::replyKeys(*r),
            (std::vector<Key>{keys[0], keys[1], keys[3], keys[4]}));
  // The reply must hold the new body of keys[1] and not the old one. Both searches leave out the
  // first four bytes of the document.
  EXPECT_NE(r->data()->find(doc(100).substr(4)), std::string::npos);
  EXPECT_EQ(r->data()->find(doc(1).substr(4)), std::string::npos);
  EXPECT_EQ(scan(std::nullopt, 100, 0),
            (std::vector<Key>{keys[0], keys[1], keys[3], keys[4], keys[5], keys[6]}));

  // Range reads the memtable too.
  auto range = h_.send(op::Range{.store_ns = "docs", .start_key = keys[1], .end_key = keys[6]});
  // Both ends of the range are included. keys[6] was inserted after the flush, and the deleted
  // keys[2] must not appear.
  ASSERT_TRUE(range);
  EXPECT_EQ(EngineHarness::replyKeys(*range),
            (std::vector<Key>{keys[1], keys[3], keys[4], keys[5], keys[6]}));
}

TEST_F(ScanTest, StoredDocumentsAreFoundAfterRestartAndAutomaticFlushes) {
  // 1 KiB documents: the 64 KiB memtable flushes by itself several times.
  std::vector<Key> keys;
  for (int i = 0; i < 300; ++i) keys.push_back(h_.insert("docs", doc(i, 1000)));
  EXPECT_EQ(scan(std::nullopt, 1000, 0), keys);

  // Unclean stop: the tail is only in the log; clean stop: all flushed.
  for (bool clean : {false, true}) {
    h_.close(clean);
    ASSERT_TRUE(h_.open());
    EXPECT_EQ(scan(std::nullopt, 1000, 0), keys) << "clean=" << clean;
    // Scanning starts at keys[250] and skips ten documents, so the result begins at keys[260] and
    // holds the last 40 keys.
    EXPECT_EQ(scan(keys[250], 1000, 10), std::vector<Key>(keys.begin() + 260, keys.end()));
  }
}

TEST_F(ScanTest, RangeAnswersAtMostTheHundredSmallestKeys) {
  const auto keys = insertN(130);
  ASSERT_TRUE(h_.engine().flush());
  auto r = h_.send(op::Range{.store_ns = "docs", .start_key = keys[5], .end_key = keys[129]});
  ASSERT_TRUE(r);
  // keys[5] to keys[129] are 125 documents, but the answer stops after 100, at keys[104]; the end
  // iterator, begin() + 105, is exclusive.
  EXPECT_EQ(EngineHarness::replyKeys(*r), std::vector<Key>(keys.begin() + 5, keys.begin() + 105));
}

// Three writers run against a scanning reader and a flushing thread. The threads count their
// failures, and the main thread judges the count and the stored data after joining them all. The
// small memtable makes flushes more frequent.
TEST(EngineConcurrencyTest, WritersReadersScansAndFlushesTogether) {
  EngineHarness h([](auto& c) { c.buffers.memtable = 16 * 1024; });
  ASSERT_TRUE(h.open());
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 150;
  std::atomic<bool> done{false};
  // Sized up front with one list per writer, so each thread appends to its own list without a lock
  // and the outer vector never changes size.
  std::vector<std::vector<Key>> written(kWriters);
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop goes on changing it after the thread has started.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        auto k = h.engine().post("conc", doc(w * 1000 + i, 200), true);
        if (!k) {
          ++failures;
          continue;
        }
        written[w].push_back(*k);
        // Every tenth document is overwritten under the same key, which gives 15 replacements per
        // writer for the final check.
        if (i % 10 == 0 && !h.engine().put("conc", *k, doc(-i, 50))) ++failures;
        if (!h.engine().nextSequence("conc")) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      auto id = h.engine().storeIdOf("conc");
      // The store doesn't exist until the first post creates it, so a failed lookup here means
      // trying again, not a failure.
      if (!id) continue;
      const auto range = ::common::keygen::KeyGen::storeKeyRange(*id);
      auto docs = h.engine().scanDocs(range.min, range.max, 50, 0);
      if (!docs) ++failures;
      for (size_t i = 1; docs && i < docs->size(); ++i) {
        // Keys must rise strictly, so this catches a document listed twice as well as one out of
        // order.
        if ((*docs)[i - 1].key >= (*docs)[i].key) ++failures;
      }
      // Nothing is deleted in this test, so a key that a scan has returned must still be readable.
      if (docs && !docs->empty() && !h.engine().get(docs->front().key)) ++failures;
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      if (!h.engine().flush()) ++failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Writers occupy the first three slots and are joined first. `done` is set only then, so the
  // reader and the flusher run until the last write; joining those two before setting it would
  // never return.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(failures.load(), 0);
  // Each of the 450 posts took one sequence value; two writers given the same number would leave
  // the total lower.
  EXPECT_EQ(h.engine().sequenceValue("conc"), kWriters * kPerWriter);
  const auto range = ::common::keygen::KeyGen::storeKeyRange(*h.engine().storeIdOf("conc"));
  auto all = h.engine().scanDocs(range.min, range.max, 100000, 0);
  ASSERT_TRUE(all);
  // The 45 overwrites replace documents and add none, so the scan must find 450, not 495.
  EXPECT_EQ(all->size(), static_cast<size_t>(kWriters * kPerWriter));
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_EQ(written[w].size(), static_cast<size_t>(kPerWriter));
    for (int i = 0; i < kPerWriter; ++i) {
      auto d = h.engine().get(written[w][i]);
      ASSERT_TRUE(d);
      // Values identify writer and position: item 7 of writer 2 is doc(2007, 200), while its item
      // 10 was overwritten with doc(-10, 50).
      EXPECT_EQ(*d, i % 10 == 0 ? doc(-i, 50) : doc(w * 1000 + i, 200));
    }
  }
}

}  // namespace
}  // namespace engine_test
