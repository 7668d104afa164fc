// 16 writers and 16 readers on one engine for a bounded time, checked
// against a model. Each writer owns its keys and records, per key, the
// version it last had acknowledged and the one it has in flight, so that a
// reader can tell exactly which answers are allowed at any moment. A tiny
// memtable makes the flush task drain, retire and checkpoint all the time
// while writers group-commit and readers read by key, walk the primary
// index and query a secondary index. At the end every acknowledged write
// must read back, before and after a restart. Built into the program that
// runs under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/src/common/keygen.h"
#include "db/src/engine/engine.h"
#include "db/tests/db/db_test_util.h"
#include "lib/bson/document.h"
#include "lib/utils/log.h"

namespace engine::engine::testing {
namespace {

using Key = ::common::common::Key;

constexpr int kWriters = 16;
constexpr int kReaders = 16;
constexpr int kDeleted = -1;
constexpr std::string_view kStore = "stress";

// A writer's keys: the version last acknowledged, the newest issued
// (kDeleted for a delete) and the highest version ever issued. A version
// becomes acknowledged when the engine's call returns success; until then
// readers may see either. A read that overlaps an update and then a delete
// may answer the update's version, so the highest issued bounds a read.
struct KeyState {
  int acked = 0;
  int issued = 0;
  int top = 0;
};

struct WriterModel {
  std::mutex mutex;
  std::vector<Key> keys;  // in insertion order; deleted keys stay
  std::map<Key, KeyState> state;
};

std::string makeDoc(int writer, int version, size_t pad) {
  bson::BsonDocument d;
  (void)d.putInt32("w", writer);
  (void)d.putInt32("v", version);
  (void)d.putString("pad", std::string(pad, static_cast<char>('a' + version % 26)));
  return d.release();
}

struct Parsed {
  int writer = -1;
  int version = -1;
  bool padOk = false;
};

Parsed parse(std::string_view bytes) {
  Parsed p;
  auto doc = bson::BsonDocument::init(bytes);
  if (!doc) return p;
  auto w = doc->getInt32("w");
  auto v = doc->getInt32("v");
  auto pad = doc->getString("pad");
  if (!w || !*w || !v || !*v || !pad || !*pad) return p;
  p.writer = **w;
  p.version = **v;
  p.padOk = (*pad)->find_first_not_of(static_cast<char>('a' + p.version % 26)) ==
            std::string_view::npos;
  return p;
}

class EngineStressTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(EngineStressTest, EveryAcknowledgedWriteIsReadBack) {
  utils::log::setMinLevel(utils::log::Level::error);
  storage::db::testing::TempDir dir;
  auto config = storage::db::testing::smallConfig(dir.path());
  config.durability.flush_interval_in_ms = GetParam();
  // A few dozen documents fill the memtable: flushes never stop.
  config.buffers.memtable = 32 * 1024;
  config.cache.enabled = true;
  config.cache.capacity = 64;

  auto opened = Engine::init(config);
  ASSERT_TRUE(opened) << utils::errorName(opened.error());
  std::unique_ptr<Engine> engine = std::move(*opened);
  ASSERT_TRUE(engine->createStore(kStore, std::nullopt));
  ASSERT_TRUE(engine->createIndex("stress.by_w", "w", proto::operation::FieldType::I32));
  const uint16_t store_id = *engine->storeIdOf(kStore);

  std::vector<WriterModel> models(kWriters);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<uint64_t> writes{0}, reads{0}, queries{0};
  auto failed = [&](const std::string& what) {
    if (failures.fetch_add(1) < 10) ADD_FAILURE() << what;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(1000 + w);
      WriterModel& m = models[w];
      while (!stop.load()) {
        const uint32_t pick = rng() % 10;
        std::optional<Key> target;
        int version = 0;
        {
          std::lock_guard lock(m.mutex);
          if (pick >= 5 && !m.keys.empty()) {
            const Key k = m.keys[rng() % m.keys.size()];
            if (m.state[k].acked != kDeleted) {
              target = k;
              KeyState& s = m.state[k];
              version = pick == 9 ? kDeleted : s.acked + 1;
              s.issued = version;
              s.top = std::max(s.top, version);
            }
          }
        }
        if (!target) {
          auto key = engine->post(kStore, makeDoc(w, 1, rng() % 300), false);
          if (!key) {
            failed("insert failed");
            continue;
          }
          std::lock_guard lock(m.mutex);
          m.keys.push_back(*key);
          m.state[*key] = KeyState{1, 1, 1};
        } else if (version == kDeleted) {
          if (!engine->del(kStore, *target)) failed("delete failed");
          std::lock_guard lock(m.mutex);
          m.state[*target].acked = kDeleted;
        } else {
          if (!engine->put(kStore, *target, makeDoc(w, version, rng() % 300))) {
            failed("update failed");
          }
          std::lock_guard lock(m.mutex);
          m.state[*target].acked = version;
        }
        writes.fetch_add(1);
      }
    });
  }

