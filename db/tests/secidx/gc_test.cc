/*
 * Collects garbage from a value log full of deleted and replaced entries, then checks the
 * rewritten log, the rewritten primary index and the documents read through both. populate fills a
 * store and returns its live documents, the model that later reads are compared with. A step hook
 * kills or fails a collection at a named point. Where that leaves files half switched,
 * finishInterruptedCollection has to settle them before a store is opened on them again. The
 * marker file divides the outcomes: before it the old files stay in use, from it on the new ones
 * win.
 */
#include "db/src/storage/gc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "db/src/storage/key_util.h"
#include "db/tests/secidx/secidx_util.h"
#include "db/tests/wal/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using storage::db::testing::docKey;
using secidx_test::MiniStore;
using secidx_test::paddedDoc;
using storage::gc::Collector;
using storage::gc::finishInterruptedCollection;
using utils::Error;
using u128 = utils::coding::u128;

// logPath, expectNoLeftovers and some paths in the tests spell this id as a literal 3, so they
// have to change together.
constexpr uint16_t kLog = 3;
constexpr int64_t kGcNow = 1750000000000;

// Names the step hook is called with. Each must really be reached, or the kill test sees its child
// exit normally and fails. Only 'shadow-built' comes before the marker, which is why the tests
// treat it apart.
const char* const kSteps[] = {"shadow-built",  "marker-written", "vlog-saved",    "index-saved",
                              "vlog-switched", "index-switched", "marker-removed"};

class GcTest : public ::testing::Test {
 protected:
  // The hook outlives the test that sets it, and a failed ASSERT returns early, so it is cleared
  // here for the next test.
  ~GcTest() override { storage::gc::setStepHookForTesting({}); }

  std::string base() const { return dir_.file("db"); }
  storage::gc::Settings settings() const {
    storage::gc::Settings s;
    s.vlog_dir = base() + "/logs";
    s.index_dir = base() + "/indexes";
    s.primary_pool_size = 64;
    s.vlog_block_size = 1 << 16;
    s.vlog_max_file_size = 1 << 30;
    // A fixed clock lets the header's last_gc_ts be compared exactly.
    s.now_ms = [] { return kGcNow; };
    return s;
  }
  std::string logPath() const { return base() + "/logs/3.vlog"; }

  // 300 documents in log 3 and 40 in log 4; half of log 3 deleted and ten
  // of the rest updated. Returns the live documents.
  std::map<u128, std::string> populate(MiniStore& store) {
    // One counter runs through both logs and the updates, so a replacing entry has a higher lsn
    // than the one it replaces.
    uint64_t lsn = 1;
    for (uint64_t n = 0; n < 300; ++n) store.put(docKey(101, n, kLog), paddedDoc(n, 50), lsn++);
    for (uint64_t n = 0; n < 40; ++n) store.put(docKey(102, n, 4), paddedDoc(n, 10), lsn++);
    store.flush();
    for (uint64_t n = 0; n < 300; n += 2) store.erase(docKey(101, n, kLog));
    // Odd numbers only: the even ones were just erased, and update needs a key that is still in
    // the index. 1, 3 and so on to 19 make ten.
    for (uint64_t n = 1; n < 20; n += 2) {
      store.update(docKey(101, n, kLog), paddedDoc(n + 1000, 60), lsn++);
    }
    store.flush();
    return store.readAll();
  }

  bool exists(const std::string& rel) const { return fs::exists(base() + "/" + rel); }
  // Holds after a completed switch-over and also after a collection given up before its marker,
  // whichever set of files stayed in use.
  void expectNoLeftovers() {
    EXPECT_FALSE(exists("logs/gc_3.vlog"));
    EXPECT_FALSE(exists("indexes/gc_primary.idx"));
    EXPECT_FALSE(exists("indexes/gc_switch"));
    EXPECT_FALSE(exists("indexes/gc_switch.tmp"));
  }

  orv_test::TempDir dir_;
};

