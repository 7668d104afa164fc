#include "db/src/memtable/memtable.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using common::common::Entry;
using common::common::Key;
using common::common::OpKind;
using memtable::memtable::MemTable;
using memtable::skiplist::SkipList;

constexpr Key kTop = static_cast<Key>(1) << 127;

struct ModelEntry {
  uint64_t lsn;
  std::string value;
  OpKind kind;
};
using ModelList = std::map<Key, ModelEntry>;

// A memtable as plain maps: the active list, then the frozen ones oldest
// first, each with its accounted size.
struct Model {
  explicit Model(uint64_t threshold) : threshold(threshold) {}

  // Returns whether the post froze the active list.
  bool post(const Entry& e) {
    bool switched = false;
    if (active_size >= threshold) {
      frozen.push_back(active);
      active.clear();
      active_size = 0;
      switched = true;
    }
    auto [it, inserted] = active.insert_or_assign(e.key, ModelEntry{e.lsn, std::string(e.value), e.kind});
    active_size += e.value.size() + (inserted ? 153 : 0);
    return switched;
  }

  const ModelEntry* newest(Key k) const {
    if (auto it = active.find(k); it != active.end()) return &it->second;
    for (auto l = frozen.rbegin(); l != frozen.rend(); ++l) {
      if (auto it = l->find(k); it != l->end()) return &it->second;
    }
    return nullptr;
  }

  uint64_t threshold;
  ModelList active;
  uint64_t active_size = 0;
  std::deque<ModelList> frozen;
};

void expectListMatches(const SkipList& list, const ModelList& model, std::mt19937_64& rng,
                       const std::string& where) {
  ASSERT_EQ(list.count(), model.size()) << where;
  auto it = list.iterator();
  for (const auto& [k, m] : model) {
    const Entry* e = it.next();
    ASSERT_NE(e, nullptr) << where;
    ASSERT_TRUE(e->key == k) << where;
    ASSERT_EQ(e->lsn, m.lsn) << where;
    ASSERT_EQ(e->value, m.value) << where;
    ASSERT_EQ(e->kind, m.kind) << where;
  }
  ASSERT_EQ(it.next(), nullptr) << where;

  // Seeks at present keys, between keys, below and above everything.
  for (int i = 0; i < 4; ++i) {
    Key probe = static_cast<Key>(rng() % 70);
    if (i == 1) probe |= kTop;
    if (i == 2 && !model.empty()) probe = model.begin()->first;
    auto seek = list.seekIterator(probe);
    for (auto m = model.lower_bound(probe); m != model.end(); ++m) {
      const Entry* e = seek.next();
      ASSERT_NE(e, nullptr) << where;
      ASSERT_TRUE(e->key == m->first) << where;
    }
    ASSERT_EQ(seek.next(), nullptr) << where;
  }
}