  // Whether a read of `key` owned by writer `w` could answer `got`, given
  // the acknowledged version before the read.
  auto checkRead = [&](int w, Key key, int acked_before,
                       const utils::Result<std::string>& got) -> std::optional<std::string> {
    WriterModel& m = models[w];
    std::lock_guard lock(m.mutex);
    const KeyState now = m.state[key];
    if (!got) {
      if (got.error() != utils::Error::NotFound) return "read error";
      if (acked_before != kDeleted && now.issued != kDeleted) return "acknowledged key not found";
      return std::nullopt;
    }
    const Parsed p = parse(*got);
    if (p.writer != w || !p.padOk) return "damaged document";
    if (acked_before == kDeleted) return "deleted key found";
    const int newest = now.top;
    if (p.version < acked_before || p.version > std::max(newest, acked_before)) {
      return "version " + std::to_string(p.version) + " outside [" +
             std::to_string(acked_before) + ", " + std::to_string(newest) + "]";
    }
    return std::nullopt;
  };

  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(2000 + r);
      while (!stop.load()) {
        const int w = static_cast<int>(rng() % kWriters);
        WriterModel& m = models[w];
        const uint32_t pick = rng() % 20;
        if (pick == 0) {
          // The writer's live acknowledged keys must all be in the index's
          // answer, unless a delete was issued meanwhile.
          std::map<Key, int> live_before;
          {
            std::lock_guard lock(m.mutex);
            for (const auto& [k, s] : m.state) {
              if (s.acked != kDeleted) live_before[k] = s.acked;
            }
          }
          auto found = engine->queryDocs(
              kStore, R"({"filter":{"w":{"$eq":)" + std::to_string(w) + R"(}},"limit":100000})");
          queries.fetch_add(1);
          if (!found) {
            failed("query failed");
            continue;
          }
          std::map<Key, std::string> answer;
          for (auto& e : *found) answer[e.key] = std::move(e.value);
          for (const auto& [k, acked] : live_before) {
            auto it = answer.find(k);
            utils::Result<std::string> got =
                it == answer.end() ? utils::Result<std::string>(utils::fail(utils::Error::NotFound))
                                   : utils::Result<std::string>(it->second);
            if (auto bad = checkRead(w, k, acked, got)) failed("query: " + *bad);
          }
          continue;
        }
        if (pick == 1) {
          // A walk of the store's key range through memtable and index.
          const auto range = ::common::keygen::KeyGen::storeKeyRange(store_id);
          auto docs = engine->scanDocs(range.min, range.max, 50, 0);
          if (!docs) failed("scan failed");
          for (const auto& e : docs ? *docs : std::vector<DocEntry>{}) {
            const Parsed p = parse(e.value);
            if (p.writer < 0 || p.writer >= kWriters || !p.padOk) failed("scan: damaged document");
          }
          continue;
        }
        Key key;
        int acked;
        {
          std::lock_guard lock(m.mutex);
          if (m.keys.empty()) continue;
          key = m.keys[rng() % m.keys.size()];
          acked = m.state[key].acked;
        }
        auto got = engine->get(key);
        reads.fetch_add(1);
        if (auto bad = checkRead(w, key, acked, got)) failed("get: " + *bad);
      }
    });
  }

  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(writes.load(), uint64_t{kWriters});
  EXPECT_GT(reads.load(), uint64_t{kReaders});

  // Every acknowledged write, now and after a restart (without the final
  // flush: the log brings back what the store had not written).
  auto verifyAll = [&](Engine& e, const char* when) {
    int bad = 0;
    for (int w = 0; w < kWriters; ++w) {
      for (const auto& [k, s] : models[w].state) {
        auto got = e.get(k);
        const bool ok = s.acked == kDeleted
                            ? !got && got.error() == utils::Error::NotFound
                            : got && parse(*got).version == s.acked && parse(*got).writer == w;
        if (!ok && bad++ < 5) ADD_FAILURE() << when << ": writer " << w << " version " << s.acked;
      }
    }
    return bad;
  };
  EXPECT_EQ(verifyAll(*engine, "before restart"), 0);
  engine.reset();
  auto reopened = Engine::init(config);
  ASSERT_TRUE(reopened) << utils::errorName(reopened.error());
  EXPECT_EQ(verifyAll(**reopened, "after restart"), 0);
  std::printf("writes=%llu reads=%llu queries=%llu\n",
              static_cast<unsigned long long>(writes.load()),
              static_cast<unsigned long long>(reads.load()),
              static_cast<unsigned long long>(queries.load()));
  EXPECT_TRUE((*reopened)->shutdown());
}

// Every write synced before its reply, and writes synced in groups.
INSTANTIATE_TEST_SUITE_P(FlushIntervals, EngineStressTest, ::testing::Values(0, 20));

}  // namespace
}  // namespace engine::engine::testing