TEST_F(GcTest, HalfDeletedLogShrinksAndKeepsEveryDocument) {
  MiniStore store(base());
  const auto live = populate(store);
  // 300 documents less 150 erased leaves 150 in log 3, and the 40 of log 4 make 190; updates
  // change no count.
  ASSERT_EQ(live.size(), 190u);
  // populate ended with a flush, so the bytes read here can be compared with the copies kept under
  // 'collected'.
  const std::string old_bytes = orv_test::readFile(logPath());
  const std::string old_index = orv_test::readFile(base() + "/indexes/primary.idx");

  secidx_test::LogCapture log;
  Collector collector(settings(), store.metrics());
  // The slot is passed rather than the log in it. The checks below go through store.vlog again,
  // which finds whatever log the slot holds after the switch.
  auto r = collector.collect(kLog, store.primary(), store.vlogSlot(kLog));
  ASSERT_TRUE(r.has_value()) << utils::errorName(r.error());
  EXPECT_EQ(r->live_entries, 150u);
  EXPECT_EQ(r->dropped_keys, 0u);
  EXPECT_EQ(r->bytes_before, old_bytes.size());
  EXPECT_EQ(r->bytes_after, fs::file_size(logPath()));
  // Half the documents survive, so about half the bytes should; 60 percent leaves room for the ten
  // updated values, which are longer.
  EXPECT_LT(r->bytes_after, old_bytes.size() * 6 / 10);
  EXPECT_NE(log.text().find("[ INFO][db] GC complete for vlog 3: 150 live entries - vlog and "
                            "primary index switched over"),
            std::string::npos);

  const storage::vlog::Header& h = store.vlog(kLog).header();
  EXPECT_EQ(h.id, kLog);
  EXPECT_EQ(h.count, 150u);
  EXPECT_EQ(h.deleted, 0u);
  EXPECT_EQ(h.dead_bytes, 0u);
  // The file header takes 63 bytes and the first entry starts right behind it, so the totals count
  // entries alone.
  EXPECT_EQ(h.total_bytes, r->bytes_after - 63);
  EXPECT_EQ(h.live_bytes, h.total_bytes);
  EXPECT_EQ(h.last_gc_ts, kGcNow);
  EXPECT_EQ(store.readAll(), live);

  // The replaced files are kept; nothing of the switch-over is left.
  EXPECT_EQ(orv_test::readFile(base() + "/logs/collected/3.vlog"), old_bytes);
  EXPECT_EQ(orv_test::readFile(base() + "/indexes/collected/primary.idx"), old_index);
  expectNoLeftovers();

  // The rewritten log holds the entries in key order.
  u128 previous = 0;
  // Steps from entry to entry by size, so a gap or stray bytes between them would make a read or a
  // key check fail. The strict comparison also rules out a key stored twice.
  for (uint64_t offset = 63; offset < r->bytes_after;) {
    auto e = store.vlog(kLog).get(offset);
    ASSERT_TRUE(e.has_value());
    EXPECT_GT(e->key, previous);
    EXPECT_FALSE(e->tombstone);
    previous = e->key;
    offset += e->size();
  }

  // Reading again through new objects shows that the files on disk are right, not just the open
  // state.
  store.close();
  MiniStore reopened(base());
  EXPECT_EQ(reopened.readAll(), live);
}

TEST_F(GcTest, EmptiedLogBecomesAHeader) {
  MiniStore store(base());
  for (uint64_t n = 0; n < 10; ++n) store.put(docKey(101, n, kLog), paddedDoc(n, 5), n + 1);
  store.flush();
  for (uint64_t n = 0; n < 10; ++n) store.erase(docKey(101, n, kLog));
  store.flush();
  Collector collector(settings(), store.metrics());
  auto r = collector.collect(kLog, store.primary(), store.vlogSlot(kLog));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->live_entries, 0u);
  EXPECT_EQ(fs::file_size(logPath()), 63u);
  EXPECT_EQ(store.vlog(kLog).header().count, 0u);
  EXPECT_TRUE(store.readAll().empty());
}

// A key whose entry is damaged is not carried over with its old offset,
// which would point at another key's entry in the rewritten file.
TEST_F(GcTest, UnreadableEntryLosesItsKeyNotAnotherOne) {
  MiniStore store(base());
  const auto live = populate(store);
  // Number 5 is among the updated documents, so the offset found is that of its replacing entry.
  const u128 damaged = docKey(101, 5, kLog);
  auto offset = store.primary().search(damaged);
  // The outer result tells whether the search worked, the inner one whether the key was found.
  ASSERT_TRUE(offset.has_value() && offset->has_value());
  store.close();
  {
    std::string bytes = orv_test::readFile(logPath());
    bytes[**offset + 40] ^= 0x55;  // inside the value
    orv_test::writeFile(logPath(), bytes);
  }
  MiniStore reopened(base());
  secidx_test::LogCapture log;
  Collector collector(settings(), reopened.metrics());
  auto r = collector.collect(kLog, reopened.primary(), reopened.vlogSlot(kLog));
  ASSERT_TRUE(r.has_value()) << utils::errorName(r.error());
  EXPECT_EQ(r->dropped_keys, 1u);
  EXPECT_EQ(r->live_entries, 149u);
  EXPECT_NE(log.text().find("dropping key " + storage::key_util::toDecimal(damaged)),
            std::string::npos);
  // Just the damaged key may go: 149 documents of log 3 and the 40 of log 4 must still read back
  // unchanged.
  auto expected = live;
  expected.erase(damaged);
  EXPECT_EQ(reopened.readAll(), expected);
  EXPECT_FALSE(reopened.primary().search(damaged)->has_value());
}