// Random inserts, updates and deletes over a small key space (with keys on
// both sides of the top bit), checked against the model after every step;
// frozen lists are drained oldest first into a "disk" map, the way the
// flush applies them.
void runModel(uint64_t threshold, uint64_t seed, int steps) {
  SCOPED_TRACE("threshold " + std::to_string(threshold) + " seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  MemTable mt(threshold);
  Model model(threshold);
  std::map<Key, std::string> disk;
  std::map<Key, std::string> truth;  // what a reader must see
  uint64_t lsn = 0;

  for (int step = 0; step < steps; ++step) {
    Key key = static_cast<Key>(rng() % 64);
    if (rng() % 3 == 0) key |= kTop;
    const int op = static_cast<int>(rng() % 10);
    Entry e;
    e.key = key;
    e.lsn = ++lsn;
    e.timestamp = static_cast<int64_t>(step);
    std::string value;
    if (op < 7) {
      value = std::string(rng() % 300, static_cast<char>('a' + step % 26));
      e.kind = op < 4 ? OpKind::Insert : OpKind::Update;
      truth[key] = value;
    } else {
      // A pending delete carries the document it removes.
      auto old = truth.find(key);
      value = old == truth.end() ? std::string() : old->second;
      e.kind = OpKind::Delete;
      truth.erase(key);
    }
    e.value = value;

    auto switched = mt.post(e);
    ASSERT_TRUE(switched);
    ASSERT_EQ(*switched, model.post(e)) << "step " << step;
    ASSERT_EQ(mt.active().size(), model.active_size) << "step " << step;
    ASSERT_EQ(mt.lists().len(), model.frozen.size());

    // Reads: the newest list wins and pending deletes hide older versions.
    for (int i = 0; i < 3; ++i) {
      Key probe = i == 0 ? key : static_cast<Key>(rng() % 64) | (rng() % 2 ? kTop : 0);
      const ModelEntry* want = model.newest(probe);
      auto got = mt.get(probe);
      if (want == nullptr || want->kind == OpKind::Delete) {
        ASSERT_FALSE(got) << "step " << step;
        ASSERT_EQ(got.error(), utils::Error::NotFound);
      } else {
        ASSERT_TRUE(got) << "step " << step;
        ASSERT_EQ(*got, want->value) << "step " << step;
      }
      ASSERT_EQ(mt.pendingDelete(probe), want != nullptr && want->kind == OpKind::Delete);
      // What the memtable shows over the drained disk is what was written.
      std::optional<std::string> seen;
      if (want == nullptr) {
        if (auto d = disk.find(probe); d != disk.end()) seen = d->second;
      } else if (want->kind != OpKind::Delete) {
        seen = want->value;
      }
      auto t = truth.find(probe);
      ASSERT_EQ(seen.has_value(), t != truth.end()) << "step " << step;
      if (seen) {
        ASSERT_EQ(*seen, t->second);
      }
    }

    if (*switched || step % 97 == 0) {
      // Every list, active and frozen, matches its model.
      expectListMatches(mt.active(), model.active, rng, "active");
      for (uint64_t i = 0; i < mt.lists().len(); ++i) {
        expectListMatches(*mt.lists().get(i), model.frozen[i], rng, "frozen " + std::to_string(i));
      }
    }
    if (*switched && rng() % 2 == 0) {
      // Drain: oldest list first, upserts then deletes, then release.
      auto lists = mt.lists().iterator();
      size_t index = 0;
      while (const SkipList* list = lists.next()) {
        auto it = list->iterator();
        while (const Entry* d = it.next()) {
          if (d->kind == OpKind::Delete) {
            disk.erase(d->key);
          } else {
            disk[d->key] = std::string(d->value);
          }
        }
        ++index;
      }
      ASSERT_EQ(index, model.frozen.size());
      while (auto list = mt.lists().pop()) {
      }
      model.frozen.clear();
    }
  }
}

TEST(MemTableModel, MatchesModelAtSeveralThresholds) {
  for (uint64_t threshold : {0ull, 1000ull, 20'000ull, 1ull << 40}) {
    for (uint64_t seed : {1ull, 2ull}) {
      runModel(threshold, seed, 20000);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(MemTable, ThresholdFreezesOnTheNextPost) {
  MemTable mt(1000);
  std::string v(900, 'v');
  auto first = mt.post(Entry{1, 1, v, 0, OpKind::Insert});
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_EQ(mt.active().size(), 1053u);
  auto second = mt.post(Entry{2, 2, v, 0, OpKind::Insert});
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  EXPECT_EQ(mt.lists().len(), 1u);
  EXPECT_EQ(mt.active().count(), 1u);
  EXPECT_NE(mt.active().get(2), nullptr);
  EXPECT_EQ(mt.lists().get(0)->count(), 1u);

  // A threshold of 0 freezes on every post, even an empty active list.
  MemTable zero(0);
  auto z = zero.post(Entry{1, 1, "", 0, OpKind::Insert});
  ASSERT_TRUE(z);
  EXPECT_TRUE(*z);
  EXPECT_EQ(zero.lists().len(), 1u);
  EXPECT_EQ(zero.lists().get(0)->count(), 0u);

  // An on-demand freeze of an empty active list queues nothing.
  MemTable demand(1 << 20);
  ASSERT_TRUE(demand.switchActive());
  EXPECT_EQ(demand.lists().len(), 0u);
  ASSERT_TRUE(demand.post(Entry{1, 1, "x", 0, OpKind::Insert}));
  ASSERT_TRUE(demand.switchActive());
  EXPECT_EQ(demand.lists().len(), 1u);
  EXPECT_EQ(demand.active().count(), 0u);
}

TEST(MemTable, RepeatedUpdatesOfOneKeyStillFillTheList) {
  // Every replacement keeps its value copy until the list is released, so
  // it must count toward the size; otherwise the list would never freeze.
  MemTable mt(10'000);
  std::string v(1000, 'u');
  int posts_until_switch = 0;
  for (int i = 1; i <= 100; ++i) {
    auto s = mt.put(7, static_cast<uint64_t>(i), v, i);
    ASSERT_TRUE(s);
    if (*s) {
      posts_until_switch = i;
      break;
    }
  }
  EXPECT_GT(posts_until_switch, 0);
  EXPECT_LE(posts_until_switch, 11);
  EXPECT_EQ(mt.lists().get(0)->count(), 1u);
  EXPECT_EQ(mt.lists().get(0)->get(7)->kind, OpKind::Update);
}

TEST(SkipList, EmptyListAndUnsignedOrder) {
  SkipList list(42);
  EXPECT_EQ(list.get(1), nullptr);
  EXPECT_EQ(list.iterator().next(), nullptr);
  EXPECT_EQ(list.seekIterator(0).next(), nullptr);
  EXPECT_EQ(list.currentLevel(), -1);

  const Key low = 5, high = kTop | 1, mid = static_cast<Key>(1) << 100;
  for (Key k : {high, low, mid}) list.post(Entry{k, 1, "v", 0, OpKind::Insert});
  auto it = list.iterator();
  EXPECT_TRUE(it.next()->key == low);
  EXPECT_TRUE(it.next()->key == mid);
  EXPECT_TRUE(it.next()->key == high);
  EXPECT_EQ(it.next(), nullptr);
  // Between two keys the seek starts at the larger one.
  auto seek = list.seekIterator(mid + 1);
  EXPECT_TRUE(seek.next()->key == high);
  EXPECT_EQ(seek.next(), nullptr);
}

// The entry of the largest key below a bound, pending deletes included,
// against a sorted set; the largest key there is counts without a bound.
TEST(SkipList, LastBeforeABound) {
  SkipList list(7);
  EXPECT_EQ(list.lastBefore(std::nullopt), nullptr);
  EXPECT_EQ(list.lastBefore(100), nullptr);
  std::mt19937_64 rng(11);
  std::set<Key> keys = {0, ~Key{0}};
  for (int i = 0; i < 2000; ++i) keys.insert((static_cast<Key>(rng()) << 64) | rng());
  for (Key k : keys) {
    const OpKind kind = k % 3 == 0 ? OpKind::Delete : OpKind::Insert;
    list.post(Entry{k, 1, kind == OpKind::Delete ? "" : "v", 0, kind});
  }
  std::vector<std::optional<Key>> bounds = {std::nullopt, 0, 1, ~Key{0}};
  for (Key k : keys) {
    bounds.push_back(k);
    bounds.push_back(k + 1);
  }
  for (const auto& bound : bounds) {
    auto it = bound ? keys.lower_bound(*bound) : keys.end();
    const Entry* got = list.lastBefore(bound);
    if (it == keys.begin()) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(got->key == *std::prev(it));
  }
}

TEST(SkipList, LevelsFollowTheGenerator) {
  // The same seed gives the same levels; about half the nodes reach level 1.
  SkipList a(7), b(7);
  int raised = 0;
  for (int i = 0; i < 2000; ++i) {
    int la = a.randomLevel();
    ASSERT_EQ(la, b.randomLevel());
    ASSERT_LE(la, SkipList::kMaxLevel);
    if (la >= 1) ++raised;
  }
  EXPECT_GT(raised, 850);
  EXPECT_LT(raised, 1150);
}

}  // namespace