// A process killed at any step of a collection leaves files that the next
// start turns into a store holding every document.
TEST_F(GcTest, KilledAtEveryStepStillOpensWithEveryDocument) {
  for (const char* kill_at : kSteps) {
    SCOPED_TRACE(kill_at);
    fs::remove_all(base());
    std::map<u128, std::string> live;
    std::string old_bytes;
    {
      MiniStore store(base());
      live = populate(store);
      // Closed before the fork, so the child opens the files itself and shares no open store with
      // the parent.
      store.close();
      old_bytes = orv_test::readFile(logPath());
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      MiniStore store(base());
      storage::gc::setStepHookForTesting([kill_at](std::string_view s) {
        // SIGKILL ends the child without destructors or flushes, so the files stay just as this
        // step left them. Returning false lets the other steps go on.
        if (s == kill_at) ::raise(SIGKILL);
        return false;
      });
      Collector collector(settings(), store.metrics());
      (void)collector.collect(kLog, store.primary(), store.vlogSlot(kLog));
      ::_exit(3);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto finished = finishInterruptedCollection(base() + "/logs", base() + "/indexes");
    ASSERT_TRUE(finished.has_value()) << utils::errorName(finished.error());
    // Killed at 'shadow-built', the old log stays and nothing is finished. At 'index-saved' the
    // start-up call completes the switch and returns true. At 'marker-removed' the new files are
    // in place already, so it returns false.
    const bool switched = std::string_view(kill_at) != "shadow-built";
    EXPECT_EQ(*finished, switched && std::string_view(kill_at) != "marker-removed");
    expectNoLeftovers();
    if (switched) {
      EXPECT_LT(fs::file_size(logPath()), old_bytes.size());
      EXPECT_EQ(orv_test::readFile(base() + "/logs/collected/3.vlog"), old_bytes);
    } else {
      EXPECT_EQ(orv_test::readFile(logPath()), old_bytes);
    }
    MiniStore reopened(base());
    EXPECT_EQ(reopened.readAll(), live);
  }
}

// A step that fails in process: before the switch-over the old files stay
// in use and a later collection works; once it has begun, the next start
// completes it.
TEST_F(GcTest, FailedStepLeavesAUsableOrFinishableStore) {
  for (const char* fail_at : kSteps) {
    SCOPED_TRACE(fail_at);
    fs::remove_all(base());
    MiniStore store(base());
    const auto live = populate(store);
    // Returning true makes the collection fail at that step with IoError, while the process and
    // its open store live on.
    storage::gc::setStepHookForTesting([fail_at](std::string_view s) { return s == fail_at; });
    Collector collector(settings(), store.metrics());
    auto r = collector.collect(kLog, store.primary(), store.vlogSlot(kLog));
    // Cleared at once, as the retry below has to get past the same step.
    storage::gc::setStepHookForTesting({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::IoError);
    // Reads through the open objects stay right either way.
    EXPECT_EQ(store.readAll(), live);
    if (std::string_view(fail_at) == "shadow-built") {
      EXPECT_FALSE(collector.switchPending());
      expectNoLeftovers();
      auto again = collector.collect(kLog, store.primary(), store.vlogSlot(kLog));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(store.readAll(), live);
      continue;
    }
    // From the marker on, the collector reports the switch as pending, and the store is closed
    // before the files are moved under it.
    EXPECT_TRUE(collector.switchPending());
    store.close();
    ASSERT_TRUE(finishInterruptedCollection(base() + "/logs", base() + "/indexes").has_value());
    expectNoLeftovers();
    MiniStore reopened(base());
    EXPECT_EQ(reopened.readAll(), live);
    EXPECT_EQ(reopened.vlog(kLog).header().count, 150u);
  }
}

TEST_F(GcTest, StartUpWithoutMarkerRemovesStaleShadows) {
  fs::create_directories(base() + "/logs");
  fs::create_directories(base() + "/indexes");
  orv_test::writeFile(base() + "/logs/gc_3.vlog", "partial");
  // The name has no log number after 'gc_', so it does not count as a shadow and must survive.
  orv_test::writeFile(base() + "/logs/gc_x.vlog", "not ours");
  orv_test::writeFile(base() + "/indexes/gc_primary.idx", "partial");
  auto r = finishInterruptedCollection(base() + "/logs", base() + "/indexes");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  expectNoLeftovers();
  EXPECT_TRUE(exists("logs/gc_x.vlog"));

  // A marker that does not parse is reported as an error instead of being taken for log 3.
  orv_test::writeFile(base() + "/indexes/gc_switch", "3x\n");
  EXPECT_EQ(finishInterruptedCollection(base() + "/logs", base() + "/indexes").error(),
            Error::InvalidData);
}

}  // namespace
